#!/usr/bin/env bash
# Checks every C/C++ source of the project (build folders and .cache left out) against .clang-format with
# clang-format 14. Prints the files whose formatting differs and exits 1; exits 0 when none does.
#   tools/check-format.sh          check
#   tools/check-format.sh --diff   also show what clang-format would change
# Other versions of clang-format format some constructs differently, so only 14 is used.
set -euo pipefail
cd "$(dirname "$0")/.."

FORMAT=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q "version 14\."; then
    FORMAT=$candidate
    break
  fi
done
if [ -z "$FORMAT" ]; then
  echo "check-format: clang-format 14 is missing (apt-get install clang-format-14)" >&2
  exit 2
fi
SHOW_DIFF=0
if [ "${1:-}" = "--diff" ]; then SHOW_DIFF=1; fi

mapfile -d '' sources < <(find . \( -path ./.git -o -path './build*' -o -path ./.cache \) -prune -o -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inl' \) -print0 |
  sort -z)
# soapcpp2's service definitions (headers with //gsoap directives) are gSOAP's language, not C++:
# clang-format would break their @attribute syntax.
mapfile -d '' sources < <(printf '%s\0' "${sources[@]}" | xargs -0 grep -LZ '^//gsoap ' | sort -z)

# One clang-format per file, in parallel; a file that differs prints its name.
mapfile -t differing < <(printf '%s\0' "${sources[@]}" | xargs -0 -P"$(nproc)" -n1 sh -c \
  '"$0" --style=file "$1" | cmp -s - "$1" || printf "%s\n" "${1#./}"' "$FORMAT" | sort)

if [ "${#differing[@]}" = 0 ]; then
  echo "check-format: ${#sources[@]} files formatted as .clang-format says"
  exit 0
fi
echo "check-format: ${#differing[@]} of ${#sources[@]} files differ from .clang-format:" >&2
printf '  %s\n' "${differing[@]}" >&2
if [ "$SHOW_DIFF" = 1 ]; then
  for f in "${differing[@]}"; do
    "$FORMAT" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
  done
fi
echo "check-format: to reformat them: $FORMAT -i --style=file <files>" >&2
exit 1
