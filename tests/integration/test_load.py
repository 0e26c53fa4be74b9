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

from harness import Httpd, sized_for, soap_envelope as envelope

LOAD_SECONDS = float(os.environ.get("LOAD_SECONDS", "60"))
CLIENTS = int(os.environ.get("LOAD_CLIENTS", "200"))
HEADERS = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}


@pytest.fixture(scope="module")
def httpd():
    # A worker for every client, and another for each client's WSDL request, which the module fetches
    # from the same server: in a slow build every client can be waiting on the WSDL at once.
    # Kept-alive connections stay open however slowly the clients (200 threads of one Python process)
    # come back with the next request: on a small machine they can take longer than httpd's default
    # five seconds.
    with Httpd("load-keepalive", **sized_for(CLIENTS, fetching=CLIENTS, servers=4),
               fragments=["KeepAliveTimeout 300\nMaxKeepAliveRequests 0\n"]) as h:
        yield h
        h.assert_no_crash()


def kept_open(response):
    """With unlimited keep-alive requests, no answer may end its connection."""
    return (response.getheader("Connection") or "").lower() != "close"


def one_exchange(conn, rnd):
    """One request of a random kind on the connection; returns (kind, None) or (kind, what was wrong)."""
    kind = rnd.choices(["add", "echo", "wsdl"], weights=[45, 45, 10])[0]
    if kind == "add":
        a, b = rnd.randint(-10 ** 6, 10 ** 6), rnd.randint(-10 ** 6, 10 ** 6)
        conn.request("POST", "/corvane/soap", envelope("<tns:add><a>%d</a><b>%d</b></tns:add>" % (a, b)), HEADERS)
        r = conn.getresponse()
        body = r.read()
        if r.status != 200 or not kept_open(r):
            return kind, "status %d, Connection: %s" % (r.status, r.getheader("Connection"))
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
        if r.status != 200 or not kept_open(r):
            return kind, "status %d, Connection: %s" % (r.status, r.getheader("Connection"))
        answer = ET.fromstring(body).find(".//text")
        if answer is None or (answer.text or "") != text:
            return kind, "echo of %d characters came back different" % len(text)
    else:
        conn.request("GET", "/corvane/service/Calculator?wsdl")
        r = conn.getresponse()
        body = r.read()
        if r.status != 200 or not kept_open(r) or b"definitions" not in body or b'name="Calculator"' not in body:
            return kind, "WSDL status %d: %r" % (r.status, body[:200])
    return kind, None


def test_keepalive_clients_get_every_answer_right(httpd):
    deadline = time.time() + LOAD_SECONDS
    counts = {"add": 0, "echo": 0, "wsdl": 0}
    failures = []
    reconnects = [0]
    lock = threading.Lock()

    def client(number):
        rnd = random.Random(number)
        conn = http.client.HTTPConnection("127.0.0.1", httpd.port, timeout=60)
        mine = {"add": 0, "echo": 0, "wsdl": 0}
        served = 0  # requests answered on the current connection
        try:
            while time.time() < deadline:
                try:
                    kind, wrong = one_exchange(conn, rnd)
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                    conn.close()
                    if served > 0:
                        # httpd may end an idle kept-alive connection between two requests: the event MPM
                        # does so whenever it finds no idle worker, which on a small machine running a
                        # sanitizer build is often. A client sends the request again on a new connection.
                        # (A response that asks to close is checked in one_exchange: never wanted here.)
                        with lock:
                            reconnects[0] += 1
                        served = 0
                        continue
                    kind, wrong = "connection", repr(e)
                except (OSError, http.client.HTTPException, ET.ParseError) as e:
                    kind, wrong = "connection", repr(e)
                    conn.close()
                    served = 0
                if wrong is not None:
                    with lock:
                        failures.append("%s: %s" % (kind, wrong))
                    continue
                mine[kind] += 1
                served += 1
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
    print("answers: %s, kept-alive connections ended by the server: %d" % (counts, reconnects[0]))
    assert failures == [], "%d failed or wrong answers, first: %s" % (len(failures), failures[:5])
    assert all(v > 0 for v in counts.values()), counts
