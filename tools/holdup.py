#!/usr/bin/python3
"""Tries the demo's httpd as shipped the way a hostile client would, and prints one line per attempt.

    tools/holdup.py [--build build] [--source .] [--only slow,idle,...] [--seconds 15] [--servers 2 --threads 25]

Lays out the demo's installation (as ./run does, with tools/layout.py of --source) under
BUILD/holdup-home on free loopback ports, starts Debian's httpd on it, runs each attempt bounded in
time and count, and stops the httpd it started. Not run by ./test. The attempts:

  slow      60 clients sending a POST body at 1 byte/s; meanwhile an add every 0.5 s (5 s time-out)
  idle      1,000 idle TCP connections, then three adds in a row (5 s time-out each)
  attrs     a 1.09 MB envelope with 100,000 attributes on one element, then one add
  body100m  a 100 MiB echo body: the answer, and the peak memory (VmHWM) of httpd's children
  trace     TRACE / with Cookie and Authorization headers
  aborted   a client that sends half its body and closes: the module's lines in the error log
"""
import argparse
import importlib.util
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
HEAD = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s">'
        '<SOAP-ENV:Body>' % (ENV, TNS)).encode()
TAIL = b"</SOAP-ENV:Body></SOAP-ENV:Envelope>"
ADD = HEAD + b"<tns:add><a>1</a><b>2</b></tns:add>" + TAIL


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, source, build, servers=2, threads=25):
        self.servers, self.threads = servers, threads
        module = importlib.util.spec_from_file_location("layout", os.path.join(source, "tools", "layout.py"))
        self.layout = importlib.util.module_from_spec(module)
        module.loader.exec_module(self.layout)
        self.build = os.path.abspath(build)
        self.home = os.path.join(self.build, "holdup-home")
        self.port = free_port()
        self.error_log = os.path.join(self.home, "apache", "logs", "error_log")

    def __enter__(self):
        # As ./run lays it out: the layout's command-line defaults, the demo's own sections.
        conf = self.layout.layout(self.home, self.build, self.port, free_port(), servers=self.servers,
                                  threads=self.threads, error_log=self.error_log)
        env = dict(os.environ, VENTREL_HOME=self.home)
        self.process = subprocess.Popen(["/usr/sbin/apache2", "-d", os.path.join(self.home, "apache"), "-f", conf,
                                         "-DFOREGROUND"], env=env, start_new_session=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if exchange(self.port, post(ADD), timeout=2)[0] == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("httpd did not answer")

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def children(self):
        out = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def log_size(self):
        return os.path.getsize(self.error_log)

    def log_since(self, offset):
        with open(self.error_log, encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            return f.read()


def post(body, path=b"/corvane/soap", length=None):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % (len(body) if length is None else length) + body)


def exchange(port, data, pieces=(), pause=0.0, timeout=5.0):
    """Sends data (then pieces, pause seconds apart, until the server answers); returns (status, seconds,
    answer). The status is None when no answer came within timeout."""
    started = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            for piece in pieces:
                if select.select([s], [], [], pause)[0]:
                    break
                s.sendall(piece)
        except OSError:
            pass
        answer = b""
        try:
            while time.time() - started < timeout:
                s.settimeout(max(0.01, timeout - (time.time() - started)))
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
                m = re.search(rb"Content-Length: (\d+)\r\n", answer)
                end = answer.find(b"\r\n\r\n")
                if m and end >= 0 and len(answer) >= end + 4 + int(m.group(1)):
                    break
        except (socket.timeout, ConnectionResetError):
            pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", answer)
    return (int(m.group(1)) if m else None), time.time() - started, answer


def add(port, timeout=5.0):
    status, seconds, answer = exchange(port, post(ADD), timeout=timeout)
    ok = status == 200 and b"<result>3</result>" in answer
    return ok, seconds


def vm_hwm_mib(pids):
    most = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        most = max(most, int(line.split()[1]))
        except OSError:
            pass
    return most / 1024.0


def attempt_slow(server, seconds):
    stop = threading.Event()
    held = []

    def slow_client():
        body_length = 100000
        started = time.time()
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=seconds + 30) as s:
                s.sendall(post(b"", length=body_length))
                while not stop.is_set():
                    if select.select([s], [], [], 1.0)[0]:
                        break  # the server answered or closed
                    s.sendall(b"<")
        except OSError:
            pass
        held.append(time.time() - started)

    clients = [threading.Thread(target=slow_client) for _ in range(60)]
    for c in clients:
        c.start()
    time.sleep(1)
    answered, timed_out, slowest = 0, 0, 0.0
    until = time.time() + seconds
    while time.time() < until:
        ok, took = add(server.port)
        answered += ok
        timed_out += not ok
        slowest = max(slowest, took)
        time.sleep(0.5)
    stop.set()
    for c in clients:
        c.join()
    held.sort()
    return ("60 clients sending a POST body at 1 byte/s, %d s" % seconds,
            "adds meanwhile: %d answered, %d failed or timed out (5 s), slowest %.2f s; the slow clients were "
            "ended after %.1f s (median)" % (answered, timed_out, slowest, held[len(held) // 2]))


def attempt_idle(server):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    idle = []
    for _ in range(1000):
        try:
            idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        except OSError:
            break
    results = [add(server.port) for _ in range(3)]
    for s in idle:
        s.close()
    return ("1,000 idle TCP connections (%d opened)" % len(idle),
            "three adds in a row: " + ", ".join("%s in %.2f s" % ("answered" if ok else "no answer", took)
                                                for ok, took in results))


def attempt_attributes(server):
    attributes = " ".join('a%d=""' % i for i in range(100000))
    body = HEAD + b"<tns:echo><text>x</text><x " + attributes.encode() + b"/></tns:echo>" + TAIL
    status, took, answer = exchange(server.port, post(body), timeout=60)
    fault = re.search(rb"<faultstring>([^<]*)</faultstring>", answer)
    ok, next_took = add(server.port)
    return ("a %.2f MB envelope with 100,000 attributes on one element" % (len(body) / 1e6),
            "%s after %.2f s%s; the next add %s in %.3f s" % (
                status, took, " (%s)" % fault.group(1).decode() if fault else "",
                "answered" if ok else "not answered", next_took))


def attempt_body(server):
    before = vm_hwm_mib(server.children())
    size = 100 * 1024 * 1024
    piece = b"y" * (1024 * 1024)
    head = b"<tns:echo><text>"
    tail = b"</text></tns:echo>"
    pieces = [piece] * (size // len(piece)) + [tail + TAIL]
    status, took, answer = exchange(server.port, post(HEAD + head, length=len(HEAD) + len(head) + size +
                                                      len(tail) + len(TAIL)), pieces, timeout=120)
    after = vm_hwm_mib(server.children())
    return ("100 MiB echo body", "%s after %.2f s; httpd children's peak memory %.0f MiB before, %.0f MiB after" % (
        status, took, before, after))


def attempt_trace(server):
    data = (b"TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=s3cret\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
            b"Connection: close\r\n\r\n")
    status, _, answer = exchange(server.port, data)
    echoed = [name for name, value in (("Cookie", b"s3cret"), ("Authorization", b"dXNlcjpwdw==")) if value in answer]
    return ("TRACE / with Cookie and Authorization", "%s; echoed: %s" % (status, ", ".join(echoed) or "nothing"))


def attempt_aborted(server):
    offset = server.log_size()
    body = HEAD + b"<tns:echo><text>" + b"y" * 200000 + b"</text></tns:echo>" + TAIL
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(post(body[:100000], length=len(body)))
        s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
    time.sleep(1)
    lines = [line for line in server.log_since(offset).splitlines() if "[vtl:" in line]
    shown = "; ".join(re.sub(r"^\[[^]]*\] \[[^]]*\] \[[^]]*\] ", "", line) for line in lines)
    return ("a client that aborts mid-body", "%d line(s): %s" % (len(lines), shown))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--source", default=here, help="the source tree whose demo/ is laid out")
    parser.add_argument("--build", default=os.path.join(here, "build"))
    parser.add_argument("--only", default="slow,idle,attrs,body100m,trace,aborted")
    parser.add_argument("--seconds", type=int, default=15, help="length of the slow-body attempt")
    parser.add_argument("--servers", type=int, default=2, help="the MPM's children (./run: 2)")
    parser.add_argument("--threads", type=int, default=25, help="threads per child (./run: 25, at most 64)")
    args = parser.parse_args()
    attempts = {
        "slow": lambda s: attempt_slow(s, args.seconds), "idle": attempt_idle, "attrs": attempt_attributes,
        "body100m": attempt_body, "trace": attempt_trace, "aborted": attempt_aborted,
    }
    print("| what was tried | what happened |")
    print("|---|---|")
    for name in args.only.split(","):
        with Server(args.source, args.build, args.servers, args.threads) as server:
            tried, happened = attempts[name](server)
        print("| %s | %s |" % (tried, happened), flush=True)


if __name__ == "__main__":
    sys.exit(main())
