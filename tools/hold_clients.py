#!/usr/bin/python3
"""Holds many kept-alive clients on the Calculator's add against the demo's MPM sizes (demo/mpm.conf.in),
with mod_reqtimeout on, and prints what they got: requests, requests/s, p99, read and other errors.
Optionally also mostly idle clients (a request every 3 s on one kept-alive connection) and slow clients
(a request sent a byte at a time), to show what each MPM does with connections that are not busy.
Bounded: one wrk run of --seconds, the idle and slow clients give up after the run. Not run by ./test.

  tools/hold_clients.py [--mpm worker|event] [--clients 500] [--seconds 20] [--idle 0] [--slow 0]
                        [--conf FILE]   (MPM sizes to use in place of demo/mpm.conf.in)
Builds nothing: it uses BUILD_DIR (default build) as laid out by tools/setup.sh and tools/layout.py.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("GSOAP_SOURCE_DIR", SOURCE_DIR)
os.environ.setdefault("GSOAP_BUILD_DIR", os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(SOURCE_DIR, "build"))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))

from harness import Httpd  # noqa: E402

ADD = (b'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/'
       b'envelope/" xmlns:tns="http://www.corvane.example/soap"><SOAP-ENV:Body><tns:add><a>2</a><b>3.5</b></tns:add>'
       b'</SOAP-ENV:Body></SOAP-ENV:Envelope>')

# Debian's own mod_reqtimeout settings, loaded unless the configuration has the module already.
REQTIMEOUT = """<IfModule !reqtimeout_module>
LoadModule reqtimeout_module /usr/lib/apache2/modules/mod_reqtimeout.so
RequestReadTimeout header=20-40,MinRate=500 body=20,MinRate=500
</IfModule>
"""


def request_bytes(port):
    return (b"POST /corvane/soap HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
            % (port, len(ADD))) + ADD


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head.split(b"\r\n", 1)[0]


def idle_client(port, results, stop):
    """A mostly idle client: one request every 3 s (within httpd's 5 s KeepAliveTimeout) on one kept-alive
    connection until the load ends; counted as kept when every answer came on that connection."""
    answered = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            while True:
                s.sendall(request_bytes(port))
                status = read_answer(s)
                if not status or b" 200 " not in status:
                    break
                answered += 1
                if stop.wait(3):
                    results.append("kept")
                    return
    except OSError:
        pass
    results.append("closed")


def slow_client(port, results, stop):
    """A request sent one byte every 50 ms: mod_reqtimeout's minimum rate ends it."""
    data = request_bytes(port)
    started = time.time()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            for byte in data:
                if stop.is_set() and time.time() - started > 60:
                    break
                s.sendall(bytes([byte]))
                time.sleep(0.05)
            answer = read_answer(s)
            results.append("answered" if answer else "cut off")
    except OSError:
        results.append("cut off")


def run_wrk(url, clients, seconds, body_file, client_cpus):
    command = ["taskset", "-c", ",".join(map(str, client_cpus))] if client_cpus else []
    command += ["wrk", "-t4", "-c%d" % clients, "-d%ds" % seconds, "--latency", "--timeout", "10s",
               "-s", os.path.join(SOURCE_DIR, "bench", "post.lua"), url]
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60,
                         env=dict(os.environ, WRK_BODY_FILE=body_file)).stdout
    figures = {"requests": 0, "rps": 0.0, "p99": "", "connect": 0, "read": 0, "write": 0, "timeout": 0, "non2xx": 0}
    m = re.search(r"(\d+) requests in", out)
    figures["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    figures["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    figures["p99"] = m.group(1) if m else "?"
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        figures.update(zip(("connect", "read", "write", "timeout"), map(int, m.groups())))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    figures["non2xx"] = int(m.group(1)) if m else 0
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mpm", default="worker", choices=["worker", "event"])
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--idle", type=int, default=0)
    parser.add_argument("--slow", type=int, default=0)
    parser.add_argument("--conf", help="MPM sizes in place of demo/mpm.conf.in")
    args = parser.parse_args()

    # As bench/run does: with 8 or more CPUs wrk on the last four, httpd on the others.
    cpus = sorted(os.sched_getaffinity(0))
    client_cpus = cpus[-4:] if len(cpus) >= 8 else None
    if client_cpus:
        os.sched_setaffinity(0, cpus[:-4])
    fragment = REQTIMEOUT
    extra = []
    if args.conf:
        extra.append(os.path.abspath(args.conf))
    h = Httpd("hold-%s" % args.mpm, fragments=[fragment], mpm=args.mpm, servers=None, extra_conf=extra)
    h.start()
    try:
        body_file = os.path.join(h.home, "add.xml")
        with open(body_file, "wb") as f:
            f.write(ADD)
        stop = threading.Event()
        idle, slow, threads = [], [], []
        for _ in range(args.idle):
            threads.append(threading.Thread(target=idle_client, args=(h.port, idle, stop)))
        for _ in range(args.slow):
            threads.append(threading.Thread(target=slow_client, args=(h.port, slow, stop)))
        for t in threads:
            t.start()
        time.sleep(1 if threads else 0)
        figures = run_wrk(h.url("/corvane/soap"), args.clients, args.seconds, body_file, client_cpus)
        stop.set()
        for t in threads:
            t.join(timeout=90)
        print("mpm_%s, %d clients, %d s: %d requests (%.0f/s), p99 %s; errors: connect %d, read %d, write %d, "
              "timeout %d, non-2xx %d" % (args.mpm, args.clients, args.seconds, figures["requests"], figures["rps"],
                                          figures["p99"], figures["connect"], figures["read"], figures["write"],
                                          figures["timeout"], figures["non2xx"]))
        if args.idle:
            print("  idle clients (a request every 3 s): %d of %d kept their connection through the run" % (
                idle.count("kept"), args.idle))
        if args.slow:
            print("  slow clients: %d of %d answered, the others cut off by mod_reqtimeout" % (
                slow.count("answered"), args.slow))
        h.assert_no_crash()
    finally:
        h.stop()


if __name__ == "__main__":
    main()
