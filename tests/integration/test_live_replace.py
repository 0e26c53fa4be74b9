"""Replacing a service library while httpd serves it, as an operator updates a service: under load (wrk,
64 clients, add), the new build is written beside the loaded file and renamed over it, then httpd is
restarted gracefully. Every answer must be right, and afterwards every child answers from the new build.
The load runs for LIVE_REPLACE_SECONDS (default 5).

Clients that open a connection per request get every answer. Clients that keep their connections alive
get every answer that comes, but a graceful restart ends kept-alive connections of the old children
between two requests (httpd does so for any content, a static file too), and wrk counts the request it
had just sent on such a connection as a read error where an HTTP client sends it again."""
import os
import re
import shutil
import signal
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import requests

from harness import BUILD_DIR, Httpd

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(BUILD_DIR, "tests", "fixtures", "versioned")
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
VER = "urn:versioned.example:service"
SECONDS = float(os.environ.get("LIVE_REPLACE_SECONDS", "5"))

VERSION = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:ver="%s">'
           '<SOAP-ENV:Body><ver:version/></SOAP-ENV:Body></SOAP-ENV:Envelope>' % (ENV, VER)).encode()


def version(httpd):
    # A connection of its own each time, so that any child may answer.
    r = requests.post(httpd.url("/versioned/soap"), data=VERSION, headers={"Connection": "close"}, timeout=10)
    assert r.status_code == 200, r.text
    return int(ET.fromstring(r.content).find(".//build").text)


def install(source, target):
    """As a package manager does: the new file written beside the old one, then renamed over it, so that
    children that have the old one mapped keep it whole and every later load finds the new one."""
    partial = target + ".new"
    shutil.copyfile(source, partial)
    os.chmod(partial, 0o755)
    os.rename(partial, target)


@pytest.mark.parametrize("keepalive", [False, True], ids=["connection-per-request", "keep-alive"])
def test_library_replaced_under_load_then_graceful_restart(keepalive):
    httpd = Httpd("live-replace-" + ("keepalive" if keepalive else "close"), default_fragments=False, servers=2,
                  threads=64, fragments=['<Location /versioned>\n    SOAPLibrary "@HOME@/lib/versioned.so"\n</Location>\n'])
    httpd.layout()
    library = httpd.path("lib", "versioned.so")
    os.makedirs(os.path.dirname(library))
    install(os.path.join(FIXTURES, "versioned_v1.so"), library)
    with httpd:
        assert {version(httpd) for _ in range(8)} == {1}

        load = subprocess.Popen(["wrk", "-t4", "-c64", "-d%ds" % SECONDS, "--timeout", "10s",
                                 "-s", os.path.join(HERE, "add_checked.lua"), httpd.url("/versioned/soap")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, WRK_CLOSE="0" if keepalive else "1"))
        try:
            time.sleep(SECONDS / 3)
            install(os.path.join(FIXTURES, "versioned_v2.so"), library)
            # What "apachectl graceful" does: SIGUSR1 to the parent.
            os.kill(httpd.process.pid, signal.SIGUSR1)
            seen = set()
            deadline = time.time() + SECONDS
            while time.time() < deadline and 2 not in seen:
                seen.add(version(httpd))
            assert seen <= {1, 2} and 2 in seen, seen
            output, _ = load.communicate(timeout=SECONDS + 60)
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
        print(output)
        answers, wrong = map(int, re.search(r"answers=(\d+) wrong=(\d+)", output).groups())
        assert answers > 0
        assert wrong == 0, output
        assert "Non-2xx" not in output, output
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", output)
        if keepalive:
            assert errors is None or errors.group(1, 3, 4) == ("0", "0", "0"), output
        else:
            assert errors is None, output

        # Once the old children have finished, every answer comes from the new build.
        deadline = time.time() + 20
        while time.time() < deadline and {version(httpd) for _ in range(8)} != {2}:
            time.sleep(0.2)
        assert {version(httpd) for _ in range(16)} == {2}
        assert httpd.process.poll() is None
        httpd.assert_no_crash()
