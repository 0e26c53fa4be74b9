#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan) into build-fuzz and runs each one
# for a bounded time from its committed seed corpus. Fails when a target finds a crash, a leak or a
# sanitizer report, or does not build.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   names to run (default: all), e.g. "basestring utf8"
#   FUZZ_BUILD_DIR build folder (default: build-fuzz)
#   FUZZ_JOBS      parallel builds (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=$PWD
BUILD=${FUZZ_BUILD_DIR:-$SOURCE/build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
ALL="basestring textfunctions utf8 urldecode listenlines headerfeed bodyreader attributescan operationscan"
TARGETS=${FUZZ_TARGETS:-$ALL}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

cmake -S tests/fuzz -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
build_targets=""
for t in $TARGETS; do build_targets="$build_targets fuzz_$t"; done
cmake --build "$BUILD" -j"${FUZZ_JOBS:-$(nproc)}" --target $build_targets >"$BUILD/build.log" 2>&1 || {
  tail -40 "$BUILD/build.log" >&2
  echo "fuzz: build failed (full log: $BUILD/build.log)" >&2
  exit 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=""
for t in $TARGETS; do
  # Work on a copy of the seeds, so a run never rewrites the committed corpus.
  work="$BUILD/corpus/$t"
  rm -rf "$work" && mkdir -p "$work" "$BUILD/crashes/$t"
  if [ -d "tests/fuzz/corpus/$t" ]; then cp -r "tests/fuzz/corpus/$t/." "$work/"; fi
  dict=()
  if [ -f "tests/fuzz/$t.dict" ]; then dict=(-dict="tests/fuzz/$t.dict"); fi
  echo "fuzz: $t for ${SECONDS_EACH}s"
  if ! (cd "$BUILD" && "./fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
          -max_len=8192 -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$t/" "${dict[@]}" \
          "$work" >"$BUILD/$t.log" 2>&1); then
    tail -60 "$BUILD/$t.log" >&2
    echo "fuzz: $t FAILED (log: $BUILD/$t.log, inputs: $BUILD/crashes/$t/)" >&2
    failed="$failed $t"
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$BUILD/$t.log" | tr '\n' ' ' | sed 's/^/fuzz:   /'
    echo
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz: failures:$failed" >&2
  exit 1
fi
echo "fuzz: all targets clean"
