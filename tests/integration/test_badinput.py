"""Hostile and odd requests, each with the answer it must get, sent as raw bytes to a real httpd with
the module; afterwards no child may have crashed."""
import re
import socket
import time
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import Httpd, free_port_v6

TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
PROLOGUE = '<?xml version="1.0" encoding="UTF-8"?>'


def envelope(body, prologue=PROLOGUE):
    return ('%s<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (prologue, ENV, TNS, body)).encode("latin-1")


def post(body, path="/corvane/soap", host=b"127.0.0.1", version=b"HTTP/1.1", extra=b""):
    return (b"POST " + path.encode() + b" " + version + b"\r\nHost: " + host +
            b"\r\nContent-Type: text/xml\r\nConnection: close\r\n" + extra +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def get(path, method=b"GET", extra=b""):
    return method + b" " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + b"\r\n"


ADD = envelope("<tns:add><a>1</a><b>2</b></tns:add>")
LAUGHS = "".join('<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 9))
BOMB = envelope("<tns:echo><text>&l8;</text></tns:echo>",
                prologue=PROLOGUE + '<!DOCTYPE b [<!ENTITY l0 "lol">%s]>' % LAUGHS)
EXTERNAL = envelope("<tns:echo><text>&e;</text></tns:echo>",
                    prologue=PROLOGUE + '<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>')
DEEP = envelope("<tns:echo><text>deep</text>" + "<x>" * 100000 + "</x>" * 100000 + "</tns:echo>")
# Just below the shipped LimitRequestBody (10 MiB); above it, see test_production.py.
HUGE = envelope("<tns:echo><text>" + "y" * (10 * 1024 * 1024 - 1024) + "</text></tns:echo>")
FAULT = rb"<faultcode>SOAP-ENV:Client</faultcode>"
ANSWER_3 = rb"<result>3</result>"

# name, request bytes, expected status, a pattern the answer must contain, one it must not
CASES = [
    ("malformed XML", post(b"<SOAP-ENV:Envelope><unclosed"), 500, FAULT, None),
    ("not XML at all", post(b"hello world"), 500, FAULT, None),
    ("unknown operation", post(envelope("<tns:nosuch/>")), 500, rb"not implemented", None),
    ("text where a number belongs", post(envelope("<tns:add><a>x</a><b>1</b></tns:add>")), 500, FAULT, None),
    # Entities of a DTD are not expanded, neither internal ones nor a file's.
    ("entity expansion bomb", post(BOMB), 200, rb"<text>[^<]{0,16}</text>", rb"lollol"),
    ("external entity", post(EXTERNAL), 200, rb"<text>[^<]{0,16}</text>", rb"root:"),
    ("100,000 nested elements", post(DEEP), 200, rb"<text>deep</text>", None),
    ("10 MiB text", post(HUGE), 200, rb"y{1000}</text>", None),
    ("POST without a body", post(b""), 400, rb"No body received", None),
    pytest.param("chunked body with a broken chunk size",
                 b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                 b"\r\nzz\r\n", 400, None, None, marks=pytest.mark.error_log(harness.BODY_READ_FAILED)),
    ("negative Content-Length", post(ADD).replace(b"Content-Length: %d" % len(ADD), b"Content-Length: -5"),
     400, None, ANSWER_3),
    ("Content-Length beyond 64 bits", post(ADD).replace(b"Content-Length: %d" % len(ADD),
                                                          b"Content-Length: 99999999999999999999"), 400, None, ANSWER_3),
    # Paths: httpd refuses %00 and encoded slashes, and .. never leaves the document tree.
    ("%00 in a service name", get(b"/corvane/service/Calc%00ulator?wsdl"), 404, None, rb"definitions"),
    pytest.param("../ out of a service path", get(b"/corvane/service/../../../etc/passwd?wsdl"), 400, None,
                 rb"root:", marks=pytest.mark.error_log(harness.INVALID_URI_PATH)),
    ("encoded ../", get(b"/corvane/service/%2e%2e/%2e%2e/etc/passwd?wsdl"), 404, None, rb"root:"),
    ("encoded slashes", get(b"/corvane/service/..%2f..%2fetc%2fpasswd?wsdl"), 404, None, rb"root:"),
    # Headers beyond httpd's limits.
    ("64 KiB header", get(b"/corvane/log", extra=b"X-Big: " + b"a" * 65536 + b"\r\n"), 400,
     rb"header field exceeds", None),
    ("10,000 headers", get(b"/corvane/log", extra=b"".join(b"X-H%d: v\r\n" % i for i in range(10000))), 400,
     rb"header fields exceeds", None),
    # A Host too long for gSOAP's endpoint field: the request is still served.
    ("5,000-byte Host on SOAP", post(ADD, host=b"h" * 5000), 200, ANSWER_3, None),
    ("5,000-byte Host on a greeting", get(b"/corvane/log").replace(b"Host: 127.0.0.1", b"Host: " + b"h" * 5000),
     200, rb"Hello from the /corvane/log service", None),
    # Methods: every one but POST and HEAD is routed by path.
    ("PROPFIND on a service path", get(b"/corvane/service/Calculator", b"PROPFIND"), 200, rb"Hello from", None),
    ("unknown method on a greeting path", get(b"/corvane/log", b"FROB"), 200, rb"Hello from", None),
    ("PUT where no route is", get(b"/corvane/soap", b"PUT"), 405, None, None),
    ("OPTIONS", get(b"/corvane/soap", b"OPTIONS"), 200, None, None),
    ("HTTP/1.0 POST", post(ADD, version=b"HTTP/1.0"), 200, ANSWER_3, None),
]


@pytest.fixture(scope="module")
def httpd():
    with Httpd("badinput-main", timeout=5) as h:
        yield h
        h.assert_no_crash()


def status_of(answer):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    assert m, "no status line: %r" % answer[:200]
    return int(m.group(1))


@pytest.mark.parametrize("name,request_bytes,status,present,absent", CASES,
                         ids=[getattr(c, "values", c)[0] for c in CASES])
def test_hostile_request_gets_its_answer(httpd, name, request_bytes, status, present, absent):
    started = time.time()
    answer = httpd.raw(request_bytes, timeout=30)
    assert time.time() - started < 20
    assert status_of(answer) == status, answer[:600]
    if present is not None:
        assert re.search(present, answer), answer[-600:]
    if absent is not None:
        assert not re.search(absent, answer), answer[-600:]


# Invalid UTF-8 inside a text: gSOAP's reader is lenient (a byte it cannot decode stands for itself,
# an overlong form gives its character) and keeps surrogates and code points beyond U+10FFFF as they
# came; the service makes what it sends back valid (U+FFFD). What matters here: a well-formed answer
# with the whole text.
@pytest.mark.parametrize("sequence", [b"\x80", b"\xff\xfe", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                                      b"\xf8\x88\x80\x80\x80", b"\xe2\x82<"])
def test_invalid_utf8_in_a_text_gets_a_well_formed_answer(httpd, sequence):
    body = envelope("<tns:echo><text>[X]</text></tns:echo>").replace(b"X", sequence)
    answer = httpd.raw(post(body), timeout=30)
    assert status_of(answer) == 200, answer[:600]
    document = answer.split(b"\r\n\r\n", 1)[1]
    text = ET.fromstring(document).find(".//text")
    assert text is not None and text.text.startswith("[") and text.text.endswith("]"), text.text


def read_responses(sock, count):
    """count responses read from a kept-alive connection, each framed by its Content-Length."""
    data = b""
    out = []
    while len(out) < count:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, "connection closed after %d responses" % len(out)
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        assert m, head
        length = int(m.group(1))
        while len(data) < length:
            chunk = sock.recv(65536)
            assert chunk
            data += chunk
        out.append((head, data[:length]))
        data = data[length:]
    return out


def test_pipelined_requests_are_answered_in_order(httpd):
    keep = [post(envelope("<tns:add><a>%d</a><b>1</b></tns:add>" % n)).replace(b"Connection: close\r\n", b"")
            for n in range(5)]
    greeting = b"GET /corvane/locator HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=10) as s:
        s.sendall(keep[0] + keep[1] + greeting + keep[2] + keep[3] + keep[4])
        answers = read_responses(s, 6)
    bodies = [body for _, body in answers]
    assert b"Hello from the /corvane/locator service" in bodies[2]
    sums = [re.search(rb"<result>(\d+)</result>", b).group(1) for i, b in enumerate(bodies) if i != 2]
    assert sums == [b"1", b"2", b"3", b"4", b"5"]


def test_http10_keep_alive_serves_a_second_request(httpd):
    one = post(ADD, version=b"HTTP/1.0").replace(b"Connection: close", b"Connection: keep-alive")
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=10) as s:
        s.sendall(one)
        (head, body), = read_responses(s, 1)
        assert re.search(rb"(?i)connection: keep-alive", head) and ANSWER_3 in body
        s.sendall(one)
        (_, body), = read_responses(s, 1)
        assert ANSWER_3 in body


def test_ipv6_client_gets_soap_and_wsdl():
    port6 = free_port_v6()
    if port6 is None:
        pytest.skip("no IPv6 loopback here")
    with Httpd("badinput-ipv6", fragments=["Listen [::1]:%d\n" % port6]) as h:
        def ask(data):
            with socket.create_connection(("::1", port6), timeout=30) as s:
                s.sendall(data)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return answer.split(b"\r\n\r\n", 1)
                    answer += chunk
        head, body = ask(post(ADD, host=b"[::1]:%d" % port6))
        assert status_of(head) == 200 and ANSWER_3 in body
        # The WSDL is fetched from this server's own address, the IPv6 one in brackets.
        head, body = ask(get(b"/corvane/service/Calculator?wsdl").replace(b"127.0.0.1", b"[::1]:%d" % port6))
        assert status_of(head) == 200 and b"definitions" in body
        h.assert_no_crash()
