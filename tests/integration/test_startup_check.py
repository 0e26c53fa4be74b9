"""Service libraries tried at start-up: every SOAPLibrary path that cannot be loaded gets one line with
the system's reason in `apache2 -t` (configtest) and in the error log when httpd starts; a library that
needs another configured one is not reported; requests still decline a section whose library fails."""
import os
import pwd
import re
import subprocess
import tempfile
import time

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


IDENTITY_LIBRARY = """
<Location /check/identity>
    SOAPLibrary "@BUILD@/fixtures/configlibs/libconfigfix_identity.so"
</Location>
"""
CHECK_REFUSED = r"\[vtl:warn\] .*\] SOAPLibrary check at start-up skipped, no library loaded: "


def identity_file():
    """An empty file that root and httpd's User can both append to, for the fixture's records."""
    folder = tempfile.mkdtemp(prefix="identity-")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "ids")
    with open(path, "w", encoding="ascii"):
        pass
    os.chmod(path, 0o666)
    return path


def records(path):
    """One (pid, uid, euid, gid, egid, supplementary groups) per load of the fixture library."""
    with open(path, encoding="ascii") as f:
        return [tuple(int(v) for v in line.split()[:5]) + (tuple(int(v) for v in line.split()[5:]),)
                for line in f if line.strip()]


def new_records(path, count, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(records(path)) <= count:
        time.sleep(0.05)
    return records(path)[count:]


def test_library_code_at_the_check_never_runs_as_root():
    """The fixture's constructor records the ids of each process that loads it: the check's child at start,
    in configtest and at each graceful restart runs as httpd's User and Group with that user's groups."""
    path = identity_file()
    with Httpd("startup-check-identity", fragments=[IDENTITY_LIBRARY], default_fragments=False,
               env={"CONFIG_FIXTURE_IDENTITY_FILE": path}) as h:
        phases = {"start": new_records(path, 0)}
        seen = len(records(path))
        done = subprocess.run([APACHE2, "-d", h.path("apache"), "-f", h.conf, "-t"], env=h.environment(),
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and "Syntax OK" in done.stderr, done.stderr
        phases["configtest"] = new_records(path, seen)
        for restart in ("graceful 1", "graceful 2"):
            seen = len(records(path))
            h.graceful()
            phases[restart] = new_records(path, seen)
        h.assert_no_crash()
    expected = pwd.getpwnam(harness._layout.httpd_user().pw_name) if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    for phase, found in phases.items():
        assert found, "no load of the library recorded at " + phase
        for pid, uid, euid, gid, egid, groups in found:
            assert (uid, euid) == (expected.pw_uid,) * 2, (phase, found)
            assert gid != 0 and egid != 0 and 0 not in groups, (phase, found)
            if os.geteuid() == 0:
                assert (gid, egid) == (expected.pw_gid,) * 2, (phase, found)
                assert set(groups) == set(os.getgrouplist(expected.pw_name, expected.pw_gid)), (phase, found)


@pytest.mark.skipif(os.geteuid() != 0, reason="httpd changes its Group only when started as root")
def test_a_root_group_loads_nothing_and_says_why(tmp_path):
    path = identity_file()
    group_conf = tmp_path / "group.conf"
    group_conf.write_text("Group root\n")
    with Httpd("startup-check-root-group", fragments=[IDENTITY_LIBRARY], default_fragments=False,
               extra_conf=[str(group_conf)],
               env={"CONFIG_FIXTURE_IDENTITY_FILE": path}, expected_log=[CHECK_REFUSED]) as h:
        h.wait_for_log(CHECK_REFUSED)
        assert "must be an account other than root" in h.error_log()
        done = subprocess.run([APACHE2, "-d", h.path("apache"), "-f", h.conf, "-t"], env=h.environment(),
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and re.search(CHECK_REFUSED, done.stderr), done.stderr
    assert records(path) == []
