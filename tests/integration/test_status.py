"""The module's counters on httpd's /server-status (mod_status as the demo configures it): per service
library, summed over two children and many connections at once, exactly the requests, SOAP faults,
HTTP error answers and bytes that went through, and the time in soap_serve; they survive a graceful
restart and a plain one. The page is for the local host only."""
import concurrent.futures
import os
import re
import signal
import socket
import time
import xml.etree.ElementTree as ET

import pytest
import requests

import harness
from harness import BUILD_DIR, Httpd, ENV, TNS, sized_for, soap_envelope

LEX = "urn:lexicon.example:words"
CALCULATOR = BUILD_DIR + "/services/calculator/calculator.so"
LEXICON = BUILD_DIR + "/services/lexicon/lexicon.so"
CLIENTS = 16  # requests at once

# The demo binds the Calculator under /corvane and the Lexicon under /lexicon. Requests that carry
# X-Forwarded-For come, as httpd sees them, from that address.
SECTIONS = """
LoadModule remoteip_module @MODULES_DIR@/mod_remoteip.so
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
"""


def envelope(namespace, body):
    return soap_envelope(body, namespace, "ns")


@pytest.fixture(scope="module")
def httpd():
    with Httpd("status", fragments=[SECTIONS], **sized_for(CLIENTS, connection_per_request=True)) as h:
        yield h
        h.assert_no_crash()


def auto(httpd):
    r = httpd.get("/server-status?auto")
    assert r.status_code == 200
    # The module's lines are "Key: value", each a key of its own (mod_status's own first line is the
    # server's name alone, and some of its values are empty).
    ours = [line for line in r.text.splitlines() if line.startswith("GSoap")]
    for line in ours:
        assert re.match(r"^GSoap[^:\s]+: \S.*$", line), "not a Key: value line: %r" % line
    values = dict(line.split(": ", 1) for line in ours)
    assert len(values) == len(ours)
    return values


def rows(httpd):
    """Path -> figures of the module's rows on the machine-readable page."""
    values = auto(httpd)
    found = {}
    for key, value in values.items():
        m = re.match(r"GSoapLibrary\[(\w+)\]Path$", key)
        if m:
            prefix = "GSoapLibrary[%s]" % m.group(1)
            found[value] = {k[len(prefix):]: int(v) for k, v in values.items()
                            if k.startswith(prefix) and not k.endswith("]Path")}
    assert int(values["GSoapLibraries"]) == len([k for k in found if not k.startswith("(")])
    return found


class Sent:
    """What the client put through each library: the expected counters."""

    def __init__(self):
        self.figures = {}

    def add(self, library, request_bytes, response, fault=False, http_error=False):
        f = self.figures.setdefault(library, {"Requests": 0, "SoapFaults": 0, "HttpErrors": 0,
                                              "BytesIn": 0, "BytesOut": 0})
        f["Requests"] += 1
        f["SoapFaults"] += int(fault)
        f["HttpErrors"] += int(http_error)
        f["BytesIn"] += request_bytes
        f["BytesOut"] += len(response.content)


def exchange(httpd, path, body, status):
    # A connection each, so that the requests spread over both children.
    r = requests.post(httpd.url(path), data=body, headers={"Connection": "close", "Content-Type": "text/xml"},
                      timeout=30)
    assert r.status_code == status, r.text
    return r


def run_mix(httpd, sent, adds, divisions, reverses, unknown, empty):
    jobs = []
    for i in range(adds):
        jobs.append((CALCULATOR, "/corvane/soap", envelope(TNS, "<ns:add><a>%d</a><b>1</b></ns:add>" % i), 200, ""))
    for i in range(divisions):  # a division by zero is a SOAP Fault
        jobs.append((CALCULATOR, "/corvane/soap", envelope(TNS, "<ns:divide><a>%d</a><b>0</b></ns:divide>" % i),
                     500, "fault"))
    for i in range(reverses):
        jobs.append((LEXICON, "/lexicon/soap", envelope(LEX, "<ns:reverse><text>w%d</text></ns:reverse>" % i),
                     200, ""))
    for i in range(unknown):  # an operation the library does not have: gSOAP's own fault
        jobs.append((LEXICON, "/lexicon/soap", envelope(LEX, "<ns:nosuch><x>%d</x></ns:nosuch>" % i), 500, "fault"))
    for i in range(empty):  # no body: an HTTP error answer of that library
        jobs.append((LEXICON, "/lexicon/soap", b"", 400, "http"))

    def job(item):
        library, path, body, status, kind = item
        r = exchange(httpd, path, body, status)
        if kind == "fault":
            assert ET.fromstring(r.content).find(".//{%s}Fault" % ENV) is not None
        return library, len(body), r, kind

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        for library, size, r, kind in pool.map(job, jobs):
            sent.add(library, size, r, fault=kind == "fault", http_error=kind == "http")


def check(httpd, sent):
    found = rows(httpd)
    for library, expected in sent.figures.items():
        assert library in found, found
        got = found[library]
        assert {k: got[k] for k in expected} == expected, library
        assert 0 < got["ServeMaxMicroseconds"] <= got["ServeMicroseconds"]
    assert "(libraries beyond the slots)" not in found
    return found


def test_counters_per_library_summed_over_children(httpd):
    before = rows(httpd)
    assert CALCULATOR not in before and LEXICON not in before  # nothing counted before the first exchange
    sent = Sent()
    run_mix(httpd, sent, adds=40, divisions=7, reverses=25, unknown=5, empty=3)
    check(httpd, sent)
    # More of the same adds up.
    run_mix(httpd, sent, adds=10, divisions=1, reverses=0, unknown=2, empty=0)
    check(httpd, sent)

    # The people's page shows the same rows.
    page = httpd.get("/server-status").text
    assert "SOAP service libraries" in page
    assert CALCULATOR in page and LEXICON in page

    # A graceful restart keeps the figures; the new children add to them.
    httpd.graceful()
    check(httpd, sent)
    run_mix(httpd, sent, adds=5, divisions=2, reverses=3, unknown=0, empty=1)
    check(httpd, sent)

    # So does a plain restart: the segment belongs to the parent, which lives on.
    os.kill(httpd.process.pid, signal.SIGHUP)
    time.sleep(0.5)
    httpd.wait_until_ready()
    check(httpd, sent)

    # Requests that are not SOAP exchanges count nowhere.
    figures = rows(httpd)
    for path in ["/corvane/log", "/corvane/service/Calculator?wsdl", "/index.html"]:
        httpd.get(path)
    assert rows(httpd) == figures


@pytest.mark.error_log(harness.CLIENT_DENIED)
def test_status_page_is_for_the_local_host_only(httpd):
    for path in ["/server-status", "/server-status?auto"]:
        r = httpd.get(path, headers={"X-Forwarded-For": "192.0.2.7"})
        assert r.status_code == 403
        assert "GSoapLibrary" not in r.text


BOUND = "SOAPRequestTimeout 1\nRequestReadTimeout body=0\n"
SLOW_BODY = soap_envelope("<tns:echo><text>%s</text></tns:echo>" % ("y" * 50))
BIG_ANSWER = soap_envelope("<tns:echo><text>%s</text></tns:echo>" % ("z" * (8 << 20)))


def ended_by_the_time_bound(httpd, body, first_bytes, read):
    """Sends first_bytes of body and waits past the bound, reading the answer only when read is set.
    An unread answer's connection stays open until the exchange is counted: closed earlier (a loaded
    machine may take longer than the bound to reach the answer), the write would fail on a reset peer
    rather than on the bound."""
    head = (b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
            % len(body))
    counted = rows(httpd).get(CALCULATOR, {}).get("Requests", 0)
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=30) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(head + body[:first_bytes])
        if read:
            return harness.read_until_closed(s)
        deadline = time.time() + 60
        while rows(httpd).get(CALCULATOR, {}).get("Requests", 0) == counted and time.time() < deadline:
            time.sleep(0.1)
    return b""


@pytest.mark.error_log(harness.SOAP_BOUND_PASSED)
def test_bounded_exchanges_are_faults_and_stray_posts_no_row():
    with Httpd("status-bounds", fragments=[SECTIONS, BOUND], servers=1, threads=8) as h:
        # POSTs that no library serves: other handlers answer them, and no row counts them.
        for path in ("/stray", "/index.html", "/"):
            h.post(path, data=b"<x/>", headers={"Content-Type": "text/xml"})
        assert rows(h) == {}
        # The time bound ends a body that stops, answered with the module's fault, and an answer the
        # client does not read, whose connection it ends with part of the answer out.
        answer = ended_by_the_time_bound(h, SLOW_BODY, 20, True)
        assert answer.startswith(b"HTTP/1.1 500 "), answer[:200]
        ended_by_the_time_bound(h, BIG_ANSWER, len(BIG_ANSWER), False)
        deadline = time.time() + 10
        while rows(h).get(CALCULATOR, {}).get("Requests") != 2 and time.time() < deadline:
            time.sleep(0.1)
        row = rows(h)[CALCULATOR]
        assert (row["SoapFaults"], row["HttpErrors"]) == (2, 0), row
        h.assert_no_crash()
