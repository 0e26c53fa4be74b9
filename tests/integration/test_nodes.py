"""Several module nodes behind httpd's own balancer (demo/nodes, tools/nodes.py): SOAP and WSDL through the
front, requests spread over the nodes, failover when a node stops under load, and administrative URLs that
no client reaches through the front.

Every node here adds "X-Node: nodeN" to its answers (test instrumentation, not in the shipped files), so a
test sees which node served a request.
"""
import datetime
import os
import re
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
from collections import Counter

import pytest
import requests
import zeep

import harness
import nodes
from harness import Front, Httpd, TNS, soap_envelope as envelope

WSDL_NS = {"wsdl": "http://schemas.xmlsoap.org/wsdl/", "soap": "http://schemas.xmlsoap.org/wsdl/soap/"}
BINDING = "{%s}Calculator" % TNS
ADMIN_PATHS = ["/corvane/toggle_mirrorerrorlog", "/corvane/view_mirrorerrorlog", "/corvane/delete_mirrorerrorlog",
               "/corvane/spawndaemon?abcdX", "/Corvane/View_MirrorErrorLog", "/corvane/%76iew_mirrorerrorlog",
               "/corvane/view_mirrorerrorlog/", "/wsdl/protocol?style=doc-lit&protocol=Calculator"]

# The test's stand-in for a client on another host: connections from 127.0.0.2 are an outer proxy whose
# last X-Forwarded-For entry the front believes, so the front sees that entry as its client.
REMOTE = "192.0.2.10"
REMOTE_HOP = "127.0.0.2"
FRONT_SEES_REMOTE_CLIENTS = """
LoadModule remoteip_module @MODULES_DIR@/mod_remoteip.so
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy %s
""" % REMOTE_HOP


def add_request(a, b):
    return envelope("<tns:add><a>%d</a><b>%d</b></tns:add>" % (a, b))


def result_of(content):
    return ET.fromstring(content).find(".//result").text


def node(cluster, index, **kw):
    served_by = ("<IfModule !headers_module>\n    LoadModule headers_module @MODULES_DIR@/mod_headers.so\n"
                 "</IfModule>\nHeader always set X-Node node%d\n" % index)
    return Httpd("nodes-%s-node%d" % (cluster, index), fragments=[nodes.node_conf("127.0.0.1"), served_by], **kw)


class Cluster:
    def __init__(self, name, count=2, **node_kw):
        self.nodes = [node(name, i + 1, **node_kw) for i in range(count)]
        self.front = Front("nodes-front-" + name, self.nodes, front_conf=[FRONT_SEES_REMOTE_CLIENTS])

    def __enter__(self):
        for n in self.nodes:
            n.start()
        self.front.start()
        return self

    def __exit__(self, *exc):
        self.front.stop()
        for n in self.nodes:
            n.stop()


@pytest.fixture(scope="module")
def cluster():
    with Cluster("main", servers=2, threads=16) as c:
        yield c
        for server in [c.front] + c.nodes:
            server.assert_no_crash()


def raw_status(port, target, headers=(), source="127.0.0.1", method="GET"):
    """Status of one request sent as written (no client library re-quoting), from the given source address."""
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % port, "Connection: close"]
    lines += list(headers)
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    return int(head.split(b" ", 2)[1])


# -- through the front -------------------------------------------------------------------------------

def test_zeep_from_the_fronts_wsdl_calls_through_the_front(cluster):
    front = cluster.front.url("")
    client = zeep.Client(front + "/corvane/service/Calculator?wsdl")
    # Bound to the front by name here; that the WSDL's own address is the front's is the next test.
    service = client.create_service(BINDING, front + "/corvane/soap")
    assert service.add(a=2, b=3.5) == 5.5
    assert service.echo(text="h\u00e9llo through the front") == "h\u00e9llo through the front"
    # And the front's answers really come from the nodes.
    r = requests.post(front + "/corvane/soap", data=add_request(20, 22), timeout=10,
                      headers={"Content-Type": "text/xml"})
    assert r.status_code == 200 and result_of(r.content) == "42"
    assert r.headers["X-Node"] in ("node1", "node2")


@pytest.mark.skipif(harness.WITHOUT_HTTP2, reason="this run leaves mod_http2 out")
def test_front_speaks_h2c_to_clients(cluster):
    done = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-w", "\\n%{http_version}", "-H",
                           "Content-Type: text/xml", "--data-binary", add_request(40, 2).decode(),
                           cluster.front.url("/corvane/soap")], capture_output=True, timeout=30)
    body, _, version = done.stdout.rpartition(b"\n")
    assert version == b"2" and result_of(body) == "42"


def test_the_wsdls_address_is_the_fronts(cluster):
    r = requests.get(cluster.front.url("/corvane/service/Calculator?wsdl"), timeout=30)
    assert r.status_code == 200
    address = ET.fromstring(r.content).find(".//wsdl:port/soap:address", WSDL_NS).get("location")
    assert address == cluster.front.url("/corvane/soap")


def test_requests_spread_over_the_nodes(cluster):
    served = Counter()
    with requests.Session() as s:  # one kept-alive client connection: the front still spreads per request
        for i in range(40):
            r = s.post(cluster.front.url("/corvane/soap"), data=add_request(i, 1), timeout=10,
                       headers={"Content-Type": "text/xml"})
            assert r.status_code == 200 and result_of(r.content) == str(i + 1)
            served[r.headers["X-Node"]] += 1
    assert set(served) == {"node1", "node2"}
    assert min(served.values()) >= 15, served  # byrequests: close to half each


# -- administrative URLs -----------------------------------------------------------------------------

@pytest.mark.error_log(harness.CLIENT_DENIED)
@pytest.mark.parametrize("target", ADMIN_PATHS)
def test_front_passes_no_administrative_url(cluster, target):
    port = cluster.front.port
    # A client on another host, with and without a forged X-Forwarded-For naming a local address; and a
    # client on the front's own host: the front refuses them all (they are per node).
    assert raw_status(port, target, ["X-Forwarded-For: " + REMOTE], source=REMOTE_HOP) == 403
    assert raw_status(port, target, ["X-Forwarded-For: 127.0.0.1, " + REMOTE], source=REMOTE_HOP) == 403
    assert raw_status(port, target, ["X-Forwarded-For: 127.0.0.1"]) == 403
    assert raw_status(port, target) == 403


def test_remote_clients_are_served_through_the_front(cluster):
    r = raw_status(cluster.front.port, "/corvane/log", ["X-Forwarded-For: " + REMOTE], source=REMOTE_HOP)
    assert r == 200


@pytest.mark.error_log(harness.CLIENT_DENIED)
@pytest.mark.parametrize("forwarded,status", [
    (None, 200),                              # a client on the node's own host
    ("127.0.0.1", 200),                       # a local client, as the front forwards it
    (REMOTE, 403),                            # a remote client, as the front forwards it
    ("127.0.0.1, " + REMOTE, 403),            # ... that wrote its own X-Forwarded-For first
    ("127.0.0.1, 127.0.0.1, " + REMOTE, 403),
])
def test_nodes_see_the_client_the_front_names(cluster, forwarded, status):
    # The nodes' own rule, behind the front's: requests as the front (at 127.0.0.1) sends them.
    headers = [] if forwarded is None else ["X-Forwarded-For: " + forwarded]
    for n in cluster.nodes:
        assert raw_status(n.port, "/corvane/view_mirrorerrorlog", headers) == status
        assert raw_status(n.port, "/wsdl/protocol?style=doc-lit&protocol=Calculator", headers) == status


# -- failover ----------------------------------------------------------------------------------------

# What the front reports about the node it loses: the requests it held, and its refused connections.
FRONT_LOSES_A_NODE = (r"\[proxy(_http)?:error\] .*(AH01102: error reading status line|AH00898: Error reading from remote|"
                      r"AH00957: .*attempt to connect|AH00959: ap_proxy_connect_backend disabling worker|"
                      r"AH00940: http: disabled connection for|AH01114: HTTP: failed to make connection)")


@pytest.mark.error_log(FRONT_LOSES_A_NODE)
def test_a_node_stopped_under_load_fails_over():
    with Cluster("failover", servers=1, threads=32) as c:
        answers = []  # (time, status, node, right)
        stop = threading.Event()

        def client(k):
            i = 0
            with requests.Session() as s:
                while not stop.is_set():
                    i += 1
                    a, b = k * 100000 + i, 7
                    try:
                        r = s.post(c.front.url("/corvane/soap"), data=add_request(a, b), timeout=10,
                                   headers={"Content-Type": "text/xml"})
                    except requests.RequestException:
                        answers.append((time.time(), None, None, None))
                        continue
                    right = r.status_code == 200 and result_of(r.content) == str(a + b)
                    answers.append((time.time(), r.status_code, r.headers.get("X-Node"), right))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        stopping = time.time()
        c.nodes[1].stop()
        stopped = time.time()
        time.sleep(2.0)
        stop.set()
        for t in threads:
            t.join(timeout=30)

        before = [x for x in answers if x[0] < stopped]
        after = [x for x in answers if x[0] > stopped + 0.5]
        assert {x[2] for x in before if x[1] == 200} == {"node1", "node2"}
        # Every answer that arrives as a success is the right sum.
        assert all(x[3] for x in answers if x[1] == 200)
        # Only requests that met node2 as it went can fail: a gateway error, or (a request on a kept-alive
        # connection to the front, which the client may send again) the front closes without an answer.
        failed = [x for x in answers if x[1] != 200]
        assert all(stopping <= x[0] <= stopped + 0.5 for x in failed), (stopping, stopped, failed)
        assert {x[1] for x in failed} <= {502, 503, None}
        # Soon after, node1 serves everything.
        assert len(after) > 50
        assert all(x[1] == 200 and x[2] == "node1" for x in after)
        c.front.assert_no_crash()


# -- the shipped sizes under load ---------------------------------------------------------------------

LOAD_SECONDS = 3
# What the front logs for a request it had sent to a node that died before answering it.
LOST_ON_NODE = r"\[proxy(_http)?:error\] .*(AH01102: error reading status line from remote server|AH00898: )"


def wrk_through(front, body_file, connections, seconds):
    """wrk posting the add for `seconds` with `connections` clients; returns (requests, failures, output)."""
    command = ["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s",
               "-s", os.path.join(harness.SOURCE_DIR, "bench", "post.lua"), front.url("/corvane/soap")]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=dict(os.environ, WRK_BODY_FILE=body_file))


def wrk_counts(out):
    requests_done = int(re.search(r"(\d+) requests in", out).group(1))
    failures = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        failures += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        failures += int(m.group(1))
    return requests_done, failures


@pytest.fixture(scope="module")
def shipped_cluster(tmp_path_factory):
    """Front and two nodes with the MPMs and sizes the demo ships (demo/nodes/front.conf.in, demo/mpm.conf.in)."""
    body_file = str(tmp_path_factory.mktemp("nodes") / "add.xml")
    with open(body_file, "wb") as f:
        f.write(add_request(2, 3))
    with Cluster("shipped", servers=None, mpm=nodes.SHIPPED_MPM) as c:
        c.body_file = body_file
        yield c


@pytest.mark.parametrize("connections", [64, 500])
def test_the_front_holds_its_clients_while_both_nodes_live(shipped_cluster, connections):
    c = shipped_cluster
    out = wrk_through(c.front, c.body_file, connections, LOAD_SECONDS).communicate(timeout=LOAD_SECONDS + 60)[0]
    done, failures = wrk_counts(out)
    assert done > 1000 and failures == 0, out
    for server in [c.front] + c.nodes:
        assert "AH00484" not in server.error_log()  # no server reached MaxRequestWorkers
        assert server.unexpected_log_lines() == []


@pytest.mark.error_log(FRONT_LOSES_A_NODE)
def test_a_killed_node_fails_only_the_requests_it_held(shipped_cluster):
    c = shipped_cluster
    offset = c.front.error_log_size()
    load = wrk_through(c.front, c.body_file, 64, LOAD_SECONDS + 1)
    time.sleep(1.5)
    killed_at = time.time()
    victim = c.nodes[1]
    victim_port = victim.port
    victim.kill()
    out = load.communicate(timeout=LOAD_SECONDS + 60)[0]
    done, failures = wrk_counts(out)
    log = c.front.error_log_since(offset)
    lost = [line for line in log.splitlines() if re.search(LOST_ON_NODE, line)]
    # Each failure is a request that the front had handed to the node when it died (the front logs each
    # one), all of them in the moment the node went; the front went on serving through the other node.
    assert failures <= len(lost), (failures, lost, out)
    assert all(("127.0.0.1:%d" % victim_port) in line for line in lost if "AH01102" in line), lost
    stamps = [log_time(line) for line in lost]
    assert all(killed_at - 0.5 <= t <= killed_at + 1.0 for t in stamps), (killed_at, stamps)
    assert done > 1000, out
    r = requests.post(c.front.url("/corvane/soap"), data=add_request(20, 22), timeout=10,
                      headers={"Content-Type": "text/xml"})
    assert r.status_code == 200 and result_of(r.content) == "42" and r.headers["X-Node"] == "node1"
    victim.start()


def log_time(line):
    """The time of an error log line ([Fri Dec 25 04:34:41.884123 2026] ...) as a Unix time."""
    stamp = re.match(r"\[(\w+ \w+ +\d+ [\d:]+\.\d+ \d+)\]", line).group(1)
    return datetime.datetime.strptime(stamp, "%a %b %d %H:%M:%S.%f %Y").timestamp()
