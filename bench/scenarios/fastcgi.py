"""The Calculator as gSOAP's FastCGI program (bench/fastcgi: WITH_FASTCGI on Debian's libfcgi) behind
mod_proxy_fcgi in the httpd without the module: the peer users pick when their service is a gSOAP program
of its own. As many single-threaded processes as the server has CPUs share the program's socket, as a
process manager sized for the machine runs them; mod_proxy_fcgi opens a connection per request (its
default), since a kept one would hold one of those processes for as long as httpd keeps it."""
import os
import subprocess

from runner.load import check_add, post
from runner.servers import httpd_children, plain_httpd
from runner.settings import ADD, BUILD_DIR, suffix

PROGRAM = os.path.join(BUILD_DIR, "bench", "calculator-fastcgi")
MODULES_DIR = "/usr/lib/apache2/modules"


class FastCgiProgram:
    def __init__(self, processes):
        from harness import free_port
        self.port = free_port()
        self.process = subprocess.Popen([PROGRAM, str(self.port), str(processes)], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("FastCGI program did not start: %s" % line)

    def pids(self):
        children = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True, text=True).stdout
        return [self.process.pid] + [int(p) for p in children.split()]

    def stop(self):
        os.killpg(self.process.pid, 15)
        self.process.wait(timeout=10)


def fastcgi_httpd(mpm, servers, program):
    h = plain_httpd(servers.standalone.port, servers.plain[mpm].add_answer, name="bench-fcgi" + suffix(mpm), mpm=mpm,
                    start=False)
    with open(h.conf, "a", encoding="utf-8") as f:
        f.write("LoadModule proxy_fcgi_module %s/mod_proxy_fcgi.so\n"
                "ProxyPass /fcgi/corvane/soap fcgi://127.0.0.1:%d/corvane/soap\n" % (MODULES_DIR, program.port))
    h.start()
    return h


def rows(mpm, servers):
    if not os.path.exists(PROGRAM):
        return []  # built only where libfcgi-dev is installed
    program = servers.own("fastcgi-program", lambda: FastCgiProgram(len(os.sched_getaffinity(0))))
    h = servers.own("fastcgi-httpd" + suffix(mpm), lambda: fastcgi_httpd(mpm, servers, program))
    url = h.url("/fcgi/corvane/soap")
    check_add(post(url, ADD))
    return [("add:fcgi" + suffix(mpm), url, ADD, lambda: httpd_children(h) + program.pids())]
