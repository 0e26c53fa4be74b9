"""Load: 200 keep-alive clients at once on add, echo and the WSDL route for LOAD_SECONDS (default 60).
Every answer must arrive and be right; no child may crash."""
import http.client
import os
import random
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import pytest

from harness import Httpd

LOAD_SECONDS = float(os.environ.get("LOAD_SECONDS", "60"))
CLIENTS = int(os.environ.get("LOAD_CLIENTS", "200"))
TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
HEADERS = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (ENV, TNS, body)).encode()


@pytest.fixture(scope="module")
def httpd():
    # 256 workers: one for every client and for the module's own WSDL fetches.
    with Httpd("load-keepalive", servers=4, threads=64) as h:
        yield h
        h.assert_no_crash()


def one_exchange(conn, rnd):
    """One request of a random kind on the connection; returns (kind, None) or (kind, what was wrong)."""
    kind = rnd.choices(["add", "echo", "wsdl"], weights=[45, 45, 10])[0]
    if kind == "add":
        a, b = rnd.randint(-10 ** 6, 10 ** 6), rnd.randint(-10 ** 6, 10 ** 6)
        conn.request("POST", "/corvane/soap", envelope("<tns:add><a>%d</a><b>%d</b></tns:add>" % (a, b)), HEADERS)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            return kind, "status %d" % r.status
        result = ET.fromstring(body).find(".//result")
        if result is None or float(result.text) != a + b:
            return kind, "add %d %d answered %r" % (a, b, body[:200])
    elif kind == "echo":
        # Latin-1 letters only: the sample library's gSOAP strings hold one byte per character.
        text = "".join(rnd.choice("abc<&>\"' xyz\u00e9\u00ff") for _ in range(rnd.randint(0, 4096)))
        conn.request("POST", "/corvane/soap", envelope("<tns:echo><text>%s</text></tns:echo>" % escape(text)),
                     HEADERS)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            return kind, "status %d" % r.status
        answer = ET.fromstring(body).find(".//text")
        if answer is None or (answer.text or "") != text:
            return kind, "echo of %d characters came back different" % len(text)
    else:
        conn.request("GET", "/corvane/service/Calculator?wsdl")
        r = conn.getresponse()
        body = r.read()
        if r.status != 200 or b"definitions" not in body or b'name="Calculator"' not in body:
            return kind, "WSDL status %d: %r" % (r.status, body[:200])
    return kind, None


def test_keepalive_clients_get_every_answer_right(httpd):
    deadline = time.time() + LOAD_SECONDS
    counts = {"add": 0, "echo": 0, "wsdl": 0}
    failures = []
    lock = threading.Lock()

    def client(number):
        rnd = random.Random(number)
        conn = http.client.HTTPConnection("127.0.0.1", httpd.port, timeout=60)
        mine = {"add": 0, "echo": 0, "wsdl": 0}
        try:
            while time.time() < deadline:
                try:
                    kind, wrong = one_exchange(conn, rnd)
                except (OSError, http.client.HTTPException, ET.ParseError) as e:
                    kind, wrong = "connection", repr(e)
                    conn.close()
                if wrong is not None:
                    with lock:
                        failures.append("%s: %s" % (kind, wrong))
                    continue
                mine[kind] += 1
        finally:
            conn.close()
            with lock:
                for k, v in mine.items():
                    counts[k] += v

    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LOAD_SECONDS + 120)
    assert not any(t.is_alive() for t in threads), "clients still waiting for answers"
    print("answers: %s" % counts)
    assert failures == [], "%d failed or wrong answers, first: %s" % (len(failures), failures[:5])
    assert all(v > 0 for v in counts.values()), counts
