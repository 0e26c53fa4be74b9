import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        for httpd in list(harness.LIVE):
            report.sections.append(("httpd %s error log" % httpd.name, httpd.error_log()[-20000:]))


def pytest_configure(config):
    config.addinivalue_line("markers", "error_log(*patterns): error-log lines (re.search) this test causes on purpose")


def fail_on_unexpected_log_lines(expected=()):
    failures = []
    for httpd in list(harness.STARTED):
        lines = httpd.unexpected_log_lines(expected)
        if lines:
            failures.append("httpd %s:\n%s" % (httpd.name, "\n".join(line[:600] for line in lines)))
    if failures:
        pytest.fail("unexpected lines in the error log\n" + "\n".join(failures), pytrace=False)


@pytest.fixture(scope="module", autouse=True)
def error_log_check_after_module():
    """The lines of servers that a module's fixtures stop after its last test (their shutdown)."""
    yield
    fail_on_unexpected_log_lines()


@pytest.fixture(autouse=True)
def error_log_check(request):
    """After each test, the lines each httpd wrote during it: an undeclared warning (any module's), error or
    crash fails it."""
    yield
    fail_on_unexpected_log_lines([p for marker in request.node.iter_markers("error_log") for p in marker.args])
