#!/usr/bin/env bash
# Installs what is missing (apt-get as root; otherwise prints the one line to run), fetches gSOAP's
# runtime source, configures and builds into BUILD_DIR (default: build). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true

PACKAGES="apache2 apache2-dev libapr1-dev libaprutil1-dev gsoap libgsoap-dev libssl-dev libcurl4-openssl-dev \
python3-zeep python3-xmlsec python3-pytest python3-requests python3-h2 curl wrk openssl cmake g++ make libgtest-dev dpkg-dev procps clang libclang-rt-14-dev clang-format-14 \
php-cli php-soap libsoap-lite-perl nodejs npm build-essential debhelper lintian iproute2 libfcgi-dev"
missing=""
for p in $PACKAGES; do
  # Other builds of nodejs bring npm with them (and conflict with Debian's npm package).
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing$missing" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  else
    echo "setup: missing packages; run as root:" >&2
    echo "  apt-get install -y --no-install-recommends$missing" >&2
    exit 1
  fi
fi

if [ -x tools/fetch-gsoap-source.sh ]; then
  tools/fetch-gsoap-source.sh
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

# node-soap for the client tests, as the committed lockfile pins it, into .cache beside the sources (once
# per change of the lockfile), where the tests of every build (release and sanitizers) find it.
clients=tests/integration/clients
node_dir=".cache/node-clients"
if [ ! -f "$node_dir/node_modules/soap/package.json" ] || ! cmp -s "$clients/package-lock.json" "$node_dir/package-lock.json"; then
  mkdir -p "$node_dir"
  cp "$clients/package.json" "$clients/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
