"""Child start-up and shutdown through a real httpd (without the demo sections, so that every child of
httpd is a serving child): each child's client mutex, the processor limit from
the settings, and the daemons a child started stopped when it ends; under mpm_event with two children
and under mpm_prefork."""
import fcntl
import glob
import os
import pwd
import re
import signal
import time

import pytest
import requests

import harness
from harness import Httpd


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return None


def cpu_count(cpu_list):
    count = 0
    for part in cpu_list.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def gone(pid):
    """True once the process has ended (a zombie that nobody reaps has ended too)."""
    try:
        return status_field(pid, "State").startswith("Z")
    except (FileNotFoundError, ProcessLookupError):
        return True


def wait_until(test, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if test():
            return True
        time.sleep(0.05)
    return test()


def serving_children(httpd, count):
    """The children once count of them run and have each answered a request (start-up done)."""
    assert wait_until(lambda: len(httpd.child_pids()) == count), httpd.child_pids()
    for _ in range(4 * count):
        httpd.get("/corvane/log", headers={"Connection": "close"})
    return httpd.child_pids()


def mutex_files(httpd, pid):
    """The lock files of the child's client mutex: named after its process id in the run folder."""
    return [p for p in glob.glob(httpd.path("run", "*")) if re.search(r"(?<!\d)%d(?!\d)" % pid, os.path.basename(p))
            and not p.endswith(".arg")]


def can_take(path):
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return True  # given up: the file went with the lock
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_each_child_holds_its_own_client_mutex_until_a_graceful_stop(mpm):
    with Httpd("lifecycle-mutex-" + mpm, default_fragments=False, mpm=mpm, servers=2, threads=4) as httpd:
        children = serving_children(httpd, 2)
        held = {}
        for pid in children:
            files = mutex_files(httpd, pid)
            assert len(files) == 1, (pid, os.listdir(httpd.path("run")))
            assert not can_take(files[0]), "child %d does not hold its mutex" % pid
            held[pid] = files[0]
        assert len(set(held.values())) == 2
        httpd.graceful_stop()
        for pid, path in held.items():
            assert wait_until(lambda: gone(pid))
            assert can_take(path), "mutex of child %d still held after it ended" % pid
        httpd.assert_no_crash()


@pytest.fixture(scope="module")
def cpu_httpd():
    with Httpd("lifecycle-cpus", default_fragments=False, servers=2, threads=4) as h:
        yield h
        h.assert_no_crash()


def restart_with(httpd, value):
    """Sets COR_MAXCPUS (None: absent) and restarts the children gracefully; returns the new ones."""
    settings = httpd.path("ventrel.settings")
    with open(settings, encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("COR_MAXCPUS=")]
    if value is not None:
        lines.append("COR_MAXCPUS=" + value)
    with open(settings, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    old = set(httpd.child_pids())
    httpd.graceful()
    # After a graceful restart the MPM may run one child or two, as its spare-thread rule says.
    assert wait_until(lambda: httpd.child_pids() and not (set(httpd.child_pids()) & old), 20)
    for _ in range(8):
        httpd.get("/corvane/log", headers={"Connection": "close"})
    return httpd.child_pids()


# A value that is not a number of CPUs above 0 is reported when httpd reads its configuration again.
UNUSABLE = pytest.mark.error_log(harness.UNUSABLE_SETTING)


@pytest.mark.parametrize("value,cpus", [
    ("2", 2), ("", None), (None, None), pytest.param("0", None, marks=UNUSABLE),
    pytest.param("-1", None, marks=UNUSABLE), ("999", None), pytest.param("abc", None, marks=UNUSABLE), ("1", 1),
])
def test_processor_limit_from_the_settings(cpu_httpd, value, cpus):
    parent = status_field(cpu_httpd.process.pid, "Cpus_allowed_list")
    if cpus is not None and cpu_count(parent) < 2:
        pytest.skip("needs two CPUs")
    for pid in restart_with(cpu_httpd, value):
        allowed = status_field(pid, "Cpus_allowed_list")
        if cpus is None:
            assert allowed == parent, "COR_MAXCPUS=%r changed the affinity of child %d" % (value, pid)
        else:
            assert cpu_count(allowed) == cpus, allowed
    cpu_httpd.assert_no_crash()


def daemon_pids(httpd):
    return {int(re.search(r"daemon-(\d+)\.arg$", p).group(1)) for p in glob.glob(httpd.path("run", "daemon-*.arg"))}


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_daemons_a_child_started_stop_when_it_ends(mpm):
    with Httpd("lifecycle-daemons-" + mpm, default_fragments=False, mpm=mpm, servers=2, threads=4) as httpd:
        serving_children(httpd, 2)
        for i in range(4):
            r = httpd.get("/corvane/spawndaemon?abcdrun%d" % i, headers={"Connection": "close"})
            assert r.status_code == 200
        assert wait_until(lambda: len(daemon_pids(httpd)) == 4)
        daemons = daemon_pids(httpd)
        assert all(not gone(pid) for pid in daemons)
        httpd.graceful_stop()
        for pid in daemons:
            assert wait_until(lambda: gone(pid)), "daemon %d outlived its child" % pid
        httpd.assert_no_crash()


def test_daemons_stop_with_a_recycled_child_while_httpd_runs_on():
    # A prefork child ends after a few connections while httpd signals nobody else (at a stop,
    # prefork signals its whole process group, the daemons included). An event child that reaches
    # its limit drops its idle connections at once, so it is covered by the stop above instead.
    with Httpd("lifecycle-recycle", fragments=["MaxConnectionsPerChild 3"], default_fragments=False,
               mpm="prefork", servers=1) as httpd:
        for i in range(2):
            before = daemon_pids(httpd)
            with requests.Session() as session:  # one connection, kept until the daemon has started
                r = session.get(httpd.url("/corvane/spawndaemon?abcdrecycled%d" % i), timeout=10)
                assert r.status_code == 200
                assert wait_until(lambda: daemon_pids(httpd) - before)
                (daemon,) = daemon_pids(httpd) - before
                child = int(status_field(daemon, "PPid"))
                assert child in httpd.child_pids()
            for _ in range(10):  # new connections until that child has served its last
                if gone(child):
                    break
                httpd.get("/corvane/log", headers={"Connection": "close"})
                time.sleep(0.1)
            assert wait_until(lambda: gone(child))
            assert wait_until(lambda: gone(daemon)), "daemon %d outlived its child %d" % (daemon, child)
        assert httpd.process.poll() is None
        httpd.assert_no_crash()


RUN_FOLDER_NOT_WRITABLE = (r"\[vtl:warn\] .*gsoap_prepare_run_folder: the children \(httpd's User (\S+)\) cannot "
                           r"write in the folder (\S+) \(Permission denied\): make it and give it to that user, "
                           r"for example chown \1 \2")


RUN_FOLDER_LINK = (r"\[vtl:warn\] .*gsoap_prepare_run_folder: the run folder (\S+) is a symbolic link, which is "
                   r"not followed \(its target would be handed to httpd's User (\S+)\): replace the link with a folder "
                   r"of that user, for example rm \1 && mkdir \1 && chown \2 \1")
RUN_FOLDER_FILE = (r"\[vtl:warn\] .*gsoap_prepare_run_folder: the run folder (\S+) is a file, not a folder: move the "
                   r"file away and make the folder for httpd's User (\S+), for example mkdir \1 && chown \2 \1")
# A child's client lock where httpd's User may not write.
LOCK_FILE_NOT_WRITABLE = (r"\[vtl:error\] .*vtl::AutoMutex: cannot create the lock file (\S+)/CorvaneClient-\d+\.lock: "
                          r"Permission denied: this process runs as (\S+), who may not write in \1; give that folder "
                          r"to \2, for example chown \2 \1")
LOCK_FILE_NOT_OPENED = r"\[vtl:error\] .*vtl::AutoMutex: cannot open the lock file"


@pytest.mark.skipif(os.geteuid() != 0, reason="httpd's parent hands the folder to its User only when it runs as root")
@pytest.mark.parametrize("run_folder", ["missing", "root's", "a link", "a file"])
def test_run_folder_in_an_installation_that_root_owns(run_folder):
    """A packaged installation belongs to root, and the children run as httpd's User: the parent makes
    the missing run folder for that User; one it cannot give to that User is named at start with what
    is wrong and what to do, and so is a child's lock file that cannot be made there."""
    start_line = {"missing": None, "root's": RUN_FOLDER_NOT_WRITABLE, "a link": RUN_FOLDER_LINK,
                  "a file": RUN_FOLDER_FILE}[run_folder]
    child_line = {"root's": LOCK_FILE_NOT_WRITABLE, "a link": LOCK_FILE_NOT_WRITABLE,
                  "a file": LOCK_FILE_NOT_OPENED}.get(run_folder)
    httpd = Httpd("lifecycle-run-folder", default_fragments=False, servers=1, threads=4,
                  expected_log=[line for line in (start_line, child_line) if line])
    httpd.layout()
    run = httpd.path("run")
    os.rmdir(run)
    for path in (httpd.home, httpd.path("ventrel.settings")):
        os.chown(path, 0, 0)
    if run_folder == "root's":
        os.mkdir(run, 0o755)
    elif run_folder == "a link":
        target = httpd.path("run-target")
        if not os.path.isdir(target):
            os.mkdir(target, 0o755)
        os.symlink(target, run)
    elif run_folder == "a file":
        with open(run, "w", encoding="ascii"):
            pass
    with httpd:
        user = os.stat(httpd.path("apache", "logs")).st_uid  # what the layout gave httpd's User
        assert user != 0
        if run_folder == "missing":
            assert os.stat(run).st_uid == user and os.stat(run).st_mode & 0o777 == 0o755
            (child,) = serving_children(httpd, 1)
            assert wait_until(lambda: mutex_files(httpd, child)), os.listdir(run)
        else:
            assert os.stat(run).st_uid == 0
            text = httpd.wait_for_log(start_line)
            assert "folder %s " % run in re.search(start_line, text).group(0)
            httpd.get("/corvane/log", headers={"Connection": "close"})  # the child takes its lock at start
            text = httpd.wait_for_log(child_line)
            assert "No such file or directory" not in text and "Not a directory)" not in text, text
            if child_line == LOCK_FILE_NOT_WRITABLE:
                assert re.search(child_line, text).group(2) == pwd.getpwuid(user).pw_name
