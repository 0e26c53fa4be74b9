#!/usr/bin/env bash
# Builds the project with sanitizers and runs its tests there:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every unit and integration test;
#   build-tsan  ThreadSanitizer: the unit tests and the integration tests that put httpd under load.
# httpd itself is not instrumented: the harness preloads the sanitizer runtime into it (GSOAP_HTTPD_ENV,
# read by tests/integration/harness.py) and httpd's reports go to files under <build>/sanitizer-logs,
# which must stay empty. Fails on a failed build, a failed test or any sanitizer report.
#   SANITIZERS   which runs (default: "address thread")
#   SAN_JOBS     parallel builds and tests (default: nproc)
#   SAN_TESTS    a ctest -R expression that replaces each run's selection, e.g. "soap"
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE=$PWD
JOBS=${SAN_JOBS:-$(nproc)}
CXX_COMPILER=${CXX:-c++}
status=0

build() {  # build <dir> <sanitizer>
  local dir=$1
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGSOAP_SANITIZE="$2" >/dev/null
  if ! cmake --build "$dir" -j"$JOBS" >"$dir/build.log" 2>&1; then
    tail -40 "$dir/build.log" >&2
    echo "sanitizers: $2 build failed (log: $dir/build.log)" >&2
    return 1
  fi
  # The integration tests take the demo's certificate from <build>/demo.
  /usr/bin/python3 tools/layout.py --home "$dir/demo" --build "$dir" >/dev/null
}

# A fresh folder for the reports of httpd's processes; its children run as another user.
log_folder() {
  local logs=$1/sanitizer-logs
  rm -rf "$logs" && mkdir -p "$logs" && chmod 1777 "$logs"
  echo "$logs"
}

# httpd is a C program: libstdc++ comes with the module, after the runtime has started, and the
# runtime's exception interceptors then find no __cxa_throw. Preloading it beside the runtime fixes that.
preload() {
  echo "$($CXX_COMPILER -print-file-name=$1):$($CXX_COMPILER -print-file-name=libstdc++.so.6)"
}

# Prints and counts the reports httpd's processes left; 0 when there are none. A ThreadSanitizer report
# whose stacks hold no frame of this project's code is about httpd or APR alone, which are not
# instrumented (it sees their memory reuse without the lock-free hand-overs that order it): it is
# printed as a note and does not fail the run.
reports() {
  local logs=$1 found=0
  for f in "$logs"/*; do
    [ -s "$f" ] || continue
    case $f in
    */tsan.*)
      if ! /usr/bin/python3 - "$f" "$SOURCE" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
blocks = re.findall(r"WARNING: ThreadSanitizer:.*?(?:SUMMARY:[^\n]*|$)", text, re.S)
ours = [b for b in blocks if sys.argv[2] + "/" in b or "mod_apache2gsoap.so" in b]
for b in blocks:
    if b not in ours:
        print("sanitizers: note, httpd-internal report:", b.splitlines()[-1], file=sys.stderr)
sys.exit(1 if ours else 0)
PY
      then
        found=1
        echo "sanitizers: report in $f:" >&2
        head -60 "$f" >&2
      fi
      ;;
    *)
      found=1
      echo "sanitizers: report in $f:" >&2
      head -60 "$f" >&2
      ;;
    esac
  done
  return $found
}

run_ctest() {  # run_ctest <dir> <ctest arguments...>
  local dir=$1
  shift
  local select=()
  if [ -n "${SAN_TESTS:-}" ]; then select=(-R "$SAN_TESTS"); fi
  ctest --test-dir "$dir" -j"$JOBS" --output-on-failure --timeout 1200 "$@" "${select[@]}"
}

for sanitizer in ${SANITIZERS:-address thread}; do
  case $sanitizer in
  address)
    dir=$SOURCE/build-asan
    build "$dir" address || { status=1; continue; }
    logs=$(log_folder "$dir")
    # The tests' own programs (unit tests, SOAP clients, tools) run with leak detection.
    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # httpd without leak detection: its children exit with their pools (and everything in them)
    # still allocated by design, which LeakSanitizer would report on every exit.
    export GSOAP_HTTPD_ENV="LD_PRELOAD=$(preload libasan.so) \
ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:log_path=$logs/asan \
UBSAN_OPTIONS=print_stacktrace=1:log_path=$logs/ubsan"
    # Memory figures mean nothing under ASan (redzones, quarantine): the peak-memory test stays in the
    # normal build, and so does ./run's, which starts httpd by itself without the harness's preload.
    export PYTEST_ADDOPTS="--deselect test_soap_bodies.py::test_peak_memory_of_a_large_echo"
    # The Debian package test builds and installs packages of its own (no sanitizer in them).
    run_ctest "$dir" -E '^integration\.test_(demo_run|debian_package)$' || status=1
    reports "$logs" || status=1
    unset GSOAP_HTTPD_ENV ASAN_OPTIONS UBSAN_OPTIONS PYTEST_ADDOPTS
    ;;
  thread)
    dir=$SOURCE/build-tsan
    build "$dir" thread || { status=1; continue; }
    logs=$(log_folder "$dir")
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    # The event MPM hands connection pools between threads through a lock-free list, and its queues
    # through APR's mutexes, in code TSan does not see (or is told to ignore, tools/tsan.supp); the
    # preloaded shim (tests/fixtures/tsan_pool_handoff) tells it about each hand-over.
    handoff=$dir/fixtures/libtsan_pool_handoff.so
    [ -f "$handoff" ] || { echo "sanitizers: $handoff was not built" >&2; status=1; continue; }
    export GSOAP_HTTPD_ENV="LD_PRELOAD=$(preload libtsan.so):$handoff \
TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$SOURCE/tools/tsan.supp:log_path=$logs/tsan"
    # mod_http2's worker threads wait on APR's conditions in a way the shim's lock bookkeeping does not
    # follow (TSan then reports a double lock in every child): these runs leave mod_http2 out.
    export GSOAP_WITHOUT_HTTP2=1
    run_ctest "$dir" -L unit || status=1
    run_ctest "$dir" -R '^integration\.test_(load.*|soap_libraries|config_load|status)$' || status=1
    reports "$logs" || status=1
    unset GSOAP_HTTPD_ENV TSAN_OPTIONS GSOAP_WITHOUT_HTTP2
    ;;
  *)
    echo "sanitizers: unknown sanitizer $sanitizer" >&2
    status=1
    ;;
  esac
done
if [ $status -eq 0 ]; then
  echo "sanitizers: clean"
fi
exit $status
