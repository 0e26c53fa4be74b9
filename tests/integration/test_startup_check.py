"""Service libraries tried at start-up: every SOAPLibrary path that cannot be loaded gets one line with
the system's reason in `apache2 -t` (configtest) and in the error log when httpd starts; a library that
needs another configured one is not reported; requests still decline a section whose library fails."""
import re
import subprocess

import pytest

import harness
from harness import APACHE2, Httpd

MISSING = "/nonexistent/libmissing-soap.so"
SECTIONS = """
<Location /check/order>
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_a.so"
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_b.so"
</Location>
<Location /check/missing>
    SOAPLibrary "%s"
</Location>
<Location /check/noentry>
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_noentry.so"
</Location>
<Location /check/missing/again>
    SOAPLibrary "%s"
</Location>
""" % (MISSING, MISSING)

REPORT = re.compile(r"SOAPLibrary \"([^\"]+)\" (cannot be loaded: .*|has no apache_init_soap_interface entry point)")


def reports(text):
    return [(m.group(1), m.group(2)) for m in REPORT.finditer(text)]


def assert_reported_once_each(text):
    found = reports(text)
    paths = [path for path, _ in found]
    assert paths.count(MISSING) == 1, text
    assert sum(p.endswith("libconfigfix_noentry.so") for p in paths) == 1, text
    assert len(found) == 2, found  # not the library that loads once its dependency has
    reason = dict(found)[MISSING]
    assert "No such file or directory" in reason


@pytest.fixture(scope="module")
def httpd():
    with Httpd("startup-check", fragments=[SECTIONS], expected_log=[harness.LIBRARY_CHECKED_AT_START]) as h:
        yield h
        h.assert_no_crash()


def test_start_reports_each_failing_library_once_with_its_reason(httpd):
    assert_reported_once_each(httpd.error_log())


def test_configtest_reports_them_too(httpd):
    done = subprocess.run([APACHE2, "-d", httpd.path("apache"), "-f", httpd.conf, "-t"], env=httpd.environment(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "Syntax OK" in done.stderr, done.stderr
    assert_reported_once_each(done.stderr)


@pytest.mark.error_log(harness.LIBRARY_NOT_LOADED, harness.NO_ENTRY_POINT)
def test_requests_still_decline_failing_sections(httpd):
    for path in ("/check/missing", "/check/noentry"):
        assert httpd.post(path, data=b"<x/>", headers={"Content-Type": "text/xml"}).status_code == 404
