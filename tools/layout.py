#!/usr/bin/python3
"""Lays out a Ventrel installation with a web server directory that runs the module.

The tree (VENTREL_HOME):
  ventrel.settings          installation settings (KEY=VALUE)
  apache/                   the web server's directory (directory type 8) and httpd's ServerRoot
    conf/httpd.conf         generated from demo/httpd.conf.in (its first Listen line is the HTTP port)
    conf/ssl.conf           generated from demo/ssl.conf.in (its Listen line is the HTTPS port)
    conf/conf.d/*.conf      the module's sections: demo/conf.d/*.conf.in and any given fragments
    conf/ssl/               the server's certificate (server.crt, server.key) and the demo CA that signed it (ca.crt)
    htdocs/ logs/ run/
  ...                       everything else under demo/home (files ending in .in are filled in)

Placeholders in every .in file: @HOME@ @BUILD@ @SOURCE@ @PORT@ @SSL_PORT@ @MPM@ @MODULES_DIR@.
Used by ./run, ./test and the integration tests (as a module: layout()).
"""
import argparse
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES_DIR = "/usr/lib/apache2/modules"

# mpm_event and mpm_worker take the same directives; only the module they belong to differs.
THREADED_MPM_CONF = """<IfModule {module}>
    StartServers {{servers}}
    ServerLimit {{servers}}
    MinSpareThreads 1
    MaxSpareThreads {{max_threads}}
    # httpd's ThreadLimit of 64 would cut a larger ThreadsPerChild down (and MaxRequestWorkers with it).
    ThreadLimit {{threads}}
    ThreadsPerChild {{threads}}
    MaxRequestWorkers {{max_threads}}
    MaxConnectionsPerChild 0
</IfModule>"""

# The MPM ./run starts; its sizes are demo/mpm.conf.in.
SHIPPED_MPM = "worker"
MPM_CONF = {
    "event": THREADED_MPM_CONF.format(module="mpm_event_module"),
    "worker": THREADED_MPM_CONF.format(module="mpm_worker_module"),
    "prefork": """<IfModule mpm_prefork_module>
    StartServers {servers}
    MinSpareServers 1
    MaxSpareServers {servers}
    ServerLimit {prefork_limit}
    MaxRequestWorkers {prefork_limit}
    MaxConnectionsPerChild 0
</IfModule>""",
}


def httpd_user():
    """The account httpd's children run as when it is started as root (None otherwise)."""
    if os.geteuid() != 0:
        return None
    for name in ("www-data", "daemon", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


def fill(text, values):
    for key, value in values.items():
        text = text.replace("@" + key + "@", str(value))
    return text


def copy_tree(source, target, values):
    for root, dirs, files in os.walk(source):
        rel = os.path.relpath(root, source)
        out_dir = os.path.join(target, rel) if rel != "." else target
        os.makedirs(out_dir, exist_ok=True)
        for name in files:
            src = os.path.join(root, name)
            if name.endswith(".in"):
                dst = os.path.join(out_dir, name[:-3])
                with open(src, encoding="utf-8") as f:
                    text = fill(f.read(), values)
                with open(dst, "w", encoding="utf-8") as f:
                    f.write(text)
                shutil.copymode(src, dst)
            else:
                shutil.copy2(src, os.path.join(out_dir, name))


LEAF_EXTENSIONS = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
"""


def make_certificate(ssl_dir):
    """The demo's server certificate: a leaf (not a CA, so httpd has nothing to warn about) signed by a
    small demo CA made for it. server.crt holds the leaf and the CA (the chain httpd sends), ca.crt the
    CA for clients to trust. The CA's key is thrown away once the leaf is signed: nothing else is ever
    issued under it."""
    files = [os.path.join(ssl_dir, name) for name in ("server.crt", "server.key", "ca.crt")]
    if all(os.path.exists(f) for f in files):
        return
    os.makedirs(ssl_dir, exist_ok=True)
    crt, key, ca_crt = files
    with tempfile.TemporaryDirectory() as work:
        ca_key, csr, leaf = (os.path.join(work, n) for n in ("ca.key", "server.csr", "leaf.crt"))
        extensions = os.path.join(work, "leaf.ext")
        write_text(extensions, LEAF_EXTENSIONS)
        steps = [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
             "-subj", "/CN=mod_apache2gsoap demo CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key, "-out", ca_crt],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
             "-out", csr],
            ["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-set_serial",
             "0x%s" % os.urandom(16).hex(), "-days", "825", "-extfile", extensions, "-out", leaf],
        ]
        for step in steps:
            subprocess.run(step, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o600)
        write_text(crt, read_text(leaf) + read_text(ca_crt))


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def make_directories(home, apache, conf_d):
    """Creates the web server's folders; conf.d starts empty on every run."""
    for sub in ("conf", "htdocs", "logs", "run"):
        os.makedirs(os.path.join(apache, sub), exist_ok=True)
    os.makedirs(os.path.join(home, "run"), exist_ok=True)
    if os.path.isdir(conf_d):
        shutil.rmtree(conf_d)
    os.makedirs(conf_d)


def apply_settings(home, settings):
    """Sets (or, with None, removes) keys of ventrel.settings."""
    if not settings:
        return
    path = os.path.join(home, "ventrel.settings")
    lines = read_text(path).splitlines()
    for key, value in settings.items():
        lines = [line for line in lines if not line.startswith(key + "=")]
        if value is not None:
            lines.append("%s=%s" % (key, value))
    write_text(path, "\n".join(lines) + "\n")


def fragment_sources(default_fragments, fragments):
    """The demo's conf.d templates (when wanted) followed by the given fragments."""
    sources = []
    if default_fragments:
        frag_dir = os.path.join(SOURCE_DIR, "demo", "conf.d")
        sources += [os.path.join(frag_dir, n) for n in sorted(os.listdir(frag_dir)) if n.endswith(".conf.in")]
    return sources + list(fragments or [])


def write_fragments(conf_d, sources, values):
    """Writes each fragment (a file, or configuration text itself) filled in as conf.d/<name>.conf."""
    for index, fragment in enumerate(sources):
        if os.path.exists(fragment):
            text, name = read_text(fragment), os.path.basename(fragment)
        else:
            text, name = fragment, "90-given-%02d.conf.in" % index
        if name.endswith(".in"):
            name = name[:-3]
        if not name.endswith(".conf"):
            name += ".conf"
        write_text(os.path.join(conf_d, name), fill(text, values))


def user_directives(user):
    if user is None:
        return ""
    import grp
    return "User %s\nGroup %s" % (user.pw_name, grp.getgrgid(user.pw_gid).gr_name)


def server_values(user, mpm, servers, threads, error_log, apache, log_level, timeout, extra_conf):
    """The placeholders that only httpd.conf and ssl.conf use."""
    if servers is None:  # the sizes the demo ships
        with open(os.path.join(SOURCE_DIR, "demo", "mpm.conf.in"), encoding="utf-8") as f:
            mpm_conf = f.read()
    else:
        mpm_values = {"servers": servers, "threads": threads, "max_threads": servers * threads,
                      "prefork_limit": max(servers, threads)}
        mpm_conf = MPM_CONF[mpm].format(**mpm_values)
    return {
        "USER_DIRECTIVES": user_directives(user),
        "MPM_CONF": mpm_conf,
        "ERROR_LOG": error_log or os.path.join(apache, "logs", "error_log"),
        "LOG_LEVEL": log_level,
        "TIMEOUT": timeout,
        "EXTRA_INCLUDES": "\n".join('Include "%s"' % os.path.abspath(p) for p in extra_conf),
    }


def install_certificate(ssl_dir, certificate_from):
    """Copies the certificate from certificate_from when there is none yet, else makes one if missing."""
    names = ("server.crt", "server.key", "ca.crt")
    if certificate_from and not os.path.exists(os.path.join(ssl_dir, "server.crt")) and all(
            os.path.exists(os.path.join(certificate_from, name)) for name in names):
        os.makedirs(ssl_dir, exist_ok=True)
        for name in names:
            shutil.copy2(os.path.join(certificate_from, name), os.path.join(ssl_dir, name))
    make_certificate(ssl_dir)


def hand_over(home, ssl_dir, user):
    """Gives the tree to httpd's account: the children write the mirror log, lock files and the run folder."""
    for root, dirs, files in os.walk(home):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), user.pw_uid, user.pw_gid)
    os.chown(home, user.pw_uid, user.pw_gid)
    # The private key stays root's: httpd's parent reads it before it starts the children.
    key = os.path.join(ssl_dir, "server.key")
    os.chown(key, 0, 0)
    os.chmod(key, 0o600)


def layout(home, build, port, ssl_port, mpm="event", error_log=None, fragments=None,
           default_fragments=True, extra_conf=(), settings=None, servers=1, threads=25,
           log_level="warn", timeout=60, certificate_from=None):
    """Writes the installation tree under home and returns the path of its httpd.conf."""
    home = os.path.abspath(home)
    build = os.path.abspath(build)
    values = {
        "HOME": home, "BUILD": build, "SOURCE": SOURCE_DIR, "PORT": port, "SSL_PORT": ssl_port,
        "MPM": mpm, "MODULES_DIR": MODULES_DIR,
    }
    apache = os.path.join(home, "apache")
    conf = os.path.join(apache, "conf")
    conf_d = os.path.join(conf, "conf.d")
    ssl_dir = os.path.join(conf, "ssl")
    user = httpd_user()

    os.makedirs(home, exist_ok=True)
    copy_tree(os.path.join(SOURCE_DIR, "demo", "home"), home, values)
    make_directories(home, apache, conf_d)
    apply_settings(home, settings)
    write_fragments(conf_d, fragment_sources(default_fragments, fragments), values)

    values.update(server_values(user, mpm, servers, threads, error_log, apache, log_level, timeout, extra_conf))
    for name in ("httpd.conf", "ssl.conf"):
        write_text(os.path.join(conf, name), fill(read_text(os.path.join(SOURCE_DIR, "demo", name + ".in")), values))

    install_certificate(ssl_dir, certificate_from)
    if user is not None:
        hand_over(home, ssl_dir, user)
    return os.path.join(conf, "httpd.conf")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--home", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--ssl-port", type=int, default=8443)
    parser.add_argument("--mpm", default=SHIPPED_MPM, choices=sorted(MPM_CONF))
    parser.add_argument("--error-log")
    parser.add_argument("--extra-conf", action="append", default=[])
    # Without --servers: the MPM sizes the demo ships (demo/mpm.conf.in).
    parser.add_argument("--servers", type=int, default=None)
    parser.add_argument("--threads", type=int, default=25)
    args = parser.parse_args()
    print(layout(args.home, args.build, args.port, args.ssl_port, mpm=args.mpm, error_log=args.error_log,
                 extra_conf=args.extra_conf, servers=args.servers, threads=args.threads))


if __name__ == "__main__":
    sys.exit(main())
