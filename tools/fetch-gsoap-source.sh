#!/usr/bin/env bash
# Fetches gSOAP's runtime source (stdsoap2.cpp, stdsoap2.h) and its DOM runtime (dom.cpp, which the
# WS-Security plugin needs) from Debian's gsoap source package into .cache/gsoap/src, which service
# libraries compile into themselves. The source package comes through a private apt configuration made
# from this machine's own Debian sources with their type set to deb-src; only these three files are
# taken out of the archive, each by its member name. A second run finds them and does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE=${GSOAP_SOURCE_CACHE:-$PWD/.cache/gsoap}
SRC="$CACHE/src"

FILES="stdsoap2.cpp stdsoap2.h dom.cpp"
have=1
for name in $FILES; do [ -s "$SRC/$name" ] || have=0; done
if [ "$have" = 1 ]; then
  exit 0
fi

fail() { echo "fetch-gsoap-source: $*" >&2; exit 1; }

APT="$CACHE/apt"
mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/archives/partial" "$CACHE/download" "$SRC"
rm -f "$APT/sources.list.d/"*

# deb822 files: every "Types:" line becomes deb-src; one-line files: "deb " lines become "deb-src ".
found=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$APT/sources.list.d/$(basename "$f")"
  found=1
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' \
    > "$APT/sources.list.d/$(basename "$f").list" || true
  [ -s "$APT/sources.list.d/$(basename "$f").list" ] && found=1
done
[ "$found" = 1 ] || fail "no Debian sources found under /etc/apt"

opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$APT/sources.list.d"
      -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache::Archives=$APT/archives"
      -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")

archive=$(ls "$CACHE/download"/gsoap_*.orig.tar.* 2>/dev/null | head -n 1 || true)
if [ -z "$archive" ]; then
  log="$CACHE/fetch.log"
  apt-get "${opts[@]}" -qq update >"$log" 2>&1 || { cat "$log" >&2; fail "apt-get update failed"; }
  (cd "$CACHE/download" && apt-get "${opts[@]}" -qq source --download-only gsoap) >>"$log" 2>&1 \
    || { cat "$log" >&2; fail "apt-get source gsoap failed"; }
  archive=$(ls "$CACHE/download"/gsoap_*.orig.tar.* 2>/dev/null | head -n 1 || true)
fi
[ -n "$archive" ] || fail "no gsoap orig archive in $CACHE/download"

tmp=$(mktemp -d "$CACHE/extract.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The runtime's folder inside the archive (gsoap-2.8/gsoap in 2.8's) is where stdsoap2.h lies; the
# other files are then named exactly, beside it.
tar -xf "$archive" -C "$tmp" --wildcards --no-anchored 'gsoap/stdsoap2.h' || fail "stdsoap2.h missing from $archive"
header=$(find "$tmp" -path '*/gsoap/stdsoap2.h' -type f | head -n 1)
[ -n "$header" ] || fail "stdsoap2.h missing from $archive"
folder=${header#"$tmp"/}
folder=${folder%/stdsoap2.h}
members=()
for name in $FILES; do
  [ "$name" = stdsoap2.h ] || members+=("$folder/$name")
done
tar -xf "$archive" -C "$tmp" "${members[@]}" || fail "${members[*]} not all in $archive"
for name in $FILES; do
  [ -s "$tmp/$folder/$name" ] || fail "$folder/$name missing from $archive"
  cp "$tmp/$folder/$name" "$SRC/$name"
done
