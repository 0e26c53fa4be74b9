"""./run: the demo comes up on the given ports, answers, and leaves nothing running after SIGTERM."""
import os
import signal
import subprocess
import time

import requests

from harness import BUILD_DIR, SOURCE_DIR, free_port


def test_run_serves_the_demo_and_stops_cleanly():
    port, ssl_port = free_port(), free_port()
    env = dict(os.environ, PORT=str(port), SSL_PORT=str(ssl_port), BUILD_DIR=BUILD_DIR, GSOAP_SKIP_SETUP="1")
    proc = subprocess.Popen([os.path.join(SOURCE_DIR, "run")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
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
        r = requests.get("https://127.0.0.1:%d/corvane/log" % ssl_port, timeout=10, verify=False)
        assert r.status_code == 200

        pid_file = os.path.join(BUILD_DIR, "demo", "apache", "run", "httpd.pid")
        httpd_pid = int(open(pid_file).read())
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    assert proc.returncode == 0
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            os.kill(httpd_pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        raise AssertionError("httpd %d still running after ./run stopped" % httpd_pid)
