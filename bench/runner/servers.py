"""The servers the benchmark runs: its build, the CPUs it splits between servers and wrk, the standalone
gSOAP server, the module's httpd and the plain one (static file, floor handler, mod_proxy_http)."""
import glob
import os
import re
import signal
import subprocess

from runner.load import check_add, post
from runner.settings import (ADD, BENCH_DIR, BUILD_DIR, MPMS, SERVERS, SOURCE_DIR, THREADS, WRK_CPUS, log,
                             suffix)


def build():
    if os.environ.get("BENCH_SKIP_BUILD") == "1":
        return
    log("bench: building into %s" % BUILD_DIR)
    subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", BUILD_DIR, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD_DIR, "-j%d" % (os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(BUILD_DIR, "demo", "apache", "conf", "ssl", "server.crt")):
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "tools", "layout.py"), "--home",
                        os.path.join(BUILD_DIR, "demo"), "--build", BUILD_DIR], check=True,
                       stdout=subprocess.DEVNULL)


def cpu_split(client_count=None):
    """(server CPUs, client CPUs or None). wrk gets enough CPUs that at 64 and 256 connections no row is
    limited by wrk, the static file's included: a row that is has part of its requests' time spent waiting
    inside wrk, which wrk's latencies leave out (the "in latency" column shows it)."""
    cpus = sorted(os.sched_getaffinity(0))
    if client_count is None:
        client_count = WRK_CPUS or (6 if len(cpus) >= 12 else 4)
    if len(cpus) >= 8:
        return cpus[:-client_count], cpus[-client_count:]
    return cpus, None


class Standalone:
    """The standalone gSOAP server on a free loopback port."""

    def __init__(self):
        from harness import free_port
        self.port = free_port()
        self.process = subprocess.Popen([os.path.join(BUILD_DIR, "bench", "calculator-standalone"), str(self.port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("standalone server did not start: %s" % line)

    def url(self, path="/corvane/soap"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def pids(self):
        return [self.process.pid]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


# The Calculator built with gSOAP's own hash table sizes, beside the kit's, in the module's httpd.
GSOAP_TABLES_SECTION = """<Location /gsoap-tables>
    SOAPLibrary "@BUILD@/bench/soap_cycle/calculator_gsoap_tables.so"
</Location>
"""


def module_httpd(name, servers=SERVERS, threads=THREADS, mpm="event", start=True):
    from harness import Httpd
    h = Httpd(name, servers=servers, threads=threads, mpm=mpm, fragments=[GSOAP_TABLES_SECTION],
              extra_conf=[os.path.join(BENCH_DIR, "conf", "common.conf")])
    if start:
        h.start()
    return h


# The module's own directives, dropped from the demo's fragments for the httpd without the module.
MODULE_DIRECTIVE = re.compile(r"\s*(SOAP\w+|IsPrimaryNode|PrimaryNode)\b")


def plain_httpd(backend_port, add_answer, name="bench-plain", mpm="event", servers=SERVERS, threads=THREADS,
                start=True):
    """httpd with the module's settings and without the module: the static file, the floor handler and
    mod_proxy_http. It carries the demo's configuration as the module's httpd does (mod_reqtimeout,
    mod_status, the sections), less the module's own directives, so that the
    distance from these rows to the module's is the module's and not that of the demo's settings."""
    from harness import Httpd
    with open(os.path.join(BENCH_DIR, "conf", "plain.conf.in"), encoding="utf-8") as f:
        fragment = f.read().replace("@BACKEND_PORT@", str(backend_port))
    floor_answer = os.path.join(BUILD_DIR, "bench", "floor-answer.xml")
    with open(floor_answer, "wb") as f:
        f.write(add_answer)
    fragment = fragment.replace("@FLOOR_MODULE@", os.path.join(BUILD_DIR, "bench", "mod_bench_floor.so"))
    fragment = fragment.replace("@FLOOR_ANSWER@", floor_answer)
    h = Httpd(name, fragments=[fragment], servers=servers, threads=threads, mpm=mpm,
              extra_conf=[os.path.join(BENCH_DIR, "conf", "common.conf")])
    conf = h.layout()
    for path in [conf] + glob.glob(os.path.join(os.path.dirname(conf), "conf.d", "*.conf")):
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        kept = [line for line in lines if "apache2gsoapmodule" not in line and not MODULE_DIRECTIVE.match(line)]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(kept) + "\n")
    with open(h.path("apache", "htdocs", "add.xml"), "wb") as f:
        f.write(add_answer)
    if not start:
        return h
    h.start()
    import requests
    static = requests.get(h.url("/add.xml"), timeout=10)
    assert static.status_code == 200 and static.content == add_answer, "static file of %s differs" % name
    return h


def httpd_children(h):
    """The worker children (mod_cgid's daemon is a child of httpd's parent process too)."""
    return [pid for pid in h.child_pids() if status_kib(pid, "Threads") > 1]


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Servers:
    """The servers every scenario uses: the standalone gSOAP server, and per MPM the module's httpd and the
    plain one (static file, floor handler, mod_proxy_http)."""

    def __init__(self, standalone):
        self.standalone = standalone
        self.module = {}
        self.plain = {}
        self.owned = {}  # servers that scenarios started for themselves, by key
        self.started = [standalone]

    def own(self, key, start):
        """A scenario's own server: start() once (it returns something with stop()), stopped with the httpds."""
        if key not in self.owned:
            self.owned[key] = start()
            self.started.append(self.owned[key])
        return self.owned[key]

    def stop_httpds(self):
        """Every server but the standalone one, which main stops last."""
        for h in self.started[1:]:
            h.stop()
        self.started = [self.standalone]
        self.owned = {}


def start_servers(servers):
    """The module's and the plain httpd for each MPM."""
    for mpm in MPMS:
        module = module_httpd("bench-module" + suffix(mpm), mpm=mpm)
        servers.started.append(module)
        servers.module[mpm] = module
        answer = post(module.url("/corvane/soap"), ADD)
        check_add(answer)
        plain = plain_httpd(servers.standalone.port, answer.content, name="bench-plain" + suffix(mpm), mpm=mpm)
        plain.add_answer = answer.content
        servers.started.append(plain)
        servers.plain[mpm] = plain
