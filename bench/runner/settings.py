"""The benchmark's settings (its environment knobs), the requests it sends and the output function.

Importing it points the integration harness at the benchmark's build (GSOAP_BUILD_DIR) and puts the
harness and tools/ on the import path."""
import os
import sys


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("BENCH_BUILD_DIR") or os.path.join(SOURCE_DIR, "build-bench"))
os.environ["GSOAP_BUILD_DIR"] = BUILD_DIR
os.environ["GSOAP_SOURCE_DIR"] = SOURCE_DIR
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

SECONDS = float(os.environ.get("BENCH_SECONDS", "2"))
WARMUP_SECONDS = float(os.environ.get("BENCH_WARMUP_SECONDS", "1"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
CONNECTIONS = [int(c) for c in os.environ.get("BENCH_CONNECTIONS", "16 64 256").split()]
LEAK_REQUESTS = int(os.environ.get("BENCH_LEAK_REQUESTS", "1000000"))
# event MPM: more workers than connections at every level, in every child, since the children's shares
# of the connections are uneven (a child with no idle worker left closes kept-alive connections, which
# wrk counts as read errors); one child of as many for the phases that watch one child's memory.
SERVERS, THREADS = 4, 256
# CPUs of wrk's own (BENCH_WRK_CPUS), and as many wrk threads; by default 6 with 12 CPUs or more, else 4.
WRK_CPUS = int(os.environ.get("BENCH_WRK_CPUS", "0"))
BENCH_DIR = os.path.join(SOURCE_DIR, "bench")
# Both threaded MPMs are measured; the one the demo ships (demo/mpm.conf) is printed last.
MPMS = ["event", "worker"]
SHIPPED_MPM = "worker"
PROFILE_MPM = os.environ.get("BENCH_PROFILE_MPM", SHIPPED_MPM)
TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
ECHO_SIZES = [("echo1k", 1024), ("echo64k", 64 * 1024), ("echo1m", 1024 * 1024)]
BODY_LIMIT = 10 * 1024 * 1024  # the shipped LimitRequestBody (demo/conf.d/10-production.conf.in)
ECHO_OVERHEAD = len(b'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="'
                    b'http://schemas.xmlsoap.org/soap/envelope/" xmlns:tns="http://www.corvane.example/soap">'
                    b'<SOAP-ENV:Body><tns:echo><text></text></tns:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>')
# The largest text makes a body of the limit exactly.
MEMORY_SIZES = [("1 KiB", 1024), ("64 KiB", 64 * 1024), ("1 MiB", 1024 * 1024), ("10 MiB", BODY_LIMIT - ECHO_OVERHEAD)]


def log(text):
    print(text, flush=True)


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (ENV, TNS, body)).encode()


def echo_text(size):
    pattern = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    return (pattern * (size // len(pattern) + 1))[:size]


ADD = envelope("<tns:add><a>2</a><b>3.5</b></tns:add>")


def echo_body(size):
    return envelope("<tns:echo><text>%s</text></tns:echo>" % echo_text(size))


def suffix(mpm):
    return "" if mpm == "event" else "-" + mpm
