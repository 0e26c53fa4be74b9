"""A service library built from gSOAP's runtime without the kit (tests/fixtures/plainlibrary: slots that call
soap_init and the generated soap_serve), beside the same sources as gSOAP's own server: gSOAP sends a fault
from inside soap_serve, and the answer still goes out with the status gSOAP announced (500 for SOAP faults
and gSOAP's own error codes, the service's own HTTP error status as it is)."""
import os
import signal
import socket
import subprocess
import time

import pytest

from harness import BUILD_DIR, Httpd, free_port, read_until_closed

PL = "urn:corvane-example-plain"
FIXTURE = os.path.join(BUILD_DIR, "tests", "fixtures", "plainlibrary")
SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"
SECTION = """
<Location /plain>
    SOAPLibrary "@BUILD@/tests/fixtures/plainlibrary/plain.so"
</Location>
"""


@pytest.fixture(scope="module")
def httpd():
    with Httpd("plain-library", fragments=[SECTION]) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture(scope="module")
def standalone():
    port = free_port()
    process = subprocess.Popen([os.path.join(FIXTURE, "plain-standalone"), str(port)], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    assert process.stdout.readline().startswith(b"ready")
    yield port
    os.killpg(process.pid, signal.SIGTERM)
    process.wait(timeout=10)


def answer(kind, size=0, envelope=SOAP11):
    return ('<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="%s" xmlns:n="%s"><e:Body><n:answer>'
            '<kind>%d</kind><size>%d</size></n:answer></e:Body></e:Envelope>' % (envelope, PL, kind, size)).encode()


def exchange(port, body):
    """The answer's status, headers (lower-case names) and body, and how long the connection stayed open."""
    return exchange_at(port, "/plain", body)


def exchange_at(port, path, body):
    """exchange() of a POST to path."""
    content_type = "application/soap+xml" if SOAP12.encode() in body else "text/xml"
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s; charset=utf-8\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % (path.encode(), content_type.encode(), len(body)))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head + body)
        started = time.time()
        data = read_until_closed(s)
        open_for = time.time() - started
    answer_head, _, answer_body = data.partition(b"\r\n\r\n")
    lines = answer_head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, answer_body, open_for


CASES = [
    # name, request, module's status, the standalone build's
    ("answer", answer(0, 100), 200, 200),
    ("1.1 Client fault", answer(1), 500, 500),
    ("1.1 Server fault", answer(2), 500, 500),
    ("1.2 Sender fault", answer(1, envelope=SOAP12), 500, 400),  # 500 for every SOAP fault here
    ("1.2 Receiver fault", answer(2, envelope=SOAP12), 500, 500),
    ("gSOAP error code", answer(3), 500, 500),
    ("gSOAP error code 1.2", answer(3, envelope=SOAP12), 500, 400),
    ("no such operation", answer(0).replace(b"n:answer", b"n:other"), 500, 500),
    ("HTTP 401", answer(4), 401, 401),
]


@pytest.mark.parametrize("name,request_body,status,standalone_status", CASES, ids=[c[0] for c in CASES])
def test_status_of_a_library_built_without_the_kit(httpd, standalone, name, request_body, status,
                                                   standalone_status):
    got, headers, body, _ = exchange(httpd.port, request_body)
    alone, alone_headers, alone_body, _ = exchange(standalone, request_body)
    assert (got, alone) == (status, standalone_status)
    assert body == alone_body
    for name in ("content-type", "content-length", "www-authenticate"):
        assert headers.get(name) == alone_headers.get(name), name
    if status == 401:
        assert headers["www-authenticate"] == 'Basic realm="Plain"'


def test_answer_that_breaks_off_after_its_first_part(httpd, standalone):
    """The answer fails after its first 64 KiB went out with status 200 and gSOAP's Content-Length: the status
    cannot change any more, so both builds end the connection short of the announced length, at once."""
    size = 1000000
    got, headers, body, open_for = exchange(httpd.port, answer(5, size))
    alone, alone_headers, alone_body, alone_open_for = exchange(standalone, answer(5, size))
    assert got == alone == 200
    assert headers["content-length"] == alone_headers["content-length"]
    announced = int(headers["content-length"])
    print("announced %d bytes; module sent %d, standalone %d (its buffer also held its headers)"
          % (announced, len(body), len(alone_body)))
    assert len(body) == 65536 and 0 < len(alone_body) < 65536
    assert body[:len(alone_body)] == alone_body
    assert open_for < 2 and alone_open_for < 2
    # the same request without the break-off is answered whole
    got, headers, body, _ = exchange(httpd.port, answer(0, size))
    assert got == 200 and len(body) == int(headers["content-length"]) == announced
