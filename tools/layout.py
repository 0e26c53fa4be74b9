#!/usr/bin/python3
"""Lays out a Ventrel installation with a web server directory that runs the module.

The tree (VENTREL_HOME):
  ventrel.settings          installation settings (KEY=VALUE)
  apache/                   the web server's directory (directory type 8) and httpd's ServerRoot
    conf/httpd.conf         generated from demo/httpd.conf.in (its first Listen line is the HTTP port)
    conf/ssl.conf           generated from demo/ssl.conf.in (its Listen line is the HTTPS port)
    conf/conf.d/*.conf      the module's sections: demo/conf.d/*.conf.in and any given fragments
    conf/ssl/               the self-signed certificate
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

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES_DIR = "/usr/lib/apache2/modules"

MPM_CONF = {
    "event": """<IfModule mpm_event_module>
    StartServers {servers}
    ServerLimit {servers}
    MinSpareThreads 1
    MaxSpareThreads {max_threads}
    ThreadsPerChild {threads}
    MaxRequestWorkers {max_threads}
    MaxConnectionsPerChild 0
</IfModule>""",
    "worker": """<IfModule mpm_worker_module>
    StartServers {servers}
    ServerLimit {servers}
    MinSpareThreads 1
    MaxSpareThreads {max_threads}
    ThreadsPerChild {threads}
    MaxRequestWorkers {max_threads}
    MaxConnectionsPerChild 0
</IfModule>""",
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


def make_certificate(ssl_dir):
    crt = os.path.join(ssl_dir, "server.crt")
    key = os.path.join(ssl_dir, "server.key")
    if os.path.exists(crt) and os.path.exists(key):
        return
    os.makedirs(ssl_dir, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", crt],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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
    os.makedirs(home, exist_ok=True)
    copy_tree(os.path.join(SOURCE_DIR, "demo", "home"), home, values)

    apache = os.path.join(home, "apache")
    conf = os.path.join(apache, "conf")
    conf_d = os.path.join(conf, "conf.d")
    for sub in ("conf", "htdocs", "logs", "run"):
        os.makedirs(os.path.join(apache, sub), exist_ok=True)
    os.makedirs(os.path.join(home, "run"), exist_ok=True)
    if os.path.isdir(conf_d):
        shutil.rmtree(conf_d)
    os.makedirs(conf_d)

    if settings:
        path = os.path.join(home, "ventrel.settings")
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for key, value in settings.items():
            lines = [line for line in lines if not line.startswith(key + "=")]
            if value is not None:
                lines.append("%s=%s" % (key, value))
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    sources = []
    if default_fragments:
        frag_dir = os.path.join(SOURCE_DIR, "demo", "conf.d")
        sources += [os.path.join(frag_dir, n) for n in sorted(os.listdir(frag_dir)) if n.endswith(".conf.in")]
    for index, fragment in enumerate(fragments or []):
        sources.append(fragment)
    for index, fragment in enumerate(sources):
        if os.path.exists(fragment):
            with open(fragment, encoding="utf-8") as f:
                text = f.read()
            name = os.path.basename(fragment)
        else:  # the fragment is configuration text itself
            text, name = fragment, "90-given-%02d.conf.in" % index
        if name.endswith(".in"):
            name = name[:-3]
        if not name.endswith(".conf"):
            name += ".conf"
        with open(os.path.join(conf_d, name), "w", encoding="utf-8") as f:
            f.write(fill(text, values))

    user = httpd_user()
    user_directives = ""
    if user is not None:
        group = user.pw_gid
        import grp
        user_directives = "User %s\nGroup %s" % (user.pw_name, grp.getgrgid(group).gr_name)
    mpm_values = {"servers": servers, "threads": threads, "max_threads": servers * threads,
                  "prefork_limit": max(servers, threads)}
    values.update({
        "USER_DIRECTIVES": user_directives,
        "MPM_CONF": MPM_CONF[mpm].format(**mpm_values),
        "ERROR_LOG": error_log or os.path.join(apache, "logs", "error_log"),
        "LOG_LEVEL": log_level,
        "TIMEOUT": timeout,
        "EXTRA_INCLUDES": "\n".join('Include "%s"' % os.path.abspath(p) for p in extra_conf),
    })
    with open(os.path.join(SOURCE_DIR, "demo", "httpd.conf.in"), encoding="utf-8") as f:
        httpd_conf = fill(f.read(), values)
    with open(os.path.join(conf, "httpd.conf"), "w", encoding="utf-8") as f:
        f.write(httpd_conf)
    with open(os.path.join(SOURCE_DIR, "demo", "ssl.conf.in"), encoding="utf-8") as f:
        ssl_conf = fill(f.read(), values)
    with open(os.path.join(conf, "ssl.conf"), "w", encoding="utf-8") as f:
        f.write(ssl_conf)

    ssl_dir = os.path.join(conf, "ssl")
    if certificate_from and not os.path.exists(os.path.join(ssl_dir, "server.crt")):
        os.makedirs(ssl_dir, exist_ok=True)
        for name in ("server.crt", "server.key"):
            shutil.copy2(os.path.join(certificate_from, name), os.path.join(ssl_dir, name))
    make_certificate(ssl_dir)

    if user is not None:
        # The children need to write the mirror log, lock files and the installation's run folder.
        for root, dirs, files in os.walk(home):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), user.pw_uid, user.pw_gid)
        os.chown(home, user.pw_uid, user.pw_gid)
        os.chmod(os.path.join(ssl_dir, "server.key"), 0o600)
    return os.path.join(conf, "httpd.conf")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--home", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--ssl-port", type=int, default=8443)
    parser.add_argument("--mpm", default="event", choices=sorted(MPM_CONF))
    parser.add_argument("--error-log")
    parser.add_argument("--extra-conf", action="append", default=[])
    parser.add_argument("--servers", type=int, default=2)
    parser.add_argument("--threads", type=int, default=25)
    args = parser.parse_args()
    print(layout(args.home, args.build, args.port, args.ssl_port, mpm=args.mpm, error_log=args.error_log,
                 extra_conf=args.extra_conf, servers=args.servers, threads=args.threads))


if __name__ == "__main__":
    sys.exit(main())
