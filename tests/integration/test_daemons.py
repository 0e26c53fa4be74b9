"""Daemons started through the spawn URL of a real httpd with two children: one daemon per argument text
across the children (a second start while it runs starts nothing and is logged), and none outlives the
child that started it, even when that child is killed outright. Only this httpd's own children and
daemons are signalled."""
import concurrent.futures
import glob
import os
import re
import signal
import threading
import time

import pytest
import requests

from harness import Httpd, sized_for
from test_lifecycle import gone, serving_children, status_field, wait_until

ALREADY = "the daemon for this argument runs already"
# Lines this test causes on purpose: the refused second starts, and httpd's note of the children it kills.
REFUSED_START = r"\[vtl:warn\] .*vcCorSvrProcess::CreateCorSvrDaemon: " + ALREADY
CHILD_KILLED = r"AH00052: child pid \d+ exit signal Killed \(9\)"


def running_daemons(httpd):
    """pid -> argument of the daemons of this installation that still run."""
    found = {}
    for path in glob.glob(httpd.path("run", "daemon-*.arg")):
        pid = int(re.search(r"daemon-(\d+)\.arg$", path).group(1))
        if not gone(pid):
            with open(path, "rb") as f:
                found[pid] = f.read().decode()
    return found


def spawn(httpd, argument):
    r = requests.get(httpd.url("/corvane/spawndaemon?abcd" + argument), headers={"Connection": "close"},
                     timeout=10)
    assert r.status_code == 200 and r.content == b""


@pytest.mark.error_log(REFUSED_START, CHILD_KILLED)
def test_one_daemon_per_argument_and_none_outlives_a_killed_child():
    # Thirteen requests for five texts, at the same time, spread over both children.
    arguments = ["a", "b", "c", "d", "e", "a", "b", "c", "a", "b", "a", "d", "e"]
    with Httpd("daemons", default_fragments=False, mpm="event", **sized_for(len(arguments))) as httpd:
        children = set(serving_children(httpd, 2))
        offset = httpd.error_log_size()
        with concurrent.futures.ThreadPoolExecutor(len(arguments)) as pool:
            list(pool.map(lambda a: spawn(httpd, a), arguments))
        assert wait_until(lambda: len(running_daemons(httpd)) == 5)
        time.sleep(0.5)  # a late start would show up here
        daemons = running_daemons(httpd)
        assert sorted(daemons.values()) == ["a", "b", "c", "d", "e"]
        assert wait_until(lambda: httpd.error_log_since(offset).count(ALREADY) == 8), httpd.error_log_since(offset)

        parents = {pid: int(status_field(pid, "PPid")) for pid in daemons}
        assert set(parents.values()) <= children, (parents, children)
        for child in set(parents.values()):
            os.kill(child, signal.SIGKILL)
        try:
            for pid in daemons:
                assert wait_until(lambda: gone(pid)), "daemon %d outlived its killed child %d" % (pid, parents[pid])
        finally:
            for pid in running_daemons(httpd):  # this installation's own, left behind by a failure
                os.kill(pid, signal.SIGKILL)
        assert running_daemons(httpd) == {}

        # httpd starts a new child (as many as its spare-thread setting wants); the texts are free again,
        # so each starts anew, once.
        assert wait_until(lambda: set(httpd.child_pids()) - children, seconds=30)
        assert wait_until(lambda: httpd.get("/corvane/log").status_code == 200, seconds=30)
        for argument in ["a", "a", "b"]:
            spawn(httpd, argument)
        assert wait_until(lambda: sorted(running_daemons(httpd).values()) == ["a", "b"])
        assert httpd.process.poll() is None


def test_distinct_texts_at_once_each_start_exactly_once():
    """Two hundred starts of different texts at the same moment over four children, while each start
    also sweeps the run folder: every text gets its daemon, none is told it runs already."""
    texts = ["many%03d" % i for i in range(200)]
    with Httpd("daemons-at-once", default_fragments=False, mpm="event", **sized_for(len(texts), servers=4)) as httpd:
        serving_children(httpd, 4)
        offset = httpd.error_log_size()
        barrier = threading.Barrier(len(texts))

        def start(text):
            barrier.wait(timeout=30)
            spawn(httpd, text)

        try:
            with concurrent.futures.ThreadPoolExecutor(len(texts)) as pool:
                list(pool.map(start, texts))
            assert wait_until(lambda: len(running_daemons(httpd)) >= len(texts), seconds=30), \
                (len(running_daemons(httpd)), httpd.error_log_since(offset).count(ALREADY))
            time.sleep(0.5)  # a second start of a text would show up here
            assert sorted(running_daemons(httpd).values()) == texts
            assert ALREADY not in httpd.error_log_since(offset)
        finally:
            for pid in running_daemons(httpd):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.error_log(CHILD_KILLED)
def test_the_run_folder_keeps_only_what_live_processes_hold():
    """Each text spawned once leaves its lock and its record only while its daemon runs: a graceful
    restart ends them and their files; a daemon or a child killed outright leaves its files until the
    next start sweeps them away."""
    with Httpd("daemon-files", default_fragments=False, mpm="event", servers=2, threads=8) as httpd:
        def files(pattern):
            return sorted(os.path.basename(p) for p in glob.glob(httpd.path("run", pattern)))

        texts = ["t%d" % i for i in range(40)]
        for text in texts:
            spawn(httpd, text)
        assert wait_until(lambda: len(running_daemons(httpd)) == len(texts))
        assert len(files("daemon-*.lock")) == len(texts) and len(files("daemon-*.arg")) == len(texts)

        httpd.graceful()
        assert wait_until(lambda: running_daemons(httpd) == {}, seconds=30)
        assert wait_until(lambda: files("daemon-*") == [], seconds=10), files("daemon-*")

        spawn(httpd, "killed")
        assert wait_until(lambda: len(running_daemons(httpd)) == 1)
        for pid in running_daemons(httpd):
            os.kill(pid, signal.SIGKILL)
            assert wait_until(lambda: gone(pid))
        assert len(files("daemon-*")) == 2  # what a killed daemon leaves
        # A child takes its client lock with its first request.
        for _ in range(8):
            httpd.get("/corvane/log", headers={"Connection": "close"})
        locked = [pid for pid in httpd.child_pids() if "CorvaneClient-%d.lock" % pid in files("CorvaneClient-*.lock")]
        assert locked, files("CorvaneClient-*.lock")
        child = locked[0]
        client_lock = "CorvaneClient-%d.lock" % child
        os.kill(child, signal.SIGKILL)
        assert wait_until(lambda: gone(child))
        # The next child to start sweeps the killed child's lock, the next start the killed daemon's files.
        assert wait_until(lambda: client_lock not in files("CorvaneClient-*.lock"), seconds=30), \
            files("CorvaneClient-*.lock")
        assert wait_until(lambda: httpd.get("/corvane/log").status_code == 200, seconds=30)
        spawn(httpd, "next")
        assert wait_until(lambda: sorted(running_daemons(httpd).values()) == ["next"])
        assert len(files("daemon-*.lock")) == 1 and len(files("daemon-*.arg")) == 1
        assert all(not gone(int(re.search(r"(\d+)", name).group(1))) for name in files("CorvaneClient-*.lock"))
