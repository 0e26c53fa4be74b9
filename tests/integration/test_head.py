"""HEAD through a real httpd that serves other content beside the module: on the paths the module answers
on GET it gives its header-only answer (200, no body, Last-Modified of the request time, no library
loaded, no route run); on every other path it declines, so that httpd answers HEAD as it answers GET."""
import email.utils
import glob
import time

import pytest

from harness import Httpd
from test_routing import raw_get


@pytest.fixture(scope="module")
def httpd():
    with Httpd("head") as h:
        yield h
        h.assert_no_crash()


@pytest.mark.parametrize("target", [
    "/corvane/log", "/CORVANE/LOCATOR",                     # greeting paths
    "/corvane/service/Calculator", "/corvane/xservice/m/x",  # service paths: the greeting on GET
    "/corvane/service/Calculator?wsdl", "/corvane/protocolfoo?WSDL",  # the WSDL routes
    "/clientinstall/clientinstall.js",
    "/corvane/toggle_mirrorerrorlog", "/corvane/view_mirrorerrorlog", "/corvane/delete_mirrorerrorlog",
])
def test_head_on_the_modules_own_paths_keeps_the_header_only_answer(httpd, target):
    status, headers, body = raw_get(httpd, target, method="HEAD")
    assert status == 200
    assert body == b""
    assert "content-length" not in headers  # the route did not run
    last_modified = email.utils.parsedate_to_datetime(headers["last-modified"])
    date = email.utils.parsedate_to_datetime(headers["date"])
    assert abs((date - last_modified).total_seconds()) <= 1


def test_head_of_the_spawn_path_starts_no_daemon(httpd):
    before = set(glob.glob(httpd.path("run", "daemon-*.arg")))
    status, headers, body = raw_get(httpd, "/corvane/spawndaemon?abcdhead", method="HEAD")
    assert status == 200 and body == b""
    time.sleep(0.3)
    assert set(glob.glob(httpd.path("run", "daemon-*.arg"))) == before


@pytest.mark.parametrize("target", [
    "/index.html", "/", "/nonexistent.html", "/corvane/logs", "/corvane/log/", "/corvane",
    # The SOAP endpoint: under the section with a library GET of it is declined, and so is HEAD.
    "/corvane/soap",
    # The spawn path without a usable query is declined on GET.
    "/corvane/spawndaemon", "/corvane/spawndaemon?abcd",
])
def test_head_elsewhere_is_answered_by_httpd_as_get_is(httpd, target):
    get_status, get_headers, get_body = raw_get(httpd, target)
    status, headers, body = raw_get(httpd, target, method="HEAD")
    assert status == get_status
    assert body == b""
    # httpd's own error answers to HEAD carry no Content-Length; its file answers the GET's.
    names = ["content-type", "etag", "last-modified"] + (["content-length"] if status == 200 else [])
    for name in names:
        assert headers.get(name) == get_headers.get(name), name
    if target == "/index.html":
        assert int(headers["content-length"]) == len(get_body) > 0
