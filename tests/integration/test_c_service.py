"""A service written in C (soapcpp2 -c, services/abacus) built with gsoap_service_library(LANGUAGE C), served
by the module and called by zeep, against the same definition and operations as gSOAP's own server (built as
C too): the same statuses, content types and body bytes, also when gsoap_service_library writes the library's
entry points itself (the definition and the operations alone)."""
import os
import socket
import subprocess

import pytest
import zeep

from harness import BUILD_DIR, Httpd, read_until_closed, standalone_server

AB = "http://www.corvane.example/abacus"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
STANDALONE = os.path.join(BUILD_DIR, "tests", "fixtures", "standalone", "abacus-standalone")
# The sample with its hand-written entry file, and built from its definition and operations alone.
LIBRARIES = {"abacus": "@BUILD@/services/abacus/abacus.so",
             "abacus-generated": "@BUILD@/tests/fixtures/generatedentry/abacus_generated.so",
             # with gSOAP's logging plugin compiled as C, which must leave every answer as it is
             "abacus-logged": "@BUILD@/tests/fixtures/generatedentry/abacus_logged.so"}
SECTIONS = "".join('<Location /%s>\n    SOAPLibrary "%s"\n</Location>\n' % item for item in LIBRARIES.items())


@pytest.fixture(scope="module")
def httpd():
    with Httpd("c-service", fragments=[SECTIONS]) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture(scope="module")
def standalone():
    with standalone_server(STANDALONE) as port:
        yield port


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="%s" xmlns:ab="%s"><e:Body>%s</e:Body>'
            '</e:Envelope>' % (ENV, AB, body)).encode()


def exchange(port, path, body):
    """Status, headers (lower-case names) and body of one POST on a connection of its own."""
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; charset=utf-8\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (path.encode(), port, len(body)))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head + body)
        data = read_until_closed(s)
    answer_head, _, answer_body = data.partition(b"\r\n\r\n")
    lines = answer_head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, answer_body


EXCHANGES = [
    # name, request body, HTTP status
    ("add", envelope("<ab:add><a>2</a><b>3.5</b></ab:add>"), 200),
    ("echo UTF-8 and blanks", envelope("<ab:echo><text>  \u00e9t\u00e9 \U0001f600 &lt;&amp;&gt;  </text></ab:echo>"), 200),
    ("echo 1 MB", envelope("<ab:echo><text>%s</text></ab:echo>" % ("x" * 1000000)), 200),
    ("divide by zero", envelope("<ab:divide><a>1</a><b>0</b></ab:divide>"), 500),
    ("HTTP error status", envelope("<ab:refuse><status>403</status></ab:refuse>"), 403),
    ("status that is no error", envelope("<ab:refuse><status>42</status></ab:refuse>"), 200),
    ("unknown operation", envelope("<ab:multiply><a>1</a><b>2</b></ab:multiply>"), 500),
    ("bad number", envelope("<ab:add><a>two</a><b>3</b></ab:add>"), 500),
    ("not XML", b"<e:Envelope xmlns:e='%s'><e:Body><ab:add>" % ENV.encode(), 500),
]


@pytest.mark.parametrize("library", sorted(LIBRARIES))
@pytest.mark.parametrize("name,body,status", EXCHANGES, ids=[e[0] for e in EXCHANGES])
def test_answers_as_the_standalone_build(httpd, standalone, library, name, body, status):
    alone = exchange(standalone, "/" + library, body)
    served = exchange(httpd.port, "/" + library, body)
    assert alone[0] == served[0] == status
    assert served[1].get("content-type") == alone[1].get("content-type")
    assert served[2] == alone[2]
    if status == 200:
        assert b"Fault" not in served[2]


@pytest.mark.parametrize("library", sorted(LIBRARIES))
def test_zeep(httpd, library):
    client = zeep.Client(httpd.url("/abacus?wsdl"))
    service = client.create_service("{%s}Abacus" % AB, httpd.url("/" + library))
    assert service.add(a=40, b=2) == 42
    text = "  C \u00e9 \U0001f600 <&>  "
    assert service.echo(text=text) == text
    with pytest.raises(zeep.exceptions.Fault) as fault:
        service.divide(a=1, b=0)
    assert fault.value.message == "Division by zero"
