#!/usr/bin/python3
"""Several module nodes behind one front httpd (mod_proxy_balancer), all on loopback.

    tools/nodes.py --build build --home build/nodes --nodes 2 --port 8090

lays out build/nodes/front (demo/nodes/front.conf.in) and build/nodes/node1, node2, ... (each an ordinary
installation of the module, see layout.py, with demo/nodes/node.conf.in in its conf.d), starts them, prints
"ready:" once the front answers through every node, and stops them all on Ctrl-C or SIGTERM.
Used as a module by the integration tests and bench/run (layout_front, layout_node).
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layout as _layout  # noqa: E402

SOURCE_DIR = _layout.SOURCE_DIR
NODES_DIR = os.path.join(SOURCE_DIR, "demo", "nodes")
APACHE2 = "/usr/sbin/apache2"


SHIPPED_MPM = _layout.SHIPPED_MPM
# Per front child: at most a thread's worth of connections to a node (front.conf.in's ThreadsPerChild);
# front.conf.in says what each parameter is for.
MEMBER_PARAMETERS = "max=160 acquire=3000 ttl=4 timeout=65 connectiontimeout=2 retry=10"


def members(node_urls):
    """The BalancerMember lines of the front for the nodes' base addresses."""
    return "\n".join('    BalancerMember "%s" %s' % (url, MEMBER_PARAMETERS) for url in node_urls)


def layout_front(home, port, node_urls, error_log=None, log_level="warn"):
    """Writes the front's tree under home (home/apache/{conf,logs,run}); returns its httpd.conf."""
    home = os.path.abspath(home)
    apache = os.path.join(home, "apache")
    for sub in ("conf", "logs", "run"):
        os.makedirs(os.path.join(apache, sub), exist_ok=True)
    user = _layout.httpd_user()
    user_directives = ""
    if user is not None:
        import grp
        user_directives = "User %s\nGroup %s" % (user.pw_name, grp.getgrgid(user.pw_gid).gr_name)
    values = {
        "HOME": home, "PORT": port, "MODULES_DIR": _layout.MODULES_DIR, "USER_DIRECTIVES": user_directives,
        "ERROR_LOG": error_log or os.path.join(apache, "logs", "error_log"), "LOG_LEVEL": log_level,
        "MEMBERS": members(node_urls),
    }
    with open(os.path.join(NODES_DIR, "front.conf.in"), encoding="utf-8") as f:
        text = _layout.fill(f.read(), values)
    conf = os.path.join(apache, "conf", "httpd.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(text)
    return conf


def node_conf(front_address="127.0.0.1"):
    """The configuration text that makes an installation a node behind the front at front_address."""
    with open(os.path.join(NODES_DIR, "node.conf.in"), encoding="utf-8") as f:
        return f.read().replace("@FRONT_ADDRESS@", front_address)


def layout_node(home, build, port, ssl_port, front_address="127.0.0.1", fragments=(), **kw):
    """An ordinary installation of the module (layout.layout) that believes the front's X-Forwarded-For;
    with the MPM and sizes the demo ships unless kw names others (the front's max= counts on them)."""
    kw.setdefault("mpm", SHIPPED_MPM)
    kw.setdefault("servers", None)
    return _layout.layout(home, build, port, ssl_port, fragments=[node_conf(front_address)] + list(fragments), **kw)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def answers(url, timeout=2):
    done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout), url],
                          capture_output=True, text=True)
    return done.stdout.strip() not in ("", "000")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--home", help="default: BUILD/nodes")
    parser.add_argument("--nodes", type=int, default=2)
    parser.add_argument("--port", type=int, default=8090, help="the front's port")
    parser.add_argument("--node-port", type=int, default=0,
                        help="first node's HTTP port (then every next one up); 0: free ports")
    args = parser.parse_args()
    home = os.path.abspath(args.home or os.path.join(args.build, "nodes"))

    ports = []
    for i in range(args.nodes):
        if args.node_port:
            ports.append((args.node_port + 2 * i, args.node_port + 2 * i + 1))
        else:
            ports.append((free_port(), free_port()))
    for port in [args.port] + [p for pair in ports for p in pair]:
        if port_in_use(port):
            print("nodes: port %d on 127.0.0.1 is already in use" % port, file=sys.stderr)
            return 1

    servers = []  # (name, conf, environment)
    for i, (port, ssl_port) in enumerate(ports, 1):
        node_home = os.path.join(home, "node%d" % i)
        conf = layout_node(node_home, args.build, port, ssl_port, error_log=os.path.join(node_home, "error_log"))
        servers.append(("node%d" % i, node_home, conf, dict(os.environ, VENTREL_HOME=node_home)))
    front_home = os.path.join(home, "front")
    front_conf = layout_front(front_home, args.port, ["http://127.0.0.1:%d" % p for p, _ in ports])
    servers.append(("front", front_home, front_conf, dict(os.environ)))

    processes = []

    def stop_all():
        for p in processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in processes:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()

    def on_signal(*_):
        stop_all()
        sys.exit(0)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    for name, server_home, conf, env in servers:
        processes.append(subprocess.Popen([APACHE2, "-d", os.path.join(server_home, "apache"), "-f", conf,
                                           "-DFOREGROUND"], env=env))
    deadline = time.time() + 20
    node_urls = ["http://127.0.0.1:%d/corvane/log" % p for p, _ in ports]
    while not (all(answers(u) for u in node_urls) and answers("http://127.0.0.1:%d/corvane/log" % args.port)):
        if any(p.poll() is not None for p in processes) or time.time() > deadline:
            print("nodes: a server did not start; see the error logs under %s" % home, file=sys.stderr)
            stop_all()
            return 1
        time.sleep(0.1)
    print("ready: http://127.0.0.1:%d/ (front) over %s" % (args.port, ", ".join(
        "http://127.0.0.1:%d/" % p for p, _ in ports)), flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
