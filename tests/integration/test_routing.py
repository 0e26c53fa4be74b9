"""Routing through a real httpd: greeting pages, declined paths, hostile paths (HEAD: test_head.py)."""
import email.utils
import re

import pytest

import harness
from harness import Httpd

PAGE_HEAD = (
    '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2 Final//EN">\n'
    "<html>\n"
    " <head>\n"
    "  <title>Corvane Apache Soap Handler\n"
    "  </title>\n"
    ' <link rel="stylesheet" href="/help/docs/vtlweb.css" type="text/css">\n'
    " </head>\n"
    " <body>\n"
    "  <h1>Corvane Apache SOAP Server</h1>\n"
)


@pytest.fixture(scope="module")
def httpd():
    with Httpd("routing") as h:
        yield h
        h.assert_no_crash()


def split_response(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def raw_get(httpd, target, headers=(), method="GET", host=None):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s" % (host or "127.0.0.1:%d" % httpd.port)]
    lines += ["%s: %s" % h for h in headers]
    lines += ["Connection: close", "", ""]
    return split_response(httpd.raw("\r\n".join(lines).encode("latin-1")))


def test_greeting_page_whole_text(httpd):
    status, headers, body = raw_get(httpd, "/CORVANE/LOG", headers=[("X-Probe", 'a<b & c>"d')])
    assert status == 200
    assert headers["content-type"] == "text/html"
    expected = (PAGE_HEAD
                + "<p>Message: Hello from the /CORVANE/LOG service at 127.0.0.1:%d</p>" % httpd.port
                + "  <h2>Content headers of the request</h2>\n"
                + "Host: 127.0.0.1:%d<br>" % httpd.port
                + "X-Probe: a&lt;b &amp; c&gt;&quot;d<br>"
                + "Connection: close<br>"
                + "</body></html>\n")
    assert body.decode("latin-1") == expected


def test_greeting_without_a_port_in_the_host_header_ends_in_a_colon(httpd):
    # httpd takes the port text from the Host header; without one there is none.
    status, headers, body = raw_get(httpd, "/corvane/log", host="127.0.0.1")
    assert status == 200
    assert b"<p>Message: Hello from the /corvane/log service at 127.0.0.1:</p>" in body


def test_greeting_carries_last_modified_of_the_request_time(httpd):
    r = httpd.get("/corvane/locator")
    assert r.status_code == 200
    last_modified = email.utils.parsedate_to_datetime(r.headers["Last-Modified"])
    date = email.utils.parsedate_to_datetime(r.headers["Date"])
    assert abs((date - last_modified).total_seconds()) <= 1


@pytest.mark.parametrize("path", ["/Corvane/Log", "/corvane/sqlbuilder", "/corvane/xmldb", "/corvane/file",
                                  "/corvane/runner", "/corvane/locator"])
def test_greeting_paths_in_any_case(httpd, path):
    r = httpd.get(path)
    assert r.status_code == 200
    assert "<p>Message: Hello from the %s service at 127.0.0.1:%d</p>" % (path, httpd.port) in r.text


@pytest.mark.parametrize("target,shown", [
    ("/corvane/service/m/abc", "/corvane/service/m/abc"),
    ("/corvane/service/m/abc?wsdl&x=1", "/corvane/service/m/abc"),
    ("/corvane/xservice/Name?WSDLX", "/corvane/xservice/Name"),
    ("/CORVANE/PROTOCOLfoo", "/CORVANE/PROTOCOLfoo"),
    # httpd hands the handler the decoded path; the page escapes it
    ("/corvane/service/a%3Cb%3E", "/corvane/service/a&lt;b&gt;"),
    ("/corvane/service/%41", "/corvane/service/A"),
])
def test_service_paths_without_the_wsdl_query_greet(httpd, target, shown):
    status, headers, body = raw_get(httpd, target)
    assert status == 200
    assert ("<p>Message: Hello from the %s service at 127.0.0.1:%d</p>" % (shown, httpd.port)).encode() in body


def test_path_with_markup_is_escaped_on_the_page(httpd):
    status, headers, body = raw_get(httpd, '/corvane/service/<b>&"x"')
    if status == 400:
        pytest.skip("httpd refuses these bytes in the request line")
    assert status == 200
    assert b"Hello from the /corvane/service/&lt;b&gt;&amp;&quot;x&quot; service at" in body
    assert b"<b>" not in body


@pytest.mark.parametrize("path", ["/corvane/log/", "/corvane/logs", "/corvane", "/nothing/here",
                                  "/corvane/spawndaemon", "/corvane/spawndaemon?abcd"])
def test_unrecognised_paths_are_left_to_httpd(httpd, path):
    r = httpd.get(path)
    assert r.status_code == 404
    assert "Corvane Apache SOAP Server" not in r.text


def test_static_file_is_served_by_httpd(httpd):
    r = httpd.get("/index.html")
    assert r.status_code == 200
    assert "Corvane SOAP services" in r.text
    assert "Content headers of the request" not in r.text


@pytest.mark.error_log(harness.INVALID_METHOD)  # httpd refuses the lower-case method
def test_lower_case_post_is_routed_by_its_path(httpd):
    status, headers, body = raw_get(httpd, "/corvane/log", method="post")
    assert status == 200
    assert b"Hello from the /corvane/log service at" in body
    status, headers, body = raw_get(httpd, "/corvane/nothing", method="post")
    assert status != 200


@pytest.mark.parametrize("target", [
    "/corvane/log%00",
    "/corvane/%6Cog",
    pytest.param("/corvane/service/" + "a" * 8000, marks=pytest.mark.error_log(harness.FILE_NAME_TOO_LONG)),
    "/corvane/service/\xe9\xff\x80",
    "/corvane/log?" + "q" * 7000,
    "/corvane/service/x?" + "%" * 3000,
    pytest.param("/%2e%2e/%2e%2e/etc/passwd", marks=pytest.mark.error_log(harness.INVALID_URI_PATH)),
    pytest.param("/corvane/service/%ZZ", marks=pytest.mark.error_log(harness.INVALID_URI_PATH)),
])
def test_hostile_paths_never_crash_a_child(httpd, target):
    status, headers, body = raw_get(httpd, target)
    assert 200 <= status < 600
    # the server still answers normally afterwards
    assert httpd.get("/corvane/log").status_code == 200


def test_no_child_crashed(httpd):
    httpd.assert_no_crash()
    assert not re.search(r"exit signal", httpd.error_log())
