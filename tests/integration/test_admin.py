"""The mirror error log and daemon spawn URLs through a real httpd (one child, so the process-wide mirror
switch is the same on every request), and the shipped rule that only the local host may use them."""
import glob
import os
import time
import urllib.parse

import pytest
import requests

import harness
from harness import Httpd

# Requests that carry X-Forwarded-For come, as httpd sees them, from that address.
REMOTE_CLIENTS = """
LoadModule remoteip_module @MODULES_DIR@/mod_remoteip.so
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
"""

TOGGLED = "YOU HAVE JUST TOGGLED THE MIRROR TO ERROR LOG SETTING, THE NEW SETTINGS IS: "
ADMIN_PATHS = ["/corvane/toggle_mirrorerrorlog", "/corvane/delete_mirrorerrorlog", "/corvane/view_mirrorerrorlog",
               "/corvane/spawndaemon?abcdX"]


@pytest.fixture(scope="module")
def httpd():
    with Httpd("admin", fragments=[REMOTE_CLIENTS], servers=1) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture
def log_path(httpd):
    path = httpd.path("CorvaneError.txt")
    if os.path.exists(path):
        os.unlink(path)
    yield path
    if os.path.exists(path):
        os.unlink(path)


def message_of(text):
    start = text.index("<p>Message: ") + len("<p>Message: ")
    return text[start:text.index("</p>", start)]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o666)


# -- mirror log ------------------------------------------------------------------------------------

def test_toggle_twice_restores_the_setting(httpd):
    with requests.Session() as s:
        first = message_of(s.get(httpd.url("/corvane/toggle_mirrorerrorlog"), timeout=10).text)
        second = message_of(s.get(httpd.url("/Corvane/Toggle_MirrorErrorLog"), timeout=10).text)
    assert first.startswith(TOGGLED) and second.startswith(TOGGLED)
    assert {first[len(TOGGLED):], second[len(TOGGLED):]} == {"0", "1"}


def test_view_of_a_missing_log(httpd, log_path):
    r = httpd.get("/corvane/view_mirrorerrorlog")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html"
    assert message_of(r.text) == "Unable to open " + log_path


@pytest.mark.parametrize("size", [0, 1, 1023, 1024, 5000, 50 * 1024 * 1024])
def test_view_sends_exactly_the_files_bytes(httpd, log_path, size):
    data = (bytes(range(256)) * (size // 256 + 1))[:size]
    write(log_path, data)
    r = httpd.get("/corvane/view_mirrorerrorlog", timeout=120)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/plain"
    assert r.content == data


def test_delete_of_an_absent_log_is_an_empty_answer(httpd, log_path):
    r = httpd.get("/corvane/delete_mirrorerrorlog")
    assert r.status_code == 200
    assert r.content == b""


def test_delete_of_a_present_log(httpd, log_path):
    write(log_path, b"old reports\n")
    r = httpd.get("/CORVANE/DELETE_MIRRORERRORLOG")
    assert r.status_code == 200
    assert message_of(r.text) == "LOG FILE HAS BEEN REMOVED"
    assert not os.path.exists(log_path)


def test_delete_of_a_log_that_cannot_be_removed(httpd, log_path):
    write(log_path, b"kept\n")
    mode = os.stat(httpd.home).st_mode
    os.chmod(httpd.home, 0o555)  # the child (never root) may read the log but not unlink it
    try:
        r = httpd.get("/corvane/delete_mirrorerrorlog")
    finally:
        os.chmod(httpd.home, mode)
    assert message_of(r.text) == "ERROR REMOVING LOG FILE.  PLEASE TRY AGAIN."
    assert os.path.exists(log_path)


# -- daemon spawn ----------------------------------------------------------------------------------

class RawResponse:
    def __init__(self, raw):
        head, _, self.content = raw.partition(b"\r\n\r\n")
        self.status_code = int(head.split(b" ", 2)[1])


def raw_get(httpd, target, headers=""):
    """The target sent exactly as given (an HTTP client library would re-quote broken escapes)."""
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n\r\n" % (target, httpd.port, headers)
    return RawResponse(httpd.raw(request.encode("latin-1")))


def arg_files(httpd):
    return set(glob.glob(httpd.path("run", "daemon-*.arg")))


def spawn(httpd, query, seconds=5):
    """Asks for a daemon; returns the response and the argument the new daemon recorded (None: none)."""
    before = arg_files(httpd)
    r = raw_get(httpd, "/corvane/spawndaemon?" + query)
    deadline = time.time() + seconds
    while time.time() < deadline:
        new = arg_files(httpd) - before
        if new:
            time.sleep(0.1)  # let the daemon finish its one write
            with open(new.pop(), "rb") as f:
                return r, f.read()
        time.sleep(0.05)
    return r, None


@pytest.mark.parametrize("query,argument", [
    ("abcd%41", b"A"),
    ("name=x%20y", b"=x y"),
    ("abcde", b"e"),
    ("abcd%4", b"%4"),
    ("abcd%zz%", b"%zz%"),
    ("abcd%%41", b"%A"),
    ("abcd%00x", b"%00x"),  # a zero byte cannot travel in an argument: the escape stays
    # Decoded bytes become 16-bit units one for one; the daemon library hands them on as UTF-8.
    ("abcd%e9t%C3%A9", "\xe9t\xc3\xa9".encode("utf-8")),
    ("abcdx" + "%41" * 2600, b"x" + b"A" * 2600),
])
def test_spawn_passes_the_decoded_rest_of_the_query(httpd, query, argument):
    r, recorded = spawn(httpd, query)
    assert r.status_code == 200
    assert r.content == b""
    assert recorded == argument


def test_spawn_argument_is_never_run_by_a_shell(httpd):
    marker = httpd.path("ran-by-a-shell")  # where the child's user could write
    hostile = "; touch %s | touch %s && $(touch %s) `touch %s` 'q' \"d\" > %s" % ((marker,) * 5)
    r, recorded = spawn(httpd, "abcd" + urllib.parse.quote(hostile, safe=""))
    assert r.status_code == 200 and r.content == b""
    assert recorded == hostile.encode()
    time.sleep(0.3)
    assert not os.path.exists(marker)


@pytest.mark.parametrize("query", ["", "abcd", "abc"])
def test_spawn_without_a_usable_query_is_declined(httpd, query):
    target = "/corvane/spawndaemon" + ("?" + query if query else "")
    before = arg_files(httpd)
    r = httpd.get(target)
    assert r.status_code == 404  # left to httpd, which has no such file
    time.sleep(0.3)
    assert arg_files(httpd) == before


def set_mirror(session, httpd, on):
    for _ in range(2):
        message = message_of(session.get(httpd.url("/corvane/toggle_mirrorerrorlog"), timeout=10).text)
        if message == TOGGLED + ("1" if on else "0"):
            return
    raise AssertionError("the mirror switch did not follow: " + message)


@pytest.mark.error_log(r"\[vtl:error\] .*\] vcCorSvrProcess::CreateCorSvrDaemon: cannot start .*/no-such-daemon: "
                       r"No such file or directory \| Apache2GSoapModule::SpawnDaemonRequest: Ventrel exception caught")
def test_spawn_whose_program_cannot_start_is_reported_once(httpd, log_path):
    settings = httpd.path("ventrel.settings")
    with open(settings, encoding="utf-8") as f:
        saved = f.read()
    lines = [l for l in saved.splitlines() if not l.startswith("COR_DAEMON_PROGRAM=")]
    lines.append("COR_DAEMON_PROGRAM=" + httpd.path("no-such-daemon"))
    offset = httpd.error_log_size()
    with requests.Session() as s:  # one connection: the same child, so the same mirror switch
        set_mirror(s, httpd, True)
        try:
            with open(settings, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            before = arg_files(httpd)
            r = s.get(httpd.url("/corvane/spawndaemon?abcdnothing"), timeout=10)
            mirrored = s.get(httpd.url("/corvane/view_mirrorerrorlog"), timeout=10)
        finally:
            with open(settings, "w", encoding="utf-8") as f:
                f.write(saved)
            set_mirror(s, httpd, False)
    assert r.status_code == 200
    assert r.content == b""
    time.sleep(0.3)
    assert arg_files(httpd) == before
    text = httpd.wait_for_log(r"Apache2GSoapModule::SpawnDaemonRequest", offset)
    assert text.count("Apache2GSoapModule::SpawnDaemonRequest: Ventrel exception caught") == 1
    # While the switch was on, the report went to the mirror log too, which the view route shows.
    assert mirrored.headers["Content-Type"] == "text/plain"
    assert "Apache2GSoapModule::SpawnDaemonRequest" in mirrored.text


# -- access ----------------------------------------------------------------------------------------

@pytest.mark.error_log(harness.CLIENT_DENIED)
@pytest.mark.parametrize("path", ADMIN_PATHS + [p.upper() for p in ADMIN_PATHS])
def test_administrative_urls_are_for_the_local_host_only(httpd, path, log_path):
    before = arg_files(httpd)
    r = httpd.get(path, headers={"X-Forwarded-For": "192.0.2.7"})
    assert r.status_code == 403
    assert "MIRROR" not in r.text
    time.sleep(0.2)
    assert arg_files(httpd) == before


DENIED = pytest.mark.error_log(harness.CLIENT_DENIED)


@pytest.mark.parametrize("target,status", [
    # httpd normalises these before the module sees them, and the rule sees the same normalised path.
    pytest.param("/corvane/%74oggle_mirrorerrorlog", 403, marks=DENIED),
    pytest.param("/corvane//toggle_mirrorerrorlog", 403, marks=DENIED),
    pytest.param("/corvane/./toggle_mirrorerrorlog", 403, marks=DENIED),
    pytest.param("/x/../corvane/toggle_mirrorerrorlog", 403, marks=DENIED),
    pytest.param("/corvane/toggle_mirrorerrorlog?x", 403, marks=DENIED),
    ("/corvane/Toggle_MirrorErrorLog%3f", 404),  # another path, which the module declines
])
def test_spellings_of_an_administrative_path_do_not_get_past_the_rule(httpd, target, status):
    r = raw_get(httpd, target, headers="X-Forwarded-For: 192.0.2.7\r\n")
    assert r.status_code == status
    assert b"TOGGLED" not in r.content


def test_other_module_urls_stay_open_to_remote_clients(httpd):
    r = httpd.get("/corvane/log", headers={"X-Forwarded-For": "192.0.2.7"})
    assert r.status_code == 200
    assert "Hello from the /corvane/log service" in r.text
