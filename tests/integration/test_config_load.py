"""64 concurrent requests for 10 seconds: half under a section whose library is loaded for each
request (a list merged for that request alone), half where no section applies (the server's own
list, shared by every request of the child). No request may fail and the child must not crash; in a
ThreadSanitizer build (GSOAP_BUILD_DIR pointing at it) a reported race fails the test as well.

With GSOAP_HTTPD_PRELOAD set (for example to libtsan.so.2), httpd runs with that library preloaded,
which a module built with -fsanitize=thread needs in the uninstrumented httpd.
"""
import os
import re
import subprocess

import pytest

from harness import Httpd

SECTION = """
<Location /corvane/service/one>
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_x.so"
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_y.so"
</Location>
"""

SECONDS = 10
CONNECTIONS_EACH = 32


@pytest.fixture(scope="module")
def httpd():
    env = {}
    if os.environ.get("GSOAP_HTTPD_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["GSOAP_HTTPD_PRELOAD"]
        env["TSAN_OPTIONS"] = os.environ.get("TSAN_OPTIONS", "halt_on_error=0 report_signal_unsafe=0")
    with Httpd("config_load", fragments=[SECTION], default_fragments=False, threads=2 * CONNECTIONS_EACH + 8,
               env=env, timeout=30) as h:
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
        assert errors == 0, output
    log = httpd.error_log()
    assert "ThreadSanitizer" not in log, log[-20000:]
