"""./run: the demo comes up on the given ports, answers, and leaves nothing running after SIGTERM; it says
ready only when its own httpd answers."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

import pytest
import requests

from harness import BUILD_DIR, MOD_SSL_OPENSSL_MISMATCH, SOURCE_DIR, free_port

PID_FILE = os.path.join(BUILD_DIR, "demo", "apache", "run", "httpd.pid")


def start_run(port, ssl_port, **env):
    env = dict(os.environ, PORT=str(port), SSL_PORT=str(ssl_port), BUILD_DIR=BUILD_DIR, GSOAP_SKIP_SETUP="1", **env)
    return subprocess.Popen([os.path.join(SOURCE_DIR, "run")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def gone_pid():
    """The pid of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("stale", ["pid gone", "pid of another program"])
def test_run_serves_the_demo_and_stops_cleanly(stale):
    port, ssl_port = free_port(), free_port()
    # A pid file left by an httpd that is gone (a copied checkout, where the pid may now be another
    # program's): removed, not in the way.
    os.makedirs(os.path.dirname(PID_FILE), exist_ok=True)
    with open(PID_FILE, "w") as f:
        f.write("%d\n" % (gone_pid() if stale == "pid gone" else os.getpid()))
    proc = start_run(port, ssl_port)
    try:
        deadline = time.time() + 60
        ready = None
        while time.time() < deadline and ready is None:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("ready: "):
                ready = line.strip()
        assert ready == "ready: http://127.0.0.1:%d/" % port, proc.stderr.read() if proc.poll() is not None else ""

        r = requests.get("http://127.0.0.1:%d/CORVANE/LOG" % port, timeout=10)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "text/html"
        assert "<p>Message: Hello from the /CORVANE/LOG service at 127.0.0.1:%d</p>" % port in r.text
        # The demo's certificate is a leaf of the demo's CA, so clients verify it and httpd has no warning.
        r = requests.get("https://127.0.0.1:%d/corvane/log" % ssl_port, timeout=10,
                         verify=os.path.join(BUILD_DIR, "demo", "apache", "conf", "ssl", "ca.crt"))
        assert r.status_code == 200

        httpd_pid = int(open(PID_FILE).read())
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    stderr = proc.stderr.read()
    assert proc.returncode == 0
    assert "removing the stale" in stderr
    # No warning of httpd's about the demo (the one about mod_ssl's OpenSSL is about the machine's packages).
    warnings = [line for line in stderr.splitlines()
                if ":warn]" in line and not re.search(MOD_SSL_OPENSSL_MISMATCH, line)]
    assert "is a CA certificate" not in stderr and warnings == [], stderr
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            os.kill(httpd_pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        raise AssertionError("httpd %d still running after ./run stopped" % httpd_pid)


@pytest.mark.parametrize("case", ["port taken", "ssl port taken", "httpd fails"])
def test_run_says_ready_only_when_its_own_httpd_serves(case):
    port, ssl_port = free_port(), free_port()
    env = {}
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as other, tempfile.NamedTemporaryFile("w", suffix=".conf") as bad:
        # Another program answers on the port (it accepts connections), or httpd cannot start at all.
        if case == "port taken":
            other.bind(("127.0.0.1", port))
            other.listen(16)
        elif case == "ssl port taken":
            other.bind(("127.0.0.1", ssl_port))
            other.listen(16)
        else:
            bad.write("NoSuchDirective here\n")
            bad.flush()
            env["EXTRA_CONF"] = bad.name
        proc = start_run(port, ssl_port, **env)
        try:
            stdout, stderr = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
    assert proc.returncode != 0
    assert "ready:" not in stdout
    if case == "httpd fails":
        assert "httpd did not start" in stderr, stderr
    else:
        taken = port if case == "port taken" else ssl_port
        assert "127.0.0.1:%d is already in use" % taken in stderr, stderr


def test_a_second_run_of_the_same_installation_is_refused():
    first = start_run(free_port(), free_port())
    try:
        line = first.stdout.readline()
        assert line.startswith("ready: "), first.stderr.read() if first.poll() is not None else line
        second = start_run(free_port(), free_port())
        stdout, stderr = second.communicate(timeout=60)
        assert second.returncode != 0 and "ready:" not in stdout
        assert "httpd (pid %s) of" % open(PID_FILE).read().strip() in stderr and "is still running" in stderr, stderr
    finally:
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=30)
