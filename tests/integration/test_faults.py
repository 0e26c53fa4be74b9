"""Faults: clients that break off or dawdle over a body, a Content-Length the body never reaches, a
graceful restart and a killed child under load, and a WSDL generator that hangs or is gone. httpd goes
on, every answer that arrives is right, and none takes longer than the time-outs allow."""
import http.client
import os
import re
import signal
import socket
import threading
import time
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import Httpd, soap_envelope as envelope

TIMEOUT = 3  # httpd's Timeout: how long a read of a missing body may wait


def add_body(a, b):
    return envelope("<tns:add><a>%d</a><b>%d</b></tns:add>" % (a, b))


def post_head(length, extra=""):
    return ("POST /corvane/soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n%s\r\n"
            % (length, extra)).encode()


def read_response(sock):
    """Status and body of one response read from a socket (Content-Length framed)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the headers: %r" % data)
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    status = int(head.split()[1])
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else None
    while length is not None and len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, body


def sum_of(body):
    result = ET.fromstring(body).find(".//result")
    return None if result is None else float(result.text)


def assert_answers_add(h):
    with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
        body = add_body(20, 22)
        s.sendall(post_head(len(body)) + body)
        status, answer = read_response(s)
    assert status == 200 and sum_of(answer) == 42


@pytest.fixture(scope="module")
def httpd():
    # 64 workers: more than the 40 clients of the largest test at once.
    with Httpd("faults-main", servers=2, threads=32, timeout=TIMEOUT) as h:
        yield h
        h.assert_no_crash()


# -- bodies that break off, dawdle or fall short ----------------------------------------------------

@pytest.mark.error_log(harness.BODY_READ_FAILED)
@pytest.mark.parametrize("sent", ["headers only", "half the body", "all but one byte"])
def test_client_that_disconnects_mid_body_leaves_httpd_serving(httpd, sent):
    body = add_body(1, 2)
    part = {"headers only": 0, "half the body": len(body) // 2, "all but one byte": len(body) - 1}[sent]

    def break_off():
        with socket.create_connection(("127.0.0.1", httpd.port), timeout=10) as s:
            s.sendall(post_head(len(body)) + body[:part])
            time.sleep(0.05)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # RST

    threads = [threading.Thread(target=break_off) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert_answers_add(httpd)
    httpd.assert_no_crash()


@pytest.mark.error_log(harness.BODY_READ_FAILED)
def test_failed_body_read_is_logged_as_operators_search_for_it(httpd):
    """frecv's line with the reader's result and the body left before and after the read, then the reader's
    line with the call that failed and why."""
    body = add_body(1, 2)
    offset = httpd.error_log_size()
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=10) as s:
        s.sendall(post_head(len(body)) + body[:100])
        time.sleep(0.2)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # RST
    log = httpd.wait_for_log(r"ap_get_client_block_ex: ap_get_brigade failed", offset)
    lines = [line for line in log.splitlines() if "[vtl:warn]" in line]
    assert len(lines) == 2, log
    assert re.search(harness.FRECV_FAILED, lines[0]), lines[0]
    # the reader sets remaining only at the body's end, so both are the announced length here
    m = re.search(r"nRet = (-?\d+), remaining \(before\) = (\d+), remaining \(after\) = (\d+)$", lines[0])
    assert m.group(1) == "-1" and int(m.group(2)) == int(m.group(3)) == len(body)
    assert re.search(r"ap_get_client_block_ex: ap_get_brigade failed, result = \d+ \(.+\), client 127\.0\.0\.1, "
                     r"path /corvane/soap$", lines[1]), lines[1]


def test_slow_body_is_read_to_the_end(httpd):
    body = add_body(123, 456)
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=30) as s:
        s.sendall(post_head(len(body)))
        step = len(body) // 10 + 1
        for i in range(0, len(body), step):  # ten pieces over two seconds, each well inside the time-out
            s.sendall(body[i:i + step])
            time.sleep(0.2)
        status, answer = read_response(s)
    assert status == 200 and sum_of(answer) == 579


def test_content_length_beyond_a_complete_envelope(httpd):
    """The envelope closes before the announced length: gSOAP answers it at once; the connection, whose
    remaining body never comes, is closed once httpd gives up waiting for it."""
    body = add_body(5, 6)
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=TIMEOUT + 10) as s:
        s.sendall(post_head(len(body) + 500) + body)
        started = time.time()
        status, answer = read_response(s)
        assert time.time() - started < TIMEOUT
        assert status == 200 and sum_of(answer) == 11
        s.settimeout(TIMEOUT + 10)
        assert s.recv(65536) == b""  # closed: nothing more is read from that connection as a request
        assert time.time() - started < TIMEOUT + 5


@pytest.mark.error_log(harness.BODY_READ_FAILED)
def test_content_length_beyond_a_cut_envelope_fails_within_the_time_out(httpd):
    body = add_body(5, 6)
    cut = body[:len(body) // 2]
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=TIMEOUT + 10) as s:
        s.sendall(post_head(len(body)) + cut)
        started = time.time()
        try:
            status, _ = read_response(s)
        except ConnectionError:
            status = None  # closed without an answer: the body never came
        elapsed = time.time() - started
    assert status is None or status >= 400, "a body that never arrived was answered %s" % status
    assert elapsed < TIMEOUT + 5
    assert_answers_add(httpd)


# -- restarts and a killed child under load ---------------------------------------------------------

class AddLoad:
    """Clients posting adds on kept-alive connections, reconnecting when one breaks. Wrong answers are
    failures; a broken connection (a restart or a killed child may cut one) is only counted."""

    def __init__(self, port, clients=16):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.right = 0
        self.wrong = []
        self.broken = 0
        self.threads = [threading.Thread(target=self.client, args=(n,)) for n in range(clients)]

    def client(self, number):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        a = number * 1000
        while not self.stop.is_set():
            a += 1
            try:
                conn.request("POST", "/corvane/soap", add_body(a, 7), {"Content-Type": "text/xml"})
                r = conn.getresponse()
                body = r.read()
            except (OSError, http.client.HTTPException):
                conn.close()
                with self.lock:
                    self.broken += 1
                time.sleep(0.01)
                continue
            with self.lock:
                if r.status == 200 and sum_of(body) == a + 7:
                    self.right += 1
                else:
                    self.wrong.append((a, r.status, body[:200]))
        conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(60)

    def right_after(self, seconds):
        """Right answers during the next seconds."""
        before = self.right
        time.sleep(seconds)
        return self.right - before


def worker_children(h):
    """httpd's worker children (mod_cgid's daemon is a child of the parent too)."""
    out = []
    for pid in h.child_pids():
        try:
            with open("/proc/%d/status" % pid) as f:
                threads = int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))
        except (OSError, AttributeError):
            continue
        if threads > 1:
            out.append(pid)
    return out


def test_graceful_restart_under_load():
    with Httpd("faults-graceful", servers=2, threads=32) as h:
        with AddLoad(h.port) as load:
            assert load.right_after(1.0) > 0
            old = set(worker_children(h))
            h.graceful()
            deadline = time.time() + 20
            while time.time() < deadline and set(worker_children(h)) & old:
                time.sleep(0.2)
            assert not set(worker_children(h)) & old, "old children still serving"
            assert load.right_after(1.0) > 0
        assert load.wrong == [], load.wrong[:5]
        h.assert_no_crash()


def test_child_killed_under_load():
    with Httpd("faults-kill", servers=2, threads=32) as h:
        with AddLoad(h.port) as load:
            assert load.right_after(1.0) > 0
            victim = worker_children(h)[0]
            os.kill(victim, signal.SIGKILL)
            deadline = time.time() + 20
            # A killed child still shows its threads for a moment before it is gone, so wait for
            # the victim to leave the list as well as for its replacement.
            children = worker_children(h)
            while time.time() < deadline and (victim in children or len(children) < 2):
                time.sleep(0.2)
                children = worker_children(h)
            assert victim not in children and len(children) == 2, children
            assert load.right_after(1.5) > 0
        assert load.wrong == [], load.wrong[:5]
        # httpd does not report a child ended by SIGKILL; any other exit signal would be a crash.
        h.assert_no_crash()


# -- the WSDL generator hanging or gone -------------------------------------------------------------

GENERATOR = r'''#!/bin/sh
printf 'Status: 200 OK\r\nContent-Type: text/xml\r\n\r\n'
exec sleep 30
'''

GENERATOR_CONF = """
<IfModule !cgid_module>
    LoadModule cgid_module @MODULES_DIR@/mod_cgid.so
</IfModule>
ScriptAlias /wsdl/protocol "@HOME@/generator/generator"
<Directory "@HOME@/generator">
    Require local
</Directory>
"""


@pytest.fixture(scope="module")
def hanging():
    # 128 workers: the 30 waiting WSDL requests hold two each (theirs and the generator's), and the add.
    h = Httpd("faults-generator", servers=2, threads=64, default_fragments=False,
              fragments=[os.path.join(harness.SOURCE_DIR, "demo", "conf.d", "20-services.conf.in"),
                         GENERATOR_CONF],
              settings={"COR_HTTP_TIMEOUT_MS": "1500", "COR_HTTP_CONNECT_TIMEOUT_MS": "1000"},
              # At the stop, mod_cgid's threads may still wait on a hanging script: httpd kills those children.
              expected_log=[harness.CHILD_ASKED_AGAIN_AT_STOP, harness.CHILD_KILLED_AT_STOP])
    h.layout()
    os.makedirs(h.path("generator"))
    with open(h.path("generator", "generator"), "w") as f:
        f.write(GENERATOR)
    os.chmod(h.path("generator", "generator"), 0o755)
    with h:
        yield h
        h.assert_no_crash()


def test_hanging_generator_gives_502_within_the_time_out_while_soap_goes_on(hanging):
    results = []
    lock = threading.Lock()

    def fetch():
        started = time.time()
        conn = http.client.HTTPConnection("127.0.0.1", hanging.port, timeout=30)
        conn.request("GET", "/corvane/service/Calculator?wsdl")
        r = conn.getresponse()
        r.read()
        conn.close()
        with lock:
            results.append((r.status, time.time() - started))

    threads = [threading.Thread(target=fetch) for _ in range(30)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    started = time.time()
    assert_answers_add(hanging)  # the waiting fetches hold workers, not the SOAP route
    assert time.time() - started < 1.0
    for t in threads:
        t.join(30)
    assert len(results) == 30
    assert all(status == 502 for status, _ in results), results
    assert max(elapsed for _, elapsed in results) < 1.5 + 2.0, results


# cgid cannot run the generator whose mode the test takes away.
@pytest.mark.error_log(r"\[cgid:error\] .*AH01241: exec of '.*/generator' failed",
                       r"\[cgid:error\] .*End of script output before headers: generator")
def test_generator_gone_gives_502(hanging):
    os.chmod(hanging.path("generator", "generator"), 0o644)  # no longer a program httpd can run
    try:
        started = time.time()
        conn = http.client.HTTPConnection("127.0.0.1", hanging.port, timeout=30)
        conn.request("GET", "/corvane/service/Calculator?wsdl")
        r = conn.getresponse()
        page = r.read()
        conn.close()
        assert r.status == 502 and b"Failed to retrieve WSDL definition" in page
        assert time.time() - started < 1.5 + 2.0
    finally:
        os.chmod(hanging.path("generator", "generator"), 0o755)
