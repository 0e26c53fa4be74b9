"""A real httpd with the module loaded, for the integration tests.

    with Httpd("routing", fragments=[SECTION_TEXT]) as httpd:
        r = httpd.get("/corvane/log")

Each instance lays out its own installation (VENTREL_HOME) under BUILD/test-homes/NAME, on free loopback
ports, starts Debian's /usr/sbin/apache2 in the foreground, waits until it answers and stops it by its
pid. The error log is attached to the report of a failing test, and after every test the lines written since
the last check are scanned (see conftest.py): a line of warn level or worse of any module, or a crash, fails the
test unless the test declares it, with @pytest.mark.error_log(pattern, ...) or expected_log=[pattern, ...] here.
"""
import contextlib
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import requests

# Absolute and without "..": tests compare paths that httpd reports with these as text.
SOURCE_DIR = os.path.realpath(os.environ.get("GSOAP_SOURCE_DIR") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BUILD_DIR = os.path.realpath(os.environ.get("GSOAP_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))
APACHE2 = "/usr/sbin/apache2"

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import layout as _layout  # noqa: E402
import nodes as _nodes  # noqa: E402

LIVE = []  # running instances, for the failure report
STARTED = []  # instances whose error log has lines no check has seen yet

# Lines that fail a test unless it expects them: warn level and worse of any module (httpd's own, mod_ssl's,
# the core library's), crashes.
UNEXPECTED_LOG_PATTERN = re.compile(r"\[[^\]\s]*:(warn|error|crit|alert|emerg)\]")

CRASH_PATTERN = re.compile(r"Segmentation fault|exit signal|AddressSanitizer|ThreadSanitizer|"
                           r"runtime error:|child pid \d+ exit signal", re.I)


# Error-log lines that tests cause on purpose (for @pytest.mark.error_log and expected_log).
# A failed body read: frecv's line with the reader's result and what remained, then the reader's with the reason.
FRECV_FAILED = (r"\[vtl:warn\] .*\] Error in frecv calling ap_get_client_block_ex, nRet = -?\d+, "
                r"remaining \(before\) = -?\d+, remaining \(after\) = -?\d+$")
BODY_READ_FAILED = (r"\[vtl:warn\] .*(ap_get_client_block_ex: (ap_get_brigade|apr_bucket_read) failed, result = |"
                    r"\] Error in frecv calling ap_get_client_block_ex, nRet = )")
# A SOAP exchange ended by one of its bounds (SOAPRequestTimeout, SOAPMaxAttributeNames, SOAPMaxIds).
SOAP_BOUND_PASSED = r"\[vtl:warn\] .*(SOAPRequestTimeout|SOAPMaxAttributeNames|SOAPMaxIds) of \d+( ms)? passed: "
# A setting of ventrel.settings that cannot be used as written, reported at start-up.
UNUSABLE_SETTING = r"\[vtl:warn\] .*COR_[A-Z_]+=.* is not a "
INVALID_URI_PATH = r"\[core:error\] .*AH10244: invalid URI path"
FILE_NAME_TOO_LONG = r"\[core:error\] .*AH00127: Cannot map GET"
INVALID_METHOD = r"\[core:error\] .*AH00135: Invalid method in request"
CLIENT_DENIED = r"\[authz_core:error\] .*AH01630: client denied by server configuration"
LIBRARY_NOT_LOADED = r"\[vtl:warn\] .*\] Apache2GSoapModule: Error -?\d+ loading library "
NO_ENTRY_POINT = (r"\[vtl:warn\] .*\] gsoap: load library .* success, "
                  r"but failed to find the \"apache_init_soap_interface\"")
# The start-up check: one line per SOAPLibrary path that cannot be loaded, at each start and restart.
LIBRARY_CHECKED_AT_START = (r"\[vtl:warn\] .*\] SOAPLibrary \".*\" (cannot be loaded: |"
                            r"has no apache_init_soap_interface entry point|"
                            r"was built with a struct soap the module cannot serve: )")
# A service calling the transport through a copy of its context (soap_copy).
FOREIGN_CONTEXT = r"\[vtl:warn\] .*\] gsoap: \w+ called with a struct soap the module did not hand out"
# A library whose struct soap the module cannot read, refused when a request loads it.
LAYOUT_REFUSED = r"\[vtl:warn\] .*\] gsoap: library \".*\" was built with a struct soap the module cannot serve: "


# At a stop, a child whose worker still waits on a CGI script that a test keeps running (a WSDL generator
# that hangs or answers late): httpd asks it again, then kills it.
CHILD_ASKED_AGAIN_AT_STOP = r"\[core:warn\] .*AH00045: child process \d+ still did not exit, sending a SIGTERM"
CHILD_KILLED_AT_STOP = r"\[core:error\] .*AH00046: child process \d+ still did not exit, sending a SIGKILL"
# A prefork server of one child that a test keeps busy for more than a second.
PREFORK_CHILD_BUSY = r"\[mpm_prefork:error\] .*AH00161: server reached MaxRequestWorkers setting"

# Lines about this machine's packages rather than about any test, declared for every server: Debian's
# mod_ssl built against a newer OpenSSL than the one installed.
MOD_SSL_OPENSSL_MISMATCH = r"\[ssl:warn\] .*AH01882: Init: this version of mod_ssl was compiled against a newer library"
MACHINE_LOG = [MOD_SSL_OPENSSL_MISMATCH]


# The demo's certificate and the CA that signed it, which every test home copies and the clients trust.
DEMO_SSL_DIR = os.path.join(BUILD_DIR, "demo", "apache", "conf", "ssl")


def demo_certificate():
    """Makes the demo's certificate once for all the tests of a build, under a lock: tests that run at the
    same time on a fresh build would otherwise each make a CA of their own, which the clients do not trust."""
    import fcntl
    os.makedirs(BUILD_DIR, exist_ok=True)
    with open(os.path.join(BUILD_DIR, "demo-certificate.lock"), "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _layout.make_certificate(DEMO_SSL_DIR)


# ThreadSanitizer runs leave mod_http2 out (tools/sanitizers.sh says why).
WITHOUT_HTTP2 = os.environ.get("GSOAP_WITHOUT_HTTP2") == "1"


def without_http2(conf):
    with open(conf, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if "mod_http2.so" not in line]
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


# httpd's words when a Listen port is taken already.
PORT_TAKEN_PATTERN = re.compile(r"Address already in use|could not bind to address|Cannot define multiple Listeners")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_v6():
    """A free port on the IPv6 loopback, or None where this machine has none."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return s.getsockname()[1]
    except OSError:
        return None


def sized_for(clients, fetching=0, servers=2, connection_per_request=False):
    """MPM sizes (keyword arguments of Httpd) for a test that keeps up to `clients` requests busy at once,
    `fetching` of them on a route that asks the same server again (the WSDL route: a second worker
    waits for the generator): a worker for each, and a quarter more (at least four) for httpd's own
    connections and the children's uneven shares, spread over `servers` children. Requests take
    longer in a slow (sanitizer) build or on a busy machine, so at any moment more of them are busy:
    sized for all of them at once, no build reaches MaxRequestWorkers. A client that opens a connection
    for each request holds two workers for a moment: its next request is accepted while the worker of
    the last one, whose answer it has read, still logs and cleans up (seen on 2 CPUs under ASan)."""
    workers = clients * (2 if connection_per_request else 1) + fetching
    workers += max(4, workers // 4)
    return {"servers": servers, "threads": -(-workers // servers)}


def read_until_closed(sock):
    """Everything a server sends on sock until it closes the connection, resets it or the read times out."""
    answer = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        answer += chunk
    return answer


# The SOAP 1.1 envelope namespace and the namespace of the sample services' operations.
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
TNS = "http://www.corvane.example/soap"


@contextlib.contextmanager
def standalone_server(program, env=None):
    """A standalone gSOAP server of tests/fixtures/standalone on a free loopback port; yields the port."""
    port = free_port()
    process = subprocess.Popen([program, str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env, start_new_session=True)
    try:
        line = process.stdout.readline()
        assert line.startswith(b"ready"), line
        yield port
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)


def soap_envelope(body, namespace=TNS, prefix="tns"):
    """A SOAP 1.1 request around body, with namespace bound to prefix, as UTF-8 bytes."""
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:%s="%s">'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>' % (ENV, prefix, namespace, body)).encode()


class Httpd:
    """One httpd.

    fragments: configuration texts or paths of .conf.in files added to conf/conf.d (placeholders
        @HOME@ @BUILD@ @SOURCE@ @PORT@ @SSL_PORT@ are filled in);
    default_fragments: also the demo's own conf.d fragments (the sample services, the WSDL generator);
    settings: entries of ventrel.settings to set (value None removes one);
    mpm: event, worker or prefork; servers/threads: the MPM's size; env: extra environment for httpd;
    expected_log: patterns (re.search) of error-log lines that any test on this server may cause.
    """

    def __init__(self, name, fragments=(), default_fragments=True, settings=None, mpm="event", servers=1,
                 threads=25, env=None, log_level="warn", timeout=60, extra_conf=(), expected_log=()):
        self.name = name
        self.home = os.path.join(BUILD_DIR, "test-homes", name)
        self.fragments = list(fragments)
        self.default_fragments = default_fragments
        self.settings = settings
        self.mpm = mpm
        self.servers = servers
        self.threads = threads
        self.env = env or {}
        self.log_level = log_level
        self.timeout = timeout
        self.extra_conf = list(extra_conf)
        self.expected_log = list(expected_log)
        self.checked = {}  # log file name -> offset up to which unexpected_log_lines has read
        self.port = None
        self.ssl_port = None
        self.process = None
        self.conf = None

    # -- life -------------------------------------------------------------------------------------

    def layout(self):
        if os.path.isdir(self.home):
            shutil.rmtree(self.home)
        os.makedirs(os.path.dirname(self.home), exist_ok=True)
        demo_certificate()
        self.checked = {}
        self.port = free_port()
        self.ssl_port = free_port()
        while self.ssl_port == self.port:
            self.ssl_port = free_port()
        self.conf = _layout.layout(self.home, BUILD_DIR, self.port, self.ssl_port, mpm=self.mpm,
                                   fragments=self.fragments, default_fragments=self.default_fragments,
                                   settings=self.settings, servers=self.servers, threads=self.threads,
                                   log_level=self.log_level, timeout=self.timeout, extra_conf=self.extra_conf,
                                   certificate_from=DEMO_SSL_DIR)
        if WITHOUT_HTTP2:
            without_http2(self.conf)
        return self.conf

    def environment(self):
        env = dict(os.environ)
        env["VENTREL_HOME"] = self.home
        # Sanitizer builds: GSOAP_HTTPD_ENV="LD_PRELOAD=... ASAN_OPTIONS=..." is given to httpd only
        # (tools/sanitizers.sh), so that the tests' own processes run without the runtime.
        for item in shlex.split(os.environ.get("GSOAP_HTTPD_ENV", "")):
            key, _, value = item.partition("=")
            env[key] = value
        env.update(self.env)
        return env

    def start(self, wait=True):
        for attempt in range(3):
            if self.conf is None:
                self.layout()
            self.stderr = open(os.path.join(self.home, "apache", "logs", "stderr.log"), "ab")
            if self not in STARTED:
                STARTED.append(self)
            self.process = subprocess.Popen([APACHE2, "-d", os.path.join(self.home, "apache"), "-f", self.conf,
                                             "-DFOREGROUND"], env=self.environment(), stdout=self.stderr,
                                            stderr=subprocess.STDOUT, start_new_session=True)
            LIVE.append(self)
            if not wait:
                return self
            try:
                self.wait_until_ready()
                return self
            except RuntimeError:
                # Tests run side by side: another server may take a port between free_port() and
                # httpd's bind. Such a start is made again on other ports; any other failure stands.
                if attempt == 2 or not PORT_TAKEN_PATTERN.search(self.error_log()):
                    raise
                if self.process.poll() is None:
                    os.killpg(self.process.pid, signal.SIGKILL)
                    self.process.wait()
                LIVE.remove(self)
                self.stderr.close()
                self.conf = None
        return self

    def wait_until_ready(self, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("httpd %s exited with %s:\n%s" % (self.name, self.process.returncode,
                                                                    self.error_log()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    pass
                requests.head(self.url("/"), timeout=2)
                return
            except (OSError, requests.RequestException):
                time.sleep(0.05)
        raise RuntimeError("httpd %s did not answer within %s s:\n%s" % (self.name, seconds, self.error_log()))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        if self in LIVE:
            LIVE.remove(self)
        self.process = None

    def kill(self):
        """SIGKILL to the parent and every child at once, as a crash or the OOM killer ends a server."""
        if self.process is None:
            return
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        # What a killed server leaves: its pid file, which a new start would warn about (./run removes it too).
        pid_file = self.path("apache", "run", "httpd.pid")
        if os.path.exists(pid_file):
            os.remove(pid_file)
        self.stderr.close()
        if self in LIVE:
            LIVE.remove(self)
        self.process = None

    def graceful(self):
        """Graceful restart (SIGUSR1 to the parent); returns once the server answers again."""
        os.kill(self.process.pid, signal.SIGUSR1)
        time.sleep(0.5)
        self.wait_until_ready()

    def graceful_stop(self, timeout=15):
        os.kill(self.process.pid, signal.SIGWINCH)
        self.process.wait(timeout=timeout)
        self.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- use --------------------------------------------------------------------------------------

    def url(self, path, ssl=False):
        if ssl:
            return "https://127.0.0.1:%d%s" % (self.ssl_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, **kw):
        kw.setdefault("timeout", 30)
        return requests.get(self.url(path), **kw)

    def post(self, path, **kw):
        kw.setdefault("timeout", 30)
        return requests.post(self.url(path), **kw)

    def request(self, method, path, **kw):
        kw.setdefault("timeout", 30)
        return requests.request(method, self.url(path), **kw)

    def raw(self, data, timeout=10, ssl=False):
        """Sends bytes as they are on a new connection and returns everything read until it closes."""
        with socket.create_connection(("127.0.0.1", self.ssl_port if ssl else self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            return b"".join(chunks)

    def path(self, *parts):
        """A path inside this installation."""
        return os.path.join(self.home, *parts)

    def error_log(self):
        text = []
        for name in ("error_log", "stderr.log"):
            p = os.path.join(self.home, "apache", "logs", name)
            if os.path.exists(p):
                with open(p, encoding="utf-8", errors="replace") as f:
                    text.append(f.read())
        return "".join(text)

    def unexpected_log_lines(self, expected=()):
        """The lines written since the last call that fail a test: warn level and worse, crashes."""
        patterns = [re.compile(p) for p in list(expected) + self.expected_log + MACHINE_LOG]
        found = []
        for name in ("error_log", "stderr.log"):
            p = os.path.join(self.home, "apache", "logs", name)
            if not os.path.exists(p):
                continue
            with open(p, "rb") as f:
                f.seek(self.checked.get(name, 0))
                data = f.read()
            end = data.rfind(b"\n") + 1  # a line still being written waits for the next check
            self.checked[name] = self.checked.get(name, 0) + end
            for line in data[:end].decode("utf-8", "replace").splitlines():
                if (UNEXPECTED_LOG_PATTERN.search(line) or CRASH_PATTERN.search(line)) \
                        and not any(pattern.search(line) for pattern in patterns):
                    found.append(line)
        if self.process is None and self in STARTED:
            STARTED.remove(self)
        return found

    def error_log_size(self):
        p = os.path.join(self.home, "apache", "logs", "error_log")
        return os.path.getsize(p) if os.path.exists(p) else 0

    def error_log_since(self, offset):
        """The error log written after offset (from error_log_size)."""
        p = os.path.join(self.home, "apache", "logs", "error_log")
        with open(p, encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            return f.read()

    def wait_for_log(self, pattern, offset=0, seconds=5):
        deadline = time.time() + seconds
        while time.time() < deadline:
            text = self.error_log_since(offset)
            if re.search(pattern, text):
                return text
            time.sleep(0.05)
        raise AssertionError("no %r in the error log:\n%s" % (pattern, self.error_log_since(offset)))

    def assert_no_crash(self):
        match = CRASH_PATTERN.search(self.error_log())
        assert match is None, "httpd child crashed: %s\n%s" % (match.group(0), self.error_log())

    def child_pids(self):
        out = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]


class Front(Httpd):
    """The front of tools/nodes.py: httpd's mod_proxy_balancer over nodes (Httpd instances laid out with
    nodes.node_conf() among their fragments). front_conf: configuration texts appended to its httpd.conf."""

    def __init__(self, name, nodes, front_conf=(), **kw):
        super().__init__(name, default_fragments=False, **kw)
        self.nodes = nodes
        self.front_conf = list(front_conf)

    def layout(self):
        if os.path.isdir(self.home):
            shutil.rmtree(self.home)
        self.port = free_port()
        self.conf = _nodes.layout_front(self.home, self.port, [n.url("") for n in self.nodes],
                                        log_level=self.log_level)
        with open(self.conf, "a", encoding="utf-8") as f:
            for text in self.front_conf:
                f.write("\n" + _layout.fill(text, {"MODULES_DIR": _layout.MODULES_DIR}) + "\n")
        if WITHOUT_HTTP2:
            without_http2(self.conf)
        return self.conf
