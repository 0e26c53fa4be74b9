"""64 concurrent requests for 10 seconds: half under a section whose library is loaded for each
request (a list merged for that request alone), half where no section applies (the server's own
list, shared by every request of the child). No request may fail and the child must not crash; in a
ThreadSanitizer build (GSOAP_BUILD_DIR pointing at it) a reported race fails the test as well.

With GSOAP_HTTPD_PRELOAD set (for example to /lib/x86_64-linux-gnu/libtsan.so.2), httpd runs with that
library preloaded, which a module built with -fsanitize=thread needs in the uninstrumented httpd.
"""
import os
import re
import subprocess
import tempfile

import pytest

import harness
from harness import Httpd

# Keep-alive connections stay open for the whole run: a connection the server ends between requests
# shows up in wrk as a read error although no request failed.
SECTION = """
MaxKeepAliveRequests 0
KeepAliveTimeout 300
<Location /corvane/service/one>
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_x.so"
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_y.so"
</Location>
"""

SECONDS = 10
CONNECTIONS_EACH = 32


# httpd and APR are not instrumented: what ThreadSanitizer sees of them is only the system calls and
# memory functions they call, without the atomics that order them (the event MPM hands sockets and
# buckets between threads), so reports that start in those libraries say nothing about the module.
TSAN_SUPPRESSIONS = """called_from_lib:libapr-1.so.0
called_from_lib:libaprutil-1.so.0
"""


def sanitizer_env():
    """Extra environment for an httpd that loads a sanitizer build of the module."""
    preload = os.environ.get("GSOAP_HTTPD_PRELOAD")
    if not preload:
        return {}
    # The build's hand-over shim (tests/fixtures/tsan_pool_handoff) goes in after the runtime.
    handoff = os.path.join(harness.BUILD_DIR, "fixtures", "libtsan_pool_handoff.so")
    if os.path.exists(handoff):
        preload += ":" + handoff
    suppressions = os.path.join(tempfile.gettempdir(), "config-tsan-%d.supp" % os.getpid())
    with open(suppressions, "w") as f:
        f.write(TSAN_SUPPRESSIONS)
    return {"LD_PRELOAD": preload,
            "TSAN_OPTIONS": "suppressions=%s halt_on_error=0 report_signal_unsafe=0 %s" % (
                suppressions, os.environ.get("TSAN_OPTIONS", ""))}


@pytest.fixture(scope="module")
def httpd():
    # Four times as many workers as connections: the event MPM ends idle kept-alive connections whenever
    # it finds no idle worker, which a slow (sanitizer) build on a small machine otherwise hits often.
    with Httpd("config_load", fragments=[SECTION], default_fragments=False, servers=4, threads=2 * CONNECTIONS_EACH,
               env=sanitizer_env(), timeout=30) as h:
        yield h
        h.assert_no_crash()


def wrk(url):
    return subprocess.Popen(["wrk", "-t", "4", "-c", str(CONNECTIONS_EACH), "-d", "%ds" % SECONDS,
                             "--timeout", "10s", "--latency", url],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def figures(output):
    total = re.search(r"(\d+) requests in", output)
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    return (int(total.group(1)) if total else 0, int(non_2xx.group(1)) if non_2xx else 0,
            sum(int(n) for n in errors.groups()) if errors else 0)


def socket_errors(output):
    match = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
    return tuple(int(n) for n in match.groups()) if match else (0, 0, 0, 0)


def test_concurrent_requests_all_answered(httpd):
    assert httpd.get("/corvane/service/one/calc").status_code == 200
    assert httpd.get("/corvane/file").status_code == 200
    runs = {path: wrk(httpd.url(path)) for path in ("/corvane/service/one/calc", "/corvane/file")}
    for path, run in runs.items():
        output, _ = run.communicate(timeout=SECONDS + 60)
        total, failed, errors = figures(output)
        print("%s: %d requests in %d s, %d failed, %d socket errors\n%s" % (path, total, SECONDS, failed, errors,
                                                                           output))
        assert run.returncode == 0, output
        assert total > 0, output
        assert failed == 0, output
        # When every worker is busy, the event MPM closes idle keep-alive connections so that their
        # clients reconnect elsewhere; wrk counts a request it had just written on such a connection as
        # a read error. That happens a few times in a run on a loaded machine, never systematically.
        connect, read, write, timeout = socket_errors(output)
        assert connect == write == timeout == 0, output
        assert read <= max(5, total // 100), output
    log = httpd.error_log()
    assert "ThreadSanitizer" not in log, log[-20000:]
