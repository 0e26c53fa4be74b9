"""The message and greeting pages through a real httpd list the request's headers, but never the values of
Authorization, Proxy-Authorization and Cookie: those come back by name with a fixed mask, whatever the
case of the name; every other header stays as the client sent it (escaped)."""
import pytest

from test_routing import raw_get

from harness import Httpd

MASK = "********"
SECRETS = [("Authorization", "Basic dXNlcjpzZWNyZXQtcGFzc3dvcmQ="),
           ("proxy-authorization", "Bearer proxy-token-1234"),
           ("COOKIE", "session=sess-cookie-5678; HttpOnlyThing=abc")]


@pytest.fixture(scope="module")
def httpd():
    with Httpd("masked-headers") as h:
        yield h
        h.assert_no_crash()


@pytest.mark.parametrize("method,target,status", [
    ("GET", "/corvane/log", 200),           # the greeting page
    ("GET", "/corvane/service/Name", 200),  # the greeting on a service path
    ("POST", "/corvane/soap", 400),         # a message page: a POST without a body
])
def test_secret_headers_are_masked_on_every_page(httpd, method, target, status):
    headers = SECRETS + [("X-Probe", "a<b"), ("Cookie2", "not-a-cookie-header")]
    if method == "POST":
        headers = headers + [("Content-Length", "0")]
    got, _, body = raw_get(httpd, target, headers=headers, method=method)
    assert got == status
    page = body.decode("latin-1")
    for name, value in SECRETS:
        assert "%s: %s<br>" % (name, MASK) in page
        for part in value.replace(";", " ").split():
            assert part not in page
    assert "X-Probe: a&lt;b<br>" in page
    assert "Cookie2: not-a-cookie-header<br>" in page


def test_a_repeated_cookie_header_is_masked_too(httpd):
    _, _, body = raw_get(httpd, "/corvane/log", headers=[("Cookie", "a=first"), ("Cookie", "b=second")])
    page = body.decode("latin-1")
    assert "first" not in page and "second" not in page
    assert "Cookie: %s<br>" % MASK in page
