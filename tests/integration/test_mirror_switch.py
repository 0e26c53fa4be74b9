"""The mirror switch is one per server: with several children, toggles through different children
alternate, and every child mirrors while it is on, under each MPM.

Each test holds keep-alive connections that it has seen answered by different children (a HEAD on a
module path records a trace line with the child's pid), so it knows which child every request reaches.
"""
import http.client
import os
import re
import socket
import time

import pytest

from harness import Httpd

TOGGLED = "YOU HAVE JUST TOGGLED THE MIRROR TO ERROR LOG SETTING, THE NEW SETTINGS IS: "
TRACE_ON = {"COR_TRACE": "1"}
# The held connections stay open however slowly the test runs (under a sanitizer, say).
LONG_KEEPALIVE = "KeepAliveTimeout 120\n"
HEADER_LINE = re.compile(r"\[vtl:trace\] \[pid (\d+):tid \d+\] HEADER$", re.M)


class ChildConnection:
    """One keep-alive connection, and the pid of the child that serves it."""

    def __init__(self, httpd):
        self.httpd = httpd
        self.conn = http.client.HTTPConnection("127.0.0.1", httpd.port, timeout=10)
        self.pid = self.head()

    def head(self):
        """HEAD /corvane/log; returns the pid of the trace line it recorded."""
        offset = self.httpd.error_log_size()
        self.conn.request("HEAD", "/corvane/log")
        r = self.conn.getresponse()
        r.read()
        assert r.status == 200
        text = self.httpd.wait_for_log(HEADER_LINE, offset)
        return int(HEADER_LINE.findall(text)[-1])

    def toggle(self):
        self.conn.request("GET", "/corvane/toggle_mirrorerrorlog")
        r = self.conn.getresponse()
        body = r.read().decode()
        assert r.status == 200
        start = body.index(TOGGLED) + len(TOGGLED)
        return body[start]

    def close(self):
        self.conn.close()


def connections_to_distinct_children(httpd, wanted, hold=0, seconds=30):
    """Keep-alive connections, each served by another child (at least two). A child takes the next
    connection while it has a thread free, so up to `hold` further connections to a child already held
    stay open meanwhile (its threads less one: under mpm_event a child closes kept-alive connections
    once it holds more than its threads can serve); the others are closed at once. On a busy machine
    the children take their first connections in their own time, so they are asked until `seconds` pass."""
    kept = {}
    spare = {}
    deadline = time.time() + seconds
    try:
        while len(kept) < wanted and time.time() < deadline:
            c = ChildConnection(httpd)
            if c.pid not in kept:
                kept[c.pid] = c
            elif len(spare.setdefault(c.pid, [])) < hold:
                spare[c.pid].append(c)
            else:
                c.close()
                time.sleep(0.02)
    finally:
        for connections in spare.values():
            for c in connections:
                c.close()
    assert len(kept) >= 2, "every connection went to one child"
    return list(kept.values())


def mirrored_pids(httpd):
    path = httpd.path("CorvaneError.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [int(p) for p in HEADER_LINE.findall(f.read())]


@pytest.mark.parametrize("mpm,threads", [("event", 4), ("worker", 4), ("prefork", 1)])
def test_one_switch_for_every_child(mpm, threads):
    # The test holds a kept-alive connection on each of three children; a prefork child serves one
    # connection at a time, so a fourth child stays free for httpd's own (else prefork reports that it
    # reached MaxRequestWorkers whenever its parent looks while the three are held).
    servers = 4 if mpm == "prefork" else 3
    with Httpd("mirror-switch-" + mpm, mpm=mpm, servers=servers, threads=threads, settings=TRACE_ON,
               fragments=[LONG_KEEPALIVE]) as httpd:
        children = connections_to_distinct_children(httpd, wanted=3, hold=threads - 1)
        try:
            # Round the children twice: each toggle flips what the one before it (in another child) set.
            answers = [children[i % len(children)].toggle() for i in range(2 * len(children))]
            assert answers == ["1", "0"] * len(children)

            assert children[0].toggle() == "1"
            for c in children:
                assert c.head() == c.pid
            assert sorted(set(mirrored_pids(httpd))) == sorted(c.pid for c in children)

            assert children[-1].toggle() == "0"
            before = mirrored_pids(httpd)
            for c in children:
                c.head()
            assert mirrored_pids(httpd) == before  # off in every child again
        finally:
            for c in children:
                c.close()
        httpd.assert_no_crash()


def connection_to_a_child_not_in(httpd, old, seconds=30):
    """A connection served by a child that was not among old (httpd's parent may take its time to
    restart, and the old children go on serving meanwhile)."""
    deadline = time.time() + seconds
    while True:
        c = ChildConnection(httpd)
        if c.pid not in old:
            return c
        c.close()
        assert time.time() < deadline, "no new child answered"
        time.sleep(0.1)


def wait_until_stopped(httpd, pids, seconds=30):
    """Until the stopped server's children are gone and nothing listens on its port."""
    deadline = time.time() + seconds
    while True:
        alive = [p for p in pids if os.path.exists("/proc/%d" % p)]
        with socket.socket() as s:
            listening = s.connect_ex(("127.0.0.1", httpd.port)) == 0
        if not alive and not listening:
            return
        assert time.time() < deadline, "the stopped server still runs (children %s)" % alive
        time.sleep(0.05)


def test_the_setting_outlives_a_graceful_restart_not_the_server():
    with Httpd("mirror-switch-restart", servers=2, threads=4, settings=TRACE_ON, fragments=[LONG_KEEPALIVE]) as httpd:
        c = ChildConnection(httpd)
        assert c.toggle() == "1"
        c.close()
        old = set(httpd.child_pids())
        httpd.graceful()  # new children, module and core library loaded again
        c = connection_to_a_child_not_in(httpd, old)
        assert c.pid in mirrored_pids(httpd)  # still on
        assert c.toggle() == "0"
        assert c.toggle() == "1"
        c.close()
        children = httpd.child_pids()
        httpd.stop()
        wait_until_stopped(httpd, children)  # so that only the new server can answer
        # A new server starts with the switch off, whatever the last one left.
        httpd.start()
        c = ChildConnection(httpd)
        assert c.toggle() == "1"
        c.close()
