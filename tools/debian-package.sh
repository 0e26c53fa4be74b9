#!/usr/bin/env bash
# Builds the Debian packages (libapache2-mod-apache2gsoap, apache2gsoap-dev,
# apache2gsoap-wsdl) with dpkg-buildpackage from a copy of the tree in OUT (default
# build/debian), so that neither the checkout nor its parent folder gets the build's files. The
# .deb files end up in OUT.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build/debian}")
tools/fetch-gsoap-source.sh
rm -rf "$OUT"
mkdir -p "$OUT/apache2gsoap"
# The tree as it is, without builds and git's records, with gSOAP's runtime source from .cache.
tar --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./.cache --exclude=__pycache__ -cf - . |
  tar -xf - -C "$OUT/apache2gsoap"
mkdir -p "$OUT/apache2gsoap/.cache/gsoap"
cp -r .cache/gsoap/src "$OUT/apache2gsoap/.cache/gsoap/"
cd "$OUT/apache2gsoap"
DEB_BUILD_OPTIONS="noddebs parallel=${JOBS:-5} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc
ls "$OUT"/*.deb
