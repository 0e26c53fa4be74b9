"""The child's budget of request bytes in flight (SOAPMaxRequestBytesInFlight): clients that post large
echoes and never read the answers hold no more of the children's memory than the budget lets them, while
adds are answered; past the budget a POST gets 503 with Retry-After, counted on /server-status and
logged at most once a second; an idle child serves the largest body the demo admits whatever the budget."""
import os
import re
import socket
import threading
import time

import pytest
import requests

from harness import BODY_READ_FAILED, FRECV_FAILED, Httpd, soap_envelope as envelope

MIB = 1024 * 1024
ECHO_9MIB = envelope("<tns:echo><text>%s</text></tns:echo>" % ("x" * (9 * MIB)))
ADD = envelope("<tns:add><a>2</a><b>3</b></tns:add>")
BUDGET = 32 * MIB
CHILDREN = 4
# gSOAP needs some six times a body's size while it parses and answers: the most the budget lets the
# children hold beyond what they hold idle.
GSOAP_FACTOR = 6
REFUSED = r"\[vtl:warn\] .*SOAPMaxRequestBytesInFlight of \d+ bytes reached"


REST_SECTION = """
<Location /rest>
    SOAPLibrary "@BUILD@/services/rest/rest.so"
    SOAPMethods POST GET PUT DELETE
</Location>
"""


def budget_conf(budget):
    return "SOAPMaxRequestBytesInFlight %d\nSOAPRequestTimeout 30\n" % budget


def children_pss(httpd):
    """The children's proportional set size summed (kB -> bytes): shared pages counted once in all."""
    total = 0
    for pid in httpd.child_pids():
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                total += int(re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024
        except (OSError, AttributeError):
            pass
    return total


def slow_reader(port, body, held, statuses):
    """Posts body with a tiny receive window and reads nothing more than the status line; the socket is
    kept in held so that the server's answer stays unread until the test closes it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    held.append(s)
    head = ("POST /corvane/soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
            "SOAPAction: \"\"\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
    try:
        s.sendall(head + body)
        first = s.recv(256)  # the status line is in the first bytes the server writes
        statuses.append((first.split(b" ", 2)[1].decode() if first.startswith(b"HTTP/") else "closed", first))
    except OSError as e:
        statuses.append(("error", repr(e)))


def hold_slow_readers(httpd, count=100, seconds=8.0):
    """count slow readers at once; returns (pss before, highest pss while they are held, statuses, add
    answers (status, seconds) taken while they are held)."""
    idle = children_pss(httpd)
    held, statuses, adds = [], [], []
    threads = [threading.Thread(target=slow_reader, args=(httpd.port, ECHO_9MIB, held, statuses))
               for _ in range(count)]
    for t in threads:
        t.start()
    highest = idle
    deadline = time.time() + seconds
    try:
        while time.time() < deadline:
            highest = max(highest, children_pss(httpd))
            started = time.time()
            r = requests.post(httpd.url("/corvane/soap"), data=ADD, timeout=10,
                              headers={"Content-Type": "text/xml; charset=utf-8"})
            adds.append((r.status_code, time.time() - started, r.text))
            time.sleep(0.2)
        for t in threads:
            t.join(timeout=30)
        highest = max(highest, children_pss(httpd))
    finally:
        for s in held:
            s.close()
    return idle, highest, statuses, adds


def status_counts(httpd):
    text = httpd.get("/server-status?auto").text
    return {k: int(v) for k, v in re.findall(r"^GSoapLibrary\[\d+\](OverBudget|HttpErrors|Requests): (\d+)$", text, re.M)}


@pytest.fixture
def budgeted():
    with Httpd("budget", servers=CHILDREN, threads=64, mpm="worker", fragments=[budget_conf(BUDGET)],
               expected_log=[REFUSED]) as h:
        yield h
        h.assert_no_crash()


def test_slow_readers_hold_no_more_than_the_budget_while_adds_are_answered(budgeted):
    before = status_counts(budgeted)
    offset = budgeted.error_log_size()
    idle, highest, statuses, adds = hold_slow_readers(budgeted)
    served = [s for s, _ in statuses if s == "200"]
    refused = [first for s, first in statuses if s == "503"]
    print("100 slow readers of 9 MiB echoes, %d MiB per child x %d children: %d served, %d refused; children's "
          "PSS %.0f MB idle, %.0f MB at most" % (BUDGET // MIB, CHILDREN, len(served), len(refused), idle / 1e6,
                                                 highest / 1e6))
    # Some bodies are served, the rest refused at once; the children never hold more than the budget's worth.
    assert served and refused, statuses
    assert len(served) + len(refused) == len(statuses) == 100, statuses
    assert all(b"Retry-After: 1\r\n" in first or first.startswith(b"HTTP/1.1 503") for first in refused)
    # Memory figures mean nothing under a sanitizer (AddressSanitizer's redzones, and its quarantine that keeps
    # what the refused bodies' parses freed; ThreadSanitizer's shadow memory).
    if not re.search(r"lib[at]san", os.environ.get("GSOAP_HTTPD_ENV", "")):
        assert highest - idle <= CHILDREN * BUDGET * GSOAP_FACTOR, (idle, highest)
    # Adds are answered throughout, and quickly.
    assert adds and all(status == 200 and "<result>5</result>" in text for status, _, text in adds), adds
    assert max(seconds for _, seconds, _ in adds) < 2.0, adds
    # Each refusal counted; the log has at most a line a second of them.
    after = status_counts(budgeted)
    assert after["OverBudget"] - before.get("OverBudget", 0) == len(refused)
    lines = re.findall(REFUSED, budgeted.error_log_since(offset))
    assert 1 <= len(lines) <= 12, lines


@pytest.mark.parametrize("chunked", [False, True], ids=["content-length", "chunked"])
def test_a_refused_post_gets_503_with_retry_after_and_a_soap_fault(chunked):
    # One child that holds three 9 MiB bodies of slow readers has no room for a fourth: refused before a
    # byte is read when its Content-Length says so, and where it passes the budget when it is chunked.
    with Httpd("budget-one", servers=1, threads=16, mpm="worker", fragments=[budget_conf(BUDGET), REST_SECTION],
               expected_log=[REFUSED]) as h:
        held, statuses = [], []
        threads = [threading.Thread(target=slow_reader, args=(h.port, ECHO_9MIB, held, statuses))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        try:
            assert [s for s, _ in statuses] == ["200"] * 3, statuses
            pieces = (ECHO_9MIB[i:i + 65536] for i in range(0, len(ECHO_9MIB), 65536))
            r = h.post("/corvane/soap", data=pieces if chunked else ECHO_9MIB,
                       headers={"Content-Type": "text/xml; charset=utf-8"})
            assert r.status_code == 503, r.text[:300]
            assert r.headers["Retry-After"] == "1"
            assert r.headers["Content-Type"].startswith("text/xml")
            assert "<faultcode>SOAP-ENV:Server</faultcode>" in r.text
            # A PUT to a library's handler is within the same budget.
            pieces = (ECHO_9MIB[i:i + 65536] for i in range(0, len(ECHO_9MIB), 65536))
            r = h.request("PUT", "/rest/items/big", data=pieces if chunked else ECHO_9MIB)
            assert r.status_code == 503 and r.headers["Retry-After"] == "1", r.text[:300]
            # An add still fits beside the three.
            r = h.post("/corvane/soap", data=ADD, headers={"Content-Type": "text/xml; charset=utf-8"})
            assert r.status_code == 200 and "<result>5</result>" in r.text
        finally:
            for s in held:
                s.close()
        over_budget = re.findall(r"^GSoapLibrary\[\d+\]OverBudget: (\d+)$", h.get("/server-status?auto").text, re.M)
        assert sorted(int(n) for n in over_budget) == [1, 1]  # the POST's library and the PUT's


@pytest.mark.parametrize("budget", [1, BUDGET])
def test_an_idle_child_serves_the_largest_body_whatever_the_budget(budget):
    text = "y" * (10 * MIB - 400)  # with the envelope just under LimitRequestBody (10 MiB)
    body = envelope("<tns:echo><text>%s</text></tns:echo>" % text)
    assert len(body) <= 10 * MIB
    with Httpd("budget-idle", servers=1, threads=4, fragments=[budget_conf(budget)]) as h:
        for _ in range(3):
            r = h.post("/corvane/soap", data=body, headers={"Content-Type": "text/xml; charset=utf-8"})
            assert r.status_code == 200 and text in r.text
        assert status_counts(h).get("OverBudget", 0) == 0


def announcing_attack(port, stop, connections=420, piece=1000, pace=0.7):
    """connections POSTs whose Content-Length announces 10 MiB down to 600 B and whose bodies come piece bytes
    each pace seconds (above mod_reqtimeout's minrate); a connection whose body is done or that the server ends
    is opened again, until stop is set. Returns the bytes sent, filled in as it runs."""
    import select
    declared = [int(10 * MIB - i * (10 * MIB - 600) / (connections - 1)) for i in range(connections)]
    head = ("<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:tns=\"http://www.corvane.example/soap\"><SOAP-ENV:Body><tns:echo><text>").encode()
    sent = [0]
    live = {}

    def open_one(i):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        live[i] = [s, ("POST /corvane/soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
                       "Content-Length: %d\r\n\r\n" % declared[i]).encode() + head, declared[i] - len(head)]

    def run():
        for i in range(connections):
            open_one(i)
        while not stop.is_set():
            started = time.time()
            for i in list(live):
                s, pending, left = live[i]
                try:
                    if select.select([s], [], [], 0)[0]:
                        raise OSError("answered or closed")
                    part = pending if pending else b"x" * min(piece, left)
                    n = s.send(part) if part else 0
                    sent[0] += n
                    live[i] = [s, pending[n:], left - (n if not pending else 0)]
                    if not pending and left - n <= 0:
                        raise OSError("body done")
                except OSError:
                    s.close()
                    open_one(i)
            stop.wait(max(0.0, pace - (time.time() - started)))
        for s, _, _ in live.values():
            s.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, sent


ECHO_256KIB_TEXT = "e" * (256 * 1024)
ECHO_256KIB = envelope("<tns:echo><text>%s</text></tns:echo>" % ECHO_256KIB_TEXT)


def test_bodies_announced_and_sent_slowly_leave_the_budget_to_the_adds():
    """420 connections announce bodies of 10 MiB down to 600 B and send 1000 B every 0.7 s, on the shipped
    configuration: the budget counts what has arrived, not what they announce, so the adds and the 256 KiB
    echoes posted meanwhile are answered."""
    with Httpd("budget-announced", servers=None, mpm="worker",
               expected_log=[REFUSED, FRECV_FAILED, BODY_READ_FAILED]) as h:
        stop = threading.Event()
        thread, sent = announcing_attack(h.port, stop)
        answers = {"add": [], "echo": []}
        deadline = time.time() + 20
        time.sleep(3)  # every connection has announced its body
        try:
            while time.time() < deadline:
                for kind, body, expected in (("add", ADD, "<result>5</result>"),
                                             ("echo", ECHO_256KIB, ECHO_256KIB_TEXT)):
                    r = requests.post(h.url("/corvane/soap"), data=body, timeout=15,
                                      headers={"Content-Type": "text/xml; charset=utf-8", "Connection": "close"})
                    answers[kind].append(r.status_code if r.status_code != 200 or expected in r.text else -1)
        finally:
            stop.set()
            thread.join(timeout=30)
        shares = {}
        for kind, statuses in answers.items():
            shares[kind] = statuses.count(200) / max(1, len(statuses))
            print("announced-length attack (420 connections, 1000 B each 0.7 s, %d KB sent in all): %d of %d %ss "
                  "answered 200 (%.1f%%), %d refused with 503" % (sent[0] // 1000, statuses.count(200), len(statuses),
                                                                  kind, 100 * shares[kind], statuses.count(503)))
        assert answers["add"] and shares["add"] >= 0.99, answers["add"]
        assert answers["echo"] and shares["echo"] >= 0.99, answers["echo"]
