"""Several service libraries in one httpd: two different services side by side under concurrent load, and
Calculator builds that leave out soap_serve, soap_end or soap_done."""
import concurrent.futures
import os
import re
import socket
import time
import xml.etree.ElementTree as ET

import pytest

from harness import BUILD_DIR, Httpd, TNS, sized_for, soap_envelope

LEX = "urn:lexicon.example:words"
FIXTURES = os.path.join(BUILD_DIR, "tests", "fixtures", "soapslots")
CLIENTS = 16  # requests at once in the concurrency test

SECTIONS = """
<Location /lexicon>
    SOAPLibrary "%(build)s/services/lexicon/lexicon.so"
</Location>
<Location /noserve>
    SOAPLibrary "%(fixtures)s/calculator_without_soap_serve.so"
</Location>
<Location /noend>
    SOAPLibrary "%(fixtures)s/calculator_without_soap_end.so"
</Location>
<Location /nodone>
    SOAPLibrary "%(fixtures)s/calculator_without_soap_done.so"
</Location>
""" % {"build": BUILD_DIR, "fixtures": FIXTURES}


def envelope(namespace, body):
    return soap_envelope(body, namespace, "ns")


ADD = envelope(TNS, "<ns:add><a>20</a><b>22</b></ns:add>")


@pytest.fixture(scope="module")
def httpd():
    with Httpd("soap-libraries", fragments=[SECTIONS], **sized_for(CLIENTS, servers=1, connection_per_request=True)) as h:
        yield h
        h.assert_no_crash()


def add(httpd, a, b):
    r = httpd.post("/corvane/soap", data=envelope(TNS, "<ns:add><a>%d</a><b>%d</b></ns:add>" % (a, b)))
    assert r.status_code == 200, r.text
    root = ET.fromstring(r.content)
    assert root.find(".//{%s}addResponse" % TNS) is not None
    return float(root.find(".//result").text)


def reverse(httpd, text):
    r = httpd.post("/lexicon/soap", data=envelope(LEX, "<ns:reverse><text>%s</text></ns:reverse>" % text))
    assert r.status_code == 200, r.text
    root = ET.fromstring(r.content)
    assert root.find(".//{%s}reverseResponse" % LEX) is not None
    return root.find(".//text").text


def test_each_library_answers_in_its_own_namespaces(httpd):
    assert add(httpd, 2, 3) == 5
    assert reverse(httpd, "abc") == "cba"
    # Each library knows only its own operations.
    wrong = httpd.post("/lexicon/soap", data=ADD)
    assert wrong.status_code == 500 and b"Fault" in wrong.content
    r = httpd.post("/corvane/soap", data=envelope(LEX, "<ns:count><text>a b</text></ns:count>"))
    assert r.status_code == 500 and b"Fault" in r.content
    counted = httpd.post("/lexicon/soap", data=envelope(LEX, "<ns:count><text>one two  three</text></ns:count>"))
    assert re.search(rb"<words>3</words>", counted.content), counted.content


def test_both_libraries_under_concurrent_load(httpd):
    def job(i):
        if i % 2:
            return add(httpd, i, 1000) == i + 1000
        text = "word%05d" % i
        return reverse(httpd, text) == text[::-1]

    with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
        results = list(pool.map(job, range(400)))
    assert all(results)


def raw_post(httpd, path, body):
    """A keep-alive POST on its own connection: everything read until the server closes it (or 8 s)."""
    start = time.time()
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=8) as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
                  % (path.encode(), len(body), body))
        answer = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except socket.timeout:
            pass
    return answer, time.time() - start


def test_library_without_soap_serve(httpd):
    r = httpd.post("/noserve/soap", data=ADD)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/html")
    assert "<p>Message: no soap_serve entry point</p>" in r.text
    assert "Envelope" not in r.text


@pytest.mark.parametrize("path,page", [
    ("/noend/soap", "no soap_end entry point"), ("/nodone/soap", "no soap_done entry point"),
])
def test_library_without_a_finishing_slot(httpd, path, page):
    answer, waited = raw_post(httpd, path, ADD)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    # gSOAP's response, as announced, then the page after it.
    assert b"<result>42</result>" in body[:length]
    assert (b"<p>Message: %s</p>" % page.encode()) in body[length:]
    # The page lies beyond the announced length: the connection must not carry another request.
    assert waited < 5, "the connection stayed open after bytes beyond its Content-Length"
