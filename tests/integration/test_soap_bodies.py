"""Request bodies through the module's body reader: sizes around gSOAP's buffer, chunked and with a
Content-Length, bodies that end early or never arrive, and the memory a child needs for a large echo."""
import os
import random
import re
import socket
import time
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import BUILD_DIR, Httpd

TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
GSOAP_BUFFER = 65536
HEAD = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s">'
        '<SOAP-ENV:Body><tns:echo><text>' % (ENV, TNS)).encode()
TAIL = b"</text></tns:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>"


def echo_body(size, seed=1):
    """An echo request of exactly size bytes, and the text it carries."""
    rng = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-_"
    room = size - len(HEAD) - len(TAIL)
    assert room >= 0
    text = bytes(rng.choice(alphabet) for _ in range(room)) if room < 100000 else \
        (bytes(rng.choice(alphabet) for _ in range(4096)) * (room // 4096 + 1))[:room]
    # One escaped character, so that the text is parsed and written as XML, not copied.
    if room >= 5:
        text = b"&amp;" + text[5:]
    body = HEAD + text + TAIL
    assert len(body) == size
    return body, text.replace(b"&amp;", b"&", 1).decode()


def echoed_text(response):
    assert response.status_code == 200, response.text[:2000]
    assert int(response.headers["Content-Length"]) == len(response.content)
    return ET.fromstring(response.content).find(".//text").text or ""


def pieces(data, size):
    for at in range(0, len(data), size):
        yield data[at:at + size]


@pytest.fixture(scope="module")
def httpd():
    with Httpd("soap-bodies", timeout=3) as h:
        yield h
        h.assert_no_crash()


# The largest: the shipped LimitRequestBody (10 MiB) exactly.
@pytest.mark.parametrize("size", [len(HEAD) + len(TAIL), GSOAP_BUFFER, GSOAP_BUFFER + 1, 64 * 1024 + 4096,
                                  10 * 1024 * 1024])
@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_echo_sizes(httpd, size, chunked):
    body, text = echo_body(size)
    data = pieces(body, 8000) if chunked else body
    r = httpd.post("/corvane/soap", data=data, headers={"Content-Type": "text/xml"}, timeout=120)
    if chunked:
        assert r.request.headers.get("Transfer-Encoding") == "chunked"
    assert echoed_text(r) == text


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_one_byte_body_reaches_the_service(httpd, chunked):
    r = httpd.post("/corvane/soap", data=pieces(b"<", 1) if chunked else b"<", headers={"Content-Type": "text/xml"})
    assert r.status_code == 500
    assert ET.fromstring(r.content).find(".//{%s}Fault" % ENV) is not None


def test_zero_byte_chunked_body_reaches_the_service(httpd):
    # A chunked body is announced even when it carries nothing: the service sees an empty body.
    r = httpd.raw(b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    assert r.startswith(b"HTTP/1.1 500 "), r[:200]
    assert b"Fault" in r


def send_partial(httpd, announced, sent, close):
    """Announces a body of announced bytes, sends sent bytes of it, then closes or waits for the answer."""
    body, _ = echo_body(announced)
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=15) as s:
        s.sendall(b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                  b"Content-Length: %d\r\n\r\n" % announced + body[:sent])
        if close:
            s.shutdown(socket.SHUT_WR)
        start = time.time()
        answer = harness.read_until_closed(s)
        return answer, time.time() - start


@pytest.mark.error_log(harness.BODY_READ_FAILED)
def test_client_that_disconnects_in_the_body(httpd):
    offset = httpd.error_log_size()
    answer, _ = send_partial(httpd, 200000, 100000, close=True)
    # One event: frecv's line, then the reader's with httpd's text for the status, the client's address and
    # the path.
    log = httpd.wait_for_log(r"ap_get_client_block_ex: ap_get_brigade failed, result = 70008 \(Partial results "
                             r"are valid but processing is incomplete\), client 127\.0\.0\.1, path /corvane/soap",
                             offset)
    time.sleep(0.3)
    warnings = re.findall(r".*\[vtl:warn\].*", httpd.error_log_since(offset))
    assert len(warnings) == 2, httpd.error_log_since(offset)
    assert re.search(harness.FRECV_FAILED, warnings[0]) and "remaining (before) = 200000" in warnings[0]
    # gSOAP sees the body end: whatever it answers goes to a closed connection, or says it failed.
    assert answer == b"" or answer.startswith(b"HTTP/1.1 500 ")


@pytest.mark.error_log(harness.BODY_READ_FAILED)
def test_content_length_larger_than_what_is_sent(httpd):
    """The client keeps the connection open and sends no more: httpd's Timeout (3 s here) ends the body."""
    offset = httpd.error_log_size()
    answer, waited = send_partial(httpd, 5000, 1000, close=False)
    assert 2 <= waited < 12
    assert answer == b"" or answer.startswith(b"HTTP/1.1 500 ")
    httpd.wait_for_log(r"ap_get_client_block_ex: ap_get_brigade failed, result = 70007 \(The timeout specified has "
                       r"expired\), client 127\.0\.0\.1, path /corvane/soap", offset)


def test_server_still_serves_after_bad_bodies(httpd):
    r = httpd.post("/corvane/soap", data=echo_body(300)[0])
    assert r.status_code == 200


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


# The one child is busy with a 10 MiB echo for more than a second, and prefork would like a spare one.
@pytest.mark.error_log(harness.PREFORK_CHILD_BUSY)
def test_peak_memory_of_a_large_echo():
    """One prefork child: its peak memory after a 1 KiB echo, after a 10 MiB one, and after three more
    (chunked and not); the figures go to the output and to BUILD/soap-memory.txt."""
    with Httpd("soap-memory", mpm="prefork", servers=1, threads=1) as h:
        small, _ = echo_body(1024)
        large, large_text = echo_body(10 * 1024 * 1024)
        assert h.post("/corvane/soap", data=small).status_code == 200
        children = h.child_pids()
        assert len(children) == 1, children
        child = children[0]
        after_small = vm_hwm_kib(child)
        peaks = []
        for chunked in (False, True, False, True):
            data = pieces(large, 65536) if chunked else large
            assert echoed_text(h.post("/corvane/soap", data=data, timeout=120)) == large_text
            peaks.append(vm_hwm_kib(child))
        assert h.child_pids() == [child]
        h.assert_no_crash()

    figures = ("httpd child VmHWM: after a 1 KiB echo %d KiB; after 10 MiB echoes %s KiB" %
               (after_small, ", ".join(str(p) for p in peaks)))
    print(figures)
    with open(os.path.join(BUILD_DIR, "soap-memory.txt"), "w") as f:
        f.write(figures + "\n")
    # gSOAP keeps the parsed text and its copies (a few times the body); the module holds at most one
    # brigade of the body at a time, so the peak stays put once the allocator has settled.
    assert peaks[0] - after_small < 10 * 10 * 1024
    assert peaks[3] - peaks[1] < 1024
