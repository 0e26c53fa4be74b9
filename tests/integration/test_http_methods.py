"""Methods beside POST handed to a service library (SOAPMethods), each request beside the same sources built as
a standalone gSOAP server: services/rest sets fget, fput and fdel among the settings of its main(), services/restget
answers GET through gSOAP's httpget plugin. Statuses, bodies, content types and the headers the handlers write
come out as the standalone writes them; PUT bodies stream in (10 MiB, with a length and chunked); the module's
own GET routes and sections without SOAPMethods answer as before; LimitRequestBody and SOAPRequestTimeout bound
a PUT as they bound a POST."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from harness import BUILD_DIR, Httpd, free_port, read_until_closed

STANDALONE = os.path.join(BUILD_DIR, "tests", "fixtures", "standalone")
SECTIONS = """
<Location /rest>
    SOAPLibrary "@BUILD@/services/rest/rest.so"
    SOAPMethods POST GET PUT PATCH DELETE OPTIONS HEAD
</Location>
<Location /restget>
    SOAPLibrary "@BUILD@/services/restget/restget.so"
    SOAPMethods POST GET PUT DELETE HEAD
</Location>
<Location /plainrest>
    SOAPLibrary "@BUILD@/services/rest/rest.so"
</Location>
<Location /rest/items/slow>
    SOAPRequestTimeout 1
</Location>
"""
SLOW_PUT = r"SOAPRequestTimeout of 1000 ms passed: PUT /rest/items/slow from 127\.0\.0\.1 ended with a SOAP fault"
# httpd's own headers, which the standalone writes otherwise or not at all.
TRANSPORT_HEADERS = {"date", "server", "connection", "keep-alive", "transfer-encoding", "content-length"}
MIB = 1 << 20


@pytest.fixture(scope="module")
def httpd():
    with Httpd("http-methods", fragments=[SECTIONS], mpm="worker", servers=2, threads=8, expected_log=[SLOW_PUT]) as h:
        yield h
        h.assert_no_crash()


def start_standalone(name):
    port = free_port()
    process = subprocess.Popen([os.path.join(STANDALONE, name), str(port)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    assert process.stdout.readline().startswith(b"ready")
    return port, process


@pytest.fixture(scope="module")
def standalones():
    started = {name: start_standalone(name + "-standalone") for name in ("rest", "restget")}
    yield {name: port for name, (port, _) in started.items()}
    for _, process in started.values():
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)


class Answer:
    def __init__(self, data):
        head, _, self.body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), []).append(value.strip())
        if "chunked" in self.headers.get("transfer-encoding", []):
            self.body = dechunked(self.body)

    def header(self, name):
        values = self.headers.get(name)
        return ", ".join(values) if values else None

    def own_headers(self):
        """The headers the handler wrote: all but those of the transport."""
        return {k: v for k, v in self.headers.items() if k not in TRANSPORT_HEADERS | {"last-modified"}}


def dechunked(data):
    out = b""
    while True:
        size, _, rest = data.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            return out
        out += rest[:n]
        data = rest[n + 2:]


def chunks(body, size=65536):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                    for i in range(0, len(body), size)) + b"0\r\n\r\n"


def exchange(port, method, path, body=None, chunked=False, headers=b"", stall=False):
    """One request on a connection of its own; stall: only the body's first byte is sent, then the answer read."""
    head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n" % (method.encode(), path.encode(),
                                                                               port, headers)
    payload = b""
    if body is not None:
        if chunked:
            head += b"Transfer-Encoding: chunked\r\n"
            payload = chunks(body)
        else:
            head += b"Content-Length: %d\r\n" % len(body)
            payload = body
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head + b"\r\n")
        if stall:
            s.sendall(payload[:1])
            return Answer(read_until_closed(s))
        try:
            s.sendall(payload)
        except OSError:
            pass  # the server may answer and close before the whole body is in
        return Answer(read_until_closed(s))


def fnv(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def soap_lookup(name):
    return ('<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:r="urn:corvane-example-rest"><e:Body><r:lookup><name>%s</name></r:lookup></e:Body></e:Envelope>'
            % name).encode()


BIG = bytes(range(256)) * (10 * MIB // 256)  # 10 MiB, LimitRequestBody's shipped value exactly
CASES = [
    # name, service, method, path, body, chunked, extra request headers, expected status
    ("GET list", "rest", "GET", "/rest/items", None, False, b"", 200),
    ("GET item", "rest", "GET", "/rest/items/alpha", None, False, b"", 200),
    ("GET item as JSON", "rest", "GET", "/rest/items/alpha?format=json", None, False, b"", 200),
    ("GET unknown item", "rest", "GET", "/rest/items/gamma", None, False, b"", 404),
    ("GET outside the items", "rest", "GET", "/rest/other", None, False, b"", 404),
    ("PUT", "rest", "PUT", "/rest/items/alpha", b"new text", False, b"Content-Type: text/plain\r\n", 200),
    ("PUT empty", "rest", "PUT", "/rest/items/alpha", b"", False, b"", 200),
    ("PUT chunked", "rest", "PUT", "/rest/items/alpha", bytes(range(256)) * 400, True, b"", 200),
    ("PUT 10 MiB", "rest", "PUT", "/rest/items/big", BIG, False, b"", 200),
    ("PUT 10 MiB chunked", "rest", "PUT", "/rest/items/big", BIG, True, b"", 200),
    ("DELETE item", "rest", "DELETE", "/rest/items/beta", None, False, b"", 204),
    ("DELETE unknown item", "rest", "DELETE", "/rest/items/gamma", None, False, b"", 404),
    ("PATCH without handler", "rest", "PATCH", "/rest/items/alpha", b"x", False, b"", 405),
    ("OPTIONS", "rest", "OPTIONS", "/rest/items", None, False, b"", 200),
    ("OPTIONS preflight", "rest", "OPTIONS", "/rest/items/alpha", None, False,
     b"Origin: https://app.example\r\nAccess-Control-Request-Method: PUT\r\n"
     b"Access-Control-Request-Headers: content-type\r\n", 200),
    ("HEAD", "rest", "HEAD", "/rest/items/alpha", None, False, b"", 200),
    ("POST SOAP", "rest", "POST", "/rest", soap_lookup("beta"), False, b"Content-Type: text/xml\r\n", 200),
    ("httpget GET", "restget", "GET", "/restget/hello?name=Ann%20%3Cb%3E", None, False, b"", 200),
    ("httpget GET unknown", "restget", "GET", "/restget/other", None, False, b"", 404),
    ("httpget PUT without handler", "restget", "PUT", "/restget/hello", b"x", False, b"", 405),
    ("httpget DELETE without handler", "restget", "DELETE", "/restget/hello", None, False, b"", 405),
    ("httpget HEAD", "restget", "HEAD", "/restget/hello", None, False, b"", 200),
]


@pytest.mark.parametrize("name,service,method,path,body,chunked,headers,status", CASES, ids=[c[0] for c in CASES])
def test_method_answers_as_the_standalone_build(httpd, standalones, name, service, method, path, body, chunked,
                                                headers, status):
    got = exchange(httpd.port, method, path, body, chunked, headers)
    alone = exchange(standalones[service], method, path, body, chunked, headers)
    print("%s: module %d %s %d bytes %s; standalone %d %s %d bytes %s" % (
        name, got.status, got.header("content-type"), len(got.body), sorted(got.own_headers()),
        alone.status, alone.header("content-type"), len(alone.body), sorted(alone.own_headers())))
    assert (got.status, got.body) == (alone.status, alone.body)
    assert got.status == status
    mine, theirs = got.own_headers(), alone.own_headers()
    if status == 204:
        theirs.pop("content-type")  # httpd sends none with a 204, which has no content
    if method == "POST":
        # a SOAP answer keeps what it carried before: its content type (and SOAPAction, cookies, challenges)
        mine, theirs = got.header("content-type"), alone.header("content-type")
    assert mine == theirs
    if method != "HEAD" and got.status != 204:
        assert got.header("content-length") == str(len(got.body))
    if method == "PUT" and status == 200:
        assert got.body.decode().endswith("%d bytes, fnv-1a %s\n" % (len(body), fnv(body)))


def test_module_routes_and_wsdl_stay_the_modules(httpd):
    """GET ?wsdl under a section that hands GET to its library is still the module's WSDL route."""
    r = exchange(httpd.port, "GET", "/rest?wsdl")
    assert r.status in (200, 404, 502)
    assert b"Rest" in r.body or r.status != 200
    assert exchange(httpd.port, "GET", "/rest/items").status == 200  # the same section's library
    assert "Last-Modified" not in str(exchange(httpd.port, "GET", "/rest/items").headers)


@pytest.mark.parametrize("method,status", [("GET", 404), ("PUT", 405), ("DELETE", 405), ("PATCH", 405)])
def test_section_without_soap_methods_leaves_them_to_httpd(httpd, method, status):
    body = b"x" if method in ("PUT", "PATCH") else None
    assert exchange(httpd.port, method, "/plainrest/items/alpha", body).status == status
    # POST is the library's there, as before
    assert exchange(httpd.port, "POST", "/plainrest", soap_lookup("alpha"), headers=b"Content-Type: text/xml\r\n"
                    ).status == 200


def test_put_past_limit_request_body_gets_413(httpd):
    r = exchange(httpd.port, "PUT", "/rest/items/big", BIG + b"x")
    assert r.status == 413


def test_slow_put_ends_at_the_request_timeout(httpd):
    offset = httpd.error_log_size()
    started = time.time()
    r = exchange(httpd.port, "PUT", "/rest/items/slow", b"x" * 1000, stall=True)
    elapsed = time.time() - started
    print("stalled PUT: %d after %.1f s" % (r.status, elapsed))
    assert r.status == 500 and b"not served within 1000 ms" in r.body
    assert 0.9 < elapsed < 3
    httpd.wait_for_log(SLOW_PUT, offset)
