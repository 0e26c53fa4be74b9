"""The Debian packages as an operator of Debian's own apache2 gets them: built with dpkg-buildpackage
(tools/debian-package.sh, reused when no source is newer), lintian without errors, installed with
`apt-get install ./*.deb` on this system's apache2, which enables the module through a2enmod's files,
`apache2ctl configtest`, the Calculator (built against the installed -dev kit) and its WSDL served by
the system's apache2 on a free loopback port (the WSDL package enabled mod_cgid for its generator), the
administrative URLs refused to a host in a network namespace of the test's own, the production settings
enabled with a2enconf and in force (and disabled with the module's removal, enabled again with its
reinstall), Debian's mod_deflate compressing text/xml answers unless a section turns it off, and
`apt-get purge` leaving no file behind (mod_cgid, which the WSDL package leaves enabled, aside).

The system's apache2 is started with its own configuration (/etc/apache2) but with an envvars file of
the test's (APACHE_ENVVARS: its pid file, run, lock and log folders in a temporary folder), on ports
that the test writes into ports.conf for the time of the test: other httpds on this machine are not
touched, and ports.conf, the package state and /etc/apache2 are as they were afterwards."""
import ctypes
import fcntl
import glob
import hashlib
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest
import requests

from harness import BUILD_DIR, CLIENT_DENIED, SOURCE_DIR, UNEXPECTED_LOG_PATTERN, free_port, soap_envelope

if os.geteuid() != 0:
    REASON = "needs root: installs packages with apt-get into the system's apache2"
    print("test_debian_package: skipped: " + REASON, file=sys.stderr)
    pytest.skip(REASON, allow_module_level=True)

PACKAGES = ("libapache2-mod-apache2gsoap", "apache2gsoap-dev", "apache2gsoap-wsdl")
DEB_DIR = os.path.join(BUILD_DIR, "debian")
PORTS_CONF = "/etc/apache2/ports.conf"
# The trees the packages and their maintainer scripts write besides the packages' own files.
WATCHED_TREES = ("/etc/apache2", "/var/lib/apache2")
ADMIN_PATHS = ("/corvane/toggle_mirrorerrorlog", "/corvane/view_mirrorerrorlog", "/corvane/delete_mirrorerrorlog",
               "/CORVANE/View_MirrorErrorLog", "/corvane/spawndaemon?xxxxarg", "/wsdl/protocol?Calculator",
               "/server-status")
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
APT_LOCK = ("-o", "DPkg::Lock::Timeout=600")


def run(*args, check=True, timeout=900, **kw):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **kw)
    if check:
        assert done.returncode == 0, "%s: %s%s" % (" ".join(args), done.stdout, done.stderr)
    return done


class MachineLock:
    """One run of this test at a time on the machine (several checkouts may run ./test at once): the
    packages and /etc/apache2 are the machine's. The lock file goes with the last holder."""
    PATH = "/run/lock/apache2gsoap-debian-package.lock"

    def __enter__(self):
        while True:
            self.file = open(self.PATH, "a")
            fcntl.flock(self.file, fcntl.LOCK_EX)
            try:
                if os.stat(self.PATH).st_ino == os.fstat(self.file.fileno()).st_ino:
                    return self
            except FileNotFoundError:
                pass
            self.file.close()  # a holder removed it while this one waited

    def __exit__(self, *exc):
        os.unlink(self.PATH)
        self.file.close()


def tree_state(top):
    """Every path under top with its type, mode, owner and content (hash) or link target."""
    state = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if os.path.islink(path):
                what = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                what = "dir"
            else:
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            state[path] = (what, st.st_mode, st.st_uid, st.st_gid)
    return state


def system_state():
    state = {}
    for top in WATCHED_TREES:
        state.update(tree_state(top))
    for package in PACKAGES:
        state.update({p: "dpkg" for p in glob.glob("/var/lib/dpkg/info/%s.*" % package)})
    return state


def remove_new_state_folders(before):
    """Removes the empty folders of apache2's a2enmod state store that were not there before."""
    found = sorted(p for p in glob.glob("/var/lib/apache2/*/*") if p not in before and os.path.isdir(p)
                   and not os.path.islink(p) and not os.listdir(p))
    for p in found:
        os.rmdir(p)
    return found


def installed(package):
    done = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return done.returncode == 0 and "installed" in done.stdout and "not-installed" not in done.stdout


def newest_source_time():
    newest = 0.0
    for root, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = [d for d in dirs if not d.startswith(("build", ".git", ".cache", "obj-")) and d != "__pycache__"]
        for name in files:
            newest = max(newest, os.lstat(os.path.join(root, name)).st_mtime)
    return newest


def deb_files():
    return [os.path.join(DEB_DIR, "%s_1.0_%s.deb" % (p, arch())) for p in PACKAGES]


def arch():
    return run("dpkg", "--print-architecture").stdout.strip()


def paths_in(deb):
    """The paths a package installs (its folders too), as absolute paths."""
    paths = []
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        name = line.split(None, 5)[5].split(" -> ")[0]
        path = "/" + name.lstrip("./").rstrip("/")
        if path != "/":
            paths.append(path)
    return paths


@pytest.fixture(scope="module")
def debs():
    files = deb_files()
    if not all(os.path.isfile(f) for f in files) or min(os.path.getmtime(f) for f in files) < newest_source_time():
        run(os.path.join(SOURCE_DIR, "tools", "debian-package.sh"), DEB_DIR, cwd=SOURCE_DIR)
    assert all(os.path.isfile(f) for f in files), os.listdir(DEB_DIR)
    return files


def end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class OtherHost:
    """A host of the test's own: a network namespace (held by a sleeping process) joined to this
    host by a veth pair, with an address on each end in 198.18.0.0/15 (reserved for tests of
    network devices). Leaving it ends the process, which takes the namespace and both ends away."""

    def __init__(self):
        tag = "%x" % (os.getpid() & 0xFFFF)
        self.host_if, self.peer_if = "g22h" + tag, "g22n" + tag
        net = random.Random().randrange(1, 0x4000) * 4
        self.host_address = "198.18.%d.%d" % (net >> 8, (net & 0xFF) + 1)
        self.peer_address = "198.18.%d.%d" % (net >> 8, (net & 0xFF) + 2)
        self.holder = None

    def __enter__(self):
        # The holder ends with this process too, should the test be killed before it removes the host.
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"], preexec_fn=end_with_parent)
        try:
            ns = "/proc/%d/ns/net" % self.holder.pid
            for _ in range(100):  # until unshare has moved the process into its namespace
                if os.readlink(ns) != os.readlink("/proc/self/ns/net"):
                    break
                time.sleep(0.05)
            run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.peer_if)
            run("ip", "link", "set", self.peer_if, "netns", str(self.holder.pid))
            run("ip", "addr", "add", self.host_address + "/30", "dev", self.host_if)
            run("ip", "link", "set", self.host_if, "up")
            self.inside("ip", "addr", "add", self.peer_address + "/30", "dev", self.peer_if)
            self.inside("ip", "link", "set", self.peer_if, "up")
            self.inside("ip", "link", "set", "lo", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def inside(self, *args, check=True):
        return run("nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, *args, check=check, timeout=60)

    def status_of(self, url):
        done = self.inside("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", url)
        return int(done.stdout)

    def __exit__(self, *exc):
        run("ip", "link", "del", self.host_if, check=False)  # also the peer, wherever it is
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()


def build_calculator_with_the_kit(folder):
    """The sample Calculator as a service author builds it: against the installed apache2gsoap-dev."""
    project = os.path.join(folder, "calculator")
    os.makedirs(project)
    sources = os.path.join(SOURCE_DIR, "services", "calculator")
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.16)\nproject(calculator LANGUAGES C CXX)\n"
                "set(CMAKE_CXX_STANDARD 17)\nfind_package(Apache2GSoap 1.0 REQUIRED)\n"
                "gsoap_service_library(NAME calculator DEFINITION %s/calculator.h SERVICE_NAME Calculator\n"
                "                      SOURCES %s/calculator.cpp %s/operations.cpp)\n" % (sources, sources, sources))
    build = os.path.join(project, "build")
    run("cmake", "-S", project, "-B", build)
    run("cmake", "--build", build, "-j", "4")
    return os.path.join(build, "calculator.so"), os.path.join(build, "wsdl", "Calculator.wsdl")


class SystemApache:
    """The system's apache2 on /etc/apache2, with the test's envvars (its own pid file and folders)."""

    def __init__(self, folder, home, port):
        self.folder = folder
        self.port = port
        self.log_dir = os.path.join(folder, "log")
        os.makedirs(self.log_dir)
        self.pid_file = os.path.join(folder, "run", "apache2.pid")
        self.envvars = os.path.join(folder, "envvars")
        with open(self.envvars, "w") as f:
            f.write(". /etc/apache2/envvars\n"
                    "export APACHE_PID_FILE=%s\nexport APACHE_RUN_DIR=%s/run\nexport APACHE_LOCK_DIR=%s/lock\n"
                    "export APACHE_LOG_DIR=%s\nexport VENTREL_HOME=%s\n"
                    % (self.pid_file, folder, folder, self.log_dir, home))
        self.env = dict(os.environ, APACHE_ENVVARS=self.envvars)
        self.env.pop("APACHE_CONFDIR", None)

    def ctl(self, *args, check=True):
        # apache2ctl -k ... runs apache2 itself (its start/stop words may hand over to systemd).
        return run("apache2ctl", *args, env=self.env, check=check, timeout=120)

    def pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def start(self):
        self.ctl("-k", "start")
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                if self.pid() and requests.get(self.url("/"), timeout=2).status_code:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.2)
        raise AssertionError("apache2 did not answer: " + self.error_log())

    def stop(self):
        pid = self.pid()
        if pid is None:
            return
        self.ctl("-k", "stop", check=False)
        deadline = time.time() + 20
        while time.time() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.1)
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, signal.SIGKILL)

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.port, path)

    def error_log(self):
        path = os.path.join(self.log_dir, "error.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""


@pytest.fixture(scope="module")
def system(debs):
    """The packages installed and the system's apache2 serving; everything as before afterwards."""
    with MachineLock():
        # An earlier run that was killed may have left the packages installed.
        left = [p for p in PACKAGES if installed(p)]
        if left:
            run("apt-get", "purge", "-y", *APT_LOCK, *left, env=APT_ENV)
        folder = tempfile.mkdtemp(prefix="apache2gsoap-deb-", dir="/tmp")
        os.chmod(folder, 0o755)
        with open(PORTS_CONF, "rb") as f:
            ports_conf = f.read()
        ports_mode = os.stat(PORTS_CONF).st_mode
        made_policy = not os.path.exists("/usr/sbin/policy-rc.d")
        before = system_state()
        cgid_before = run("a2query", "-q", "-m", "cgid", check=False).returncode
        paths = {deb: paths_in(deb) for deb in debs}
        existed = {p for listed in paths.values() for p in listed if os.path.lexists(p)}
        result = {"before": before, "paths": paths, "existed": existed, "folder": folder, "ports_conf": ports_conf,
                  "debs": debs, "cgid_before": cgid_before}
        apache = None
        try:
            if made_policy:
                # The maintainer scripts restart apache2 through invoke-rc.d: not the system's own
                # service on port 80 while this test runs.
                with open("/usr/sbin/policy-rc.d", "w") as f:
                    f.write("#!/bin/sh\nexit 101\n")
                os.chmod("/usr/sbin/policy-rc.d", 0o755)
            run("apt-get", "install", "-y", "--no-install-recommends", *APT_LOCK, *debs, env=APT_ENV)
            calculator, wsdl = build_calculator_with_the_kit(folder)
            os.makedirs("/usr/share/apache2gsoap/wsdl", exist_ok=True)
            shutil.copy(wsdl, "/usr/share/apache2gsoap/wsdl/Calculator.wsdl")
            # The smallest installation: a root-owned folder with a settings file that the README gives.
            home = os.path.join(folder, "ventrel")
            os.makedirs(home)
            with open(os.path.join(home, "ventrel.settings"), "w") as f:
                f.write("COR_MIRROR_LOG=%s/run/CorvaneError.txt\n" % home)
            with OtherHost() as other:
                apache = SystemApache(folder, home, free_port())
                site = os.path.join(folder, "site.conf")
                with open(site, "w") as f:
                    f.write("<Location /corvane>\n    SOAPLibrary \"%s\"\n</Location>\n"
                            "<Location /uncompressed>\n    SOAPLibrary \"%s\"\n    SetEnv no-gzip 1\n</Location>\n"
                            % (calculator, calculator))
                with open(PORTS_CONF, "wb") as f:
                    f.write(b"Listen 127.0.0.1:%d\nListen %s:%d\nInclude %s\n"
                            % (apache.port, other.host_address.encode(), apache.port, site.encode()))
                result.update(apache=apache, other=other, home=home, configtest=apache.ctl("configtest", check=False))
                if result["configtest"].returncode == 0:
                    apache.start()
                yield result
        finally:
            if apache is not None:
                apache.stop()
            with open(PORTS_CONF, "wb") as f:
                f.write(ports_conf)
            os.chmod(PORTS_CONF, ports_mode)
            if os.path.exists("/usr/share/apache2gsoap/wsdl/Calculator.wsdl"):
                os.unlink("/usr/share/apache2gsoap/wsdl/Calculator.wsdl")
            if any(installed(p) for p in PACKAGES):
                run("apt-get", "purge", "-y", *APT_LOCK, *PACKAGES, env=APT_ENV, check=False)
            if cgid_before != 0:
                run("a2dismod", "-f", "-p", "-q", "cgid", check=False)
            remove_new_state_folders(before)
            if made_policy:
                os.unlink("/usr/sbin/policy-rc.d")
            shutil.rmtree(folder, ignore_errors=True)


def test_lintian_reports_no_errors(debs):
    changes = os.path.join(DEB_DIR, "apache2gsoap_1.0_%s.changes" % arch())
    done = run("lintian", "--fail-on", "error", "--display-info", changes, check=False)
    print(done.stdout + done.stderr)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not re.search(r"(?m)^E: ", done.stdout), done.stdout


def test_installed_module_is_enabled_and_serves_through_the_system_apache(system):
    apache = system["apache"]
    assert run("a2query", "-m", "apache2gsoap").stdout.startswith("apache2gsoap (enabled")
    assert run("a2query", "-c", "apache2gsoap-wsdl").stdout.startswith("apache2gsoap-wsdl (enabled")
    assert run("a2query", "-m", "cgid").stdout.startswith("cgid (enabled")  # the WSDL package's generator
    with open("/etc/apache2/mods-enabled/apache2gsoap.load") as f:
        assert f.read() == "LoadModule apache2gsoapmodule /usr/lib/apache2/modules/mod_apache2gsoap.so\n"
    test = system["configtest"]
    assert test.returncode == 0 and "Syntax OK" in test.stdout + test.stderr, test.stdout + test.stderr
    r = requests.post(apache.url("/corvane/soap"), data=soap_envelope("<tns:add><a>2</a><b>40</b></tns:add>"),
                      headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}, timeout=20)
    assert r.status_code == 200 and "<result>42</result>" in r.text, r.text
    r = requests.get(apache.url("/corvane/service/Calculator?wsdl"), timeout=20)
    assert r.status_code == 200 and 'name="Calculator"' in r.text, r.text[:500]
    assert 'location="http://127.0.0.1:%d/corvane/soap"' % apache.port in r.text
    # The parent made the run folder for httpd's User: the root-owned installation stays root's.
    run_folder = os.path.join(system["home"], "run")
    assert os.stat(run_folder).st_uid == pwd.getpwnam("www-data").pw_uid
    assert os.stat(system["home"]).st_uid == 0
    log = apache.error_log()
    assert not UNEXPECTED_LOG_PATTERN.search(log), log
    assert "Permission denied" not in log, log


def test_administrative_urls_answer_the_local_host_only(system):
    apache, other = system["apache"], system["other"]
    offset = len(apache.error_log())
    for path in ADMIN_PATHS:
        assert other.status_of(apache.url(path, other.host_address)) == 403, path
    # The same server answers the other host elsewhere, and the local host on these paths.
    assert other.status_of(apache.url("/corvane/log", other.host_address)) == 200
    for path in ("/corvane/view_mirrorerrorlog", "/server-status", "/wsdl/protocol?Calculator"):
        assert requests.get(apache.url(path), timeout=20).status_code != 403, path
    denied = [line for line in apache.error_log()[offset:].splitlines()
              if re.search(CLIENT_DENIED, line) and "client %s:" % other.peer_address in line]
    assert len(denied) == len(ADMIN_PATHS), denied


PRODUCTION = "/etc/apache2/conf-available/apache2gsoap-production.conf"


def add_request():
    return soap_envelope("<tns:add><a>2</a><b>40</b></tns:add>")


def test_production_settings_ship_for_a2enconf(system):
    """The demo's production settings, in conf-available and left to the operator: enabled, they are in force
    (a body above LimitRequestBody gets 413 before any library sees it); removing the module disables them,
    so that httpd does not meet its directives without it, and installing it again enables them again."""
    apache = system["apache"]
    with open(os.path.join(SOURCE_DIR, "demo", "conf.d", "10-production.conf.in")) as f:
        demo = f.read().replace("@MODULES_DIR@", "/usr/lib/apache2/modules")
    with open(PRODUCTION) as f:
        assert f.read().endswith(demo)
    assert run("a2query", "-q", "-c", "apache2gsoap-production", check=False).returncode != 0  # not enabled
    big = {"Content-Type": "text/xml", "Content-Length": str(10485760 + 1)}
    run("a2enconf", "-q", "apache2gsoap-production")
    try:
        test = apache.ctl("configtest", check=False)
        assert test.returncode == 0, test.stdout + test.stderr
        apache.stop()
        apache.start()
        assert raw_status(apache.port, "POST /corvane/soap", big) == 413
        r = requests.post(apache.url("/corvane/soap"), data=add_request(), headers={"Content-Type": "text/xml"},
                          timeout=20)
        assert r.status_code == 200 and "<result>42</result>" in r.text
        apache.stop()
        modules = [deb for deb in system["debs"] if "/libapache2-mod-" in deb or "/apache2gsoap-dev_" in deb]
        run("apt-get", "remove", "-y", *APT_LOCK, "libapache2-mod-apache2gsoap", "apache2gsoap-dev", env=APT_ENV)
        assert run("a2query", "-q", "-c", "apache2gsoap-production", check=False).returncode == 33
        run("apt-get", "install", "-y", "--no-install-recommends", *APT_LOCK, *modules, env=APT_ENV)
        assert run("a2query", "-c", "apache2gsoap-production").stdout.startswith("apache2gsoap-production (enabled")
    finally:
        run("a2disconf", "-q", "apache2gsoap-production", check=False)
        apache.stop()
        apache.start()
    assert raw_status(apache.port, "POST /corvane/soap", big) != 413


def raw_status(port, request_line, headers):
    """The status of a request that sends its line and headers only."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                   % (request_line, "".join("%s: %s\r\n" % item for item in headers.items()))).encode())
        return int(s.recv(4096).split(b" ", 2)[1])


def test_debian_compresses_text_xml_unless_a_section_turns_it_off(system):
    """Debian enables mod_deflate with text/xml among its types (deflate.conf): SOAP 1.1 answers are
    compressed for a client that accepts gzip; `SetEnv no-gzip 1` in a service's section turns that off."""
    if run("a2query", "-q", "-m", "deflate", check=False).returncode != 0:
        pytest.skip("mod_deflate is not enabled on this system")
    with open("/etc/apache2/mods-available/deflate.conf") as f:
        assert re.search(r"AddOutputFilterByType DEFLATE[^\n]* text/xml", f.read())
    apache = system["apache"]
    headers = {"Content-Type": "text/xml; charset=utf-8", "Accept-Encoding": "gzip"}
    for path, encoding in (("/corvane/soap", "gzip"), ("/uncompressed", None)):
        r = requests.post(apache.url(path), data=add_request(), headers=headers, timeout=20)
        assert r.status_code == 200 and "<result>42</result>" in r.text, r.text
        assert r.headers.get("Content-Encoding") == encoding, (path, r.headers)


def test_purge_leaves_no_file_behind(system):
    system["apache"].stop()
    # What the test itself put beside the packages goes first: its ports.conf and the WSDL it copied.
    with open(PORTS_CONF, "wb") as f:
        f.write(system["ports_conf"])
    os.unlink("/usr/share/apache2gsoap/wsdl/Calculator.wsdl")
    run("apt-get", "purge", "-y", *APT_LOCK, *PACKAGES, env=APT_ENV)
    left = sorted(p for listed in system["paths"].values() for p in listed
                  if os.path.lexists(p) and p not in system["existed"])
    print("left by purge among the packages' paths: %s" % left)
    assert left == []
    # mod_cgid stays enabled (other CGI programs may use it): disabled here when it was not before.
    if system["cgid_before"] != 0:
        assert run("a2query", "-m", "cgid").stdout.startswith("cgid (enabled by maintainer script")
        run("a2dismod", "-f", "-p", "-q", "cgid")
    after = system_state()
    added = sorted(set(after) - set(system["before"]))
    removed = sorted(set(system["before"]) - set(after))
    changed = sorted(p for p in set(after) & set(system["before"]) if after[p] != system["before"][p])
    print("after purge, beside the state before: added %s, removed %s, changed %s" % (added, removed, changed))
    assert (removed, changed) == ([], [])
    # apache2's own a2enmod state store may gain empty folders (disabled_by_maint, ...) the first time
    # any package's module or configuration is disabled on a machine; nothing of the packages' own.
    assert added == remove_new_state_folders(system["before"])
    assert system_state() == system["before"]
