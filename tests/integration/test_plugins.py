"""gSOAP's plugins and gSOAP's own authentication behind the module, each beside the same sources built as a
standalone gSOAP server: the logging plugin's byte counts, WS-Addressing answers, Basic (gSOAP's userid and
passwd), HTTP Digest through httpda, and httpd's own authentication in front of the library."""
import base64
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import requests

from harness import BUILD_DIR, SOAP_BOUND_PASSED, Httpd, free_port, read_until_closed, soap_envelope

PG = "http://www.corvane.example/plugged"
WSA = "http://www.w3.org/2005/08/addressing"
STANDALONE = os.path.join(BUILD_DIR, "tests", "fixtures", "standalone", "plugged-standalone")
CLIENT = os.path.join(BUILD_DIR, "tests", "fixtures", "pluggedclient", "plugged-client")
MODULES = "/usr/lib/apache2/modules"
USER, PASSWORD, REALM = "alice", "wonder land", "Plugged"


def echo(text):
    return soap_envelope("<n:echo><text>%s</text></n:echo>" % text, PG, "n")


def whoami(scheme):
    return soap_envelope("<n:whoami><scheme>%s</scheme></n:whoami>" % scheme, PG, "n")


def addressed_echo(text, message_id):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:n="%s" '
            'xmlns:wsa5="%s"><SOAP-ENV:Header><wsa5:MessageID>%s</wsa5:MessageID>'
            '<wsa5:To>http://127.0.0.1/plugged</wsa5:To><wsa5:Action>urn:corvane-example-plugged:echo</wsa5:Action>'
            '</SOAP-ENV:Header><SOAP-ENV:Body><n:echo><text>%s</text></n:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (PG, WSA, message_id, text)).encode()


def relayed_echo(text, reply_to=None, fault_to=None, action=True):
    """An addressed echo whose answer (ReplyTo) or fault (FaultTo) gSOAP's wsaapi relays to an address; without
    its Action the request is a WS-Addressing fault, relayed to FaultTo."""
    headers = "<wsa5:MessageID>urn:uuid:5eed0000-0000-4000-8000-000000000001</wsa5:MessageID>"
    headers += "<wsa5:To>http://127.0.0.1/plugged</wsa5:To>"
    if action:
        headers += "<wsa5:Action>urn:corvane-example-plugged:echo</wsa5:Action>"
    for name, address in (("ReplyTo", reply_to), ("FaultTo", fault_to)):
        if address is not None:
            headers += "<wsa5:%s><wsa5:Address>%s</wsa5:Address></wsa5:%s>" % (name, address, name)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:n="%s" '
            'xmlns:wsa5="%s"><SOAP-ENV:Header>%s</SOAP-ENV:Header><SOAP-ENV:Body><n:echo><text>%s</text></n:echo>'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % (PG, WSA, headers, text)).encode()


RELAY_REFUSED = r"\[vtl:warn\] .*gsoap: a connection to \S+ \(\S+\) refused: not in SOAPRelayTargets"

# The one target the /plugged/relay section names (SOAPRelayTargets); a test listens there. The
# /plugged/relay-held section names another, under a short time bound.
RELAY_PORT = free_port()
HELD_RELAY_PORT = free_port()


def shared_dir(name):
    """A folder the httpd children (another user) can write."""
    d = os.path.join(BUILD_DIR, "test-homes", "plugins-" + name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    os.chmod(d, 0o777)
    return d


class Stats:
    """The logging plugin's counts, one "received sent" line per exchange, as the service writes them."""

    def __init__(self, name):
        self.path = os.path.join(shared_dir(name), "stats")

    def lines(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [tuple(int(n) for n in line.split()) for line in f if line.strip()]


SECTIONS = """
LoadModule authn_core_module {modules}/mod_authn_core.so
LoadModule authn_file_module {modules}/mod_authn_file.so
LoadModule auth_digest_module {modules}/mod_auth_digest.so
LoadModule auth_basic_module {modules}/mod_auth_basic.so
LoadModule authz_user_module {modules}/mod_authz_user.so
<Location /plugged>
    SOAPLibrary "@BUILD@/services/plugged/plugged.so"
</Location>
<Location /plugged/relay>
    SOAPRelayTargets 127.0.0.1:{relay_port}
</Location>
<Location /plugged/relay-held>
    SOAPRelayTargets 127.0.0.1:{held_relay_port}
    SOAPRequestTimeout 2
</Location>
<Location /plugged/httpd-basic>
    AuthType Basic
    AuthName "{realm}"
    AuthBasicProvider file
    AuthUserFile "{basic_file}"
    Require valid-user
</Location>
<Location /plugged/httpd-digest>
    AuthType Digest
    AuthName "{realm}"
    AuthDigestDomain /plugged/httpd-digest
    AuthDigestProvider file
    AuthUserFile "{digest_file}"
    Require valid-user
</Location>
"""


@pytest.fixture(scope="module")
def module_stats():
    return Stats("module")


def digest_file():
    path = os.path.join(shared_dir("auth"), "htdigest")
    ha1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
    with open(path, "w") as f:
        f.write("%s:%s:%s\n" % (USER, REALM, ha1))
    os.chmod(path, 0o644)
    return path


def basic_file():
    path = os.path.join(shared_dir("basic"), "htpasswd")
    subprocess.run(["htpasswd", "-bcB", path, USER, PASSWORD], check=True, capture_output=True)
    os.chmod(path, 0o644)
    return path


def plugged_httpd(name, stats, **kw):
    fragment = SECTIONS.format(modules=MODULES, realm=REALM, digest_file=digest_file(), basic_file=basic_file(),
                               relay_port=RELAY_PORT, held_relay_port=HELD_RELAY_PORT)
    return Httpd(name, fragments=[fragment], env={"PLUGGED_STATS": stats.path}, **kw)


@pytest.fixture(scope="module")
def httpd(module_stats):
    # mpm_worker with several children, as the demo ships it.
    with plugged_httpd("plugins", module_stats, mpm="worker", servers=4, threads=8) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture(scope="module")
def standalone():
    stats = Stats("standalone")
    port = free_port()
    process = subprocess.Popen([STANDALONE, str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=dict(os.environ, PLUGGED_STATS=stats.path), start_new_session=True)
    line = process.stdout.readline().decode()
    assert line.startswith("ready"), line
    yield {"port": port, "url": "http://127.0.0.1:%d/plugged" % port, "stats": stats}
    os.killpg(process.pid, signal.SIGTERM)
    process.wait(timeout=10)


def raw_exchange(port, body, path="/plugged", headers=b""):
    """One POST on a connection of its own: the bytes sent (head, body) and received (head, body)."""
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; charset=utf-8\r\n"
            b"Content-Length: %d\r\n%sConnection: close\r\n\r\n" % (path.encode(), port, len(body), headers))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head + body)
        answer = read_until_closed(s)
    answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
    return head, answer_head + b"\r\n\r\n", answer_body


def status_of(head):
    return int(head.split(b" ", 2)[1])


def header_of(head, name):
    m = re.search(rb"(?im)^" + name.encode() + rb":\s*(.*?)\r$", head)
    return m.group(1).decode() if m else None


# -- the logging plugin ------------------------------------------------------------------------------

BASIC = b"Authorization: Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()) + b"\r\n"
EXCHANGES = [
    # name, body, extra request headers, HTTP status
    ("echo", echo("hello"), b"", 200),
    ("echo 200 KB", echo("x" * 200000), b"", 200),
    ("401 challenge", whoami("basic"), b"", 401),
    ("basic", whoami("basic"), BASIC, 200),
    ("addressed", addressed_echo("hi", "urn:uuid:11111111-2222-3333-4444-555555555555"), b"", 200),
]


@pytest.mark.parametrize("name,body,headers,status", EXCHANGES, ids=[e[0] for e in EXCHANGES])
def test_logging_plugin_counts_the_bytes_of_the_standalone_build(httpd, module_stats, standalone, name, body,
                                                                 headers, status):
    """The plugin wraps the module's frecv and fsend: it counts every body byte both ways. The standalone
    server's plugin sees its HTTP headers too, which httpd reads and writes here; less those, the counts
    are equal, and the bodies are the same bytes."""
    before = len(module_stats.lines())
    sent_head, head, answer = raw_exchange(httpd.port, body, headers=headers)
    alone_before = len(standalone["stats"].lines())
    alone_sent_head, alone_head, alone_answer = raw_exchange(standalone["port"], body, headers=headers)
    assert status_of(head) == status_of(alone_head) == status
    # The service notes its counts in soap_done, after the answer went out.
    module_lines = wait_for_lines(module_stats, before + 1)
    alone_lines = wait_for_lines(standalone["stats"], alone_before + 1)
    received, sent = module_lines[before]
    alone_received, alone_sent = alone_lines[alone_before]
    print("%s: module received %d sent %d; standalone received %d sent %d (headers %d and %d)"
          % (name, received, sent, alone_received, alone_sent, len(alone_sent_head), len(alone_head)))
    assert (received, sent) == (len(body), len(answer))
    assert (alone_received, alone_sent) == (len(alone_sent_head) + len(body), len(alone_head) + len(alone_answer))
    assert (received, sent) == (alone_received - len(alone_sent_head), alone_sent - len(alone_head))
    if name != "addressed":  # the answer's own MessageID is new each time
        assert answer == alone_answer


def wait_for_lines(stats, count, seconds=5):
    deadline = time.time() + seconds
    while time.time() < deadline:
        lines = stats.lines()
        if len(lines) >= count:
            return lines
        time.sleep(0.02)
    raise AssertionError("%d lines in %s, not %d" % (len(stats.lines()), stats.path, count))


# -- WS-Addressing ---------------------------------------------------------------------------------

def test_addressed_answer_relates_to_the_request(httpd, standalone):
    message_id = "urn:uuid:0badcafe-1234-4321-abcd-0123456789ab"
    for port in (httpd.port, standalone["port"]):
        _, head, answer = raw_exchange(port, addressed_echo("hi", message_id))
        assert status_of(head) == 200
        header = ET.fromstring(answer).find("{http://schemas.xmlsoap.org/soap/envelope/}Header")
        assert header.findtext("{%s}RelatesTo" % WSA) == message_id
        assert header.findtext("{%s}Action" % WSA) == "urn:corvane-example-plugged:echoResponse"
        assert re.fullmatch(r"urn:uuid:[0-9a-f-]{36}", header.findtext("{%s}MessageID" % WSA))


def run_client(url, *args):
    result = subprocess.run([CLIENT, url] + list(args), capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.splitlines()


def test_gsoap_client_with_wsa_gets_relates_to(httpd, standalone):
    message_id = "urn:uuid:00000000-1111-2222-3333-444444444444"
    for url in (httpd.url("/plugged"), standalone["url"]):
        code, lines = run_client(url, "wsa-echo", "hi", message_id)
        assert code == 0, lines
        assert lines[0] == "text hi"
        assert lines[2] == "relates-to " + message_id
        assert lines[3] == "action urn:corvane-example-plugged:echoResponse"
        assert re.fullmatch(r"message-id urn:uuid:[0-9a-f-]{36}", lines[1])


class Listener:
    """A loopback listener that never accepts. full=False: a connection made to it waits in its queue, where
    connections() sees it. full=True: its queue is filled first, so that a further connect to it waits for the
    kernel's time-out (some two minutes) and only the time tells that one was tried."""

    def __init__(self, full=False, port=0):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(0)
        self.port = self.socket.getsockname()[1]
        self.fillers = []
        if full:
            for _ in range(4):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", self.port))
                self.fillers.append(c)
            time.sleep(0.2)

    def connections(self):
        """How many connections have reached the queue (accepting them)."""
        import select
        self.socket.setblocking(False)
        count = 0
        while select.select([self.socket], [], [], 0.2)[0]:
            try:
                self.fillers.append(self.socket.accept()[0])
            except BlockingIOError:
                break
            count += 1
        return count

    def close(self):
        for c in self.fillers:
            c.close()
        self.socket.close()


def closed_port():
    return free_port()


@pytest.mark.error_log(RELAY_REFUSED)
@pytest.mark.parametrize("addressing", ["reply_to", "fault_to"])
def test_a_client_named_address_is_never_connected_and_answers_the_same_open_or_closed(httpd, addressing):
    """ReplyTo and FaultTo name where gSOAP's wsaapi relays an answer or a fault: from a served context the module
    connects nowhere the section does not list, so an open port, a closed one and one whose queue is full give the
    same answer at once, and no connection reaches a listener."""
    answers = {}
    for kind in ("open", "closed", "full"):
        listener = Listener(full=(kind == "full")) if kind != "closed" else None
        port = listener.port if listener else closed_port()
        address = "http://127.0.0.1:%d/x" % port
        body = (relayed_echo("hi", reply_to=address) if addressing == "reply_to"
                else relayed_echo("hi", fault_to=address, action=False))
        offset = httpd.error_log_size()
        started = time.time()
        _, head, answer = raw_exchange(httpd.port, body)
        seconds = time.time() - started
        if listener:
            if kind == "open":
                assert listener.connections() == 0, "the server connected to %s" % address
            listener.close()
        assert seconds < 3, "%s port: answered after %.1f s" % (kind, seconds)
        httpd.wait_for_log(r"a connection to 127\.0\.0\.1:%d \(%s\) refused: not in SOAPRelayTargets"
                           % (port, re.escape(address)), offset)
        answers[kind] = (status_of(head), answer.replace(str(port).encode(), b"PORT"))
    assert answers["open"] == answers["closed"] == answers["full"], answers
    print("answers to a %s of an open, a closed and a full port: %r" % (addressing, answers["open"]))


def test_a_listed_relay_target_gets_the_relayed_answer(httpd):
    """A section that names its target (SOAPRelayTargets): gSOAP's wsaapi relays the answer there over a
    connection of its own, as a standalone gSOAP server does."""
    import threading
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", RELAY_PORT))
    server.listen(4)
    server.settimeout(20)
    received = []

    def serve():
        connection, _ = server.accept()
        with connection:
            connection.settimeout(20)
            data = b""
            while b"</SOAP-ENV:Envelope>" not in data:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                data += chunk
            received.append(data)
            connection.sendall(b"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        _, head, answer = raw_exchange(httpd.port, relayed_echo("relayed", reply_to="http://127.0.0.1:%d/x"
                                                                % RELAY_PORT), path="/plugged/relay")
        thread.join(20)
    finally:
        server.close()
    assert received, "the listed target got no connection"
    request = received[0]
    assert request.startswith(b"POST /x HTTP/1.1\r\n"), request[:200]
    assert b"<text>relayed</text>" in request and b"urn:corvane-example-plugged:echoResponse" in request
    print("client's answer: %r; the target received %d bytes" % (head.split(b"\r\n")[0], len(request)))


@pytest.mark.error_log(SOAP_BOUND_PASSED)
def test_a_listed_target_that_hangs_holds_the_worker_no_longer_than_the_exchanges_bound(httpd):
    """A listed target whose accept queue is full: gSOAP's connect to it waits no longer than what is left of
    SOAPRequestTimeout (2 s in that section), not the kernel's two minutes."""
    listener = Listener(full=True, port=HELD_RELAY_PORT)
    try:
        started = time.time()
        _, head, _ = raw_exchange(httpd.port, relayed_echo("held", reply_to="http://127.0.0.1:%d/x" % HELD_RELAY_PORT),
                                  path="/plugged/relay-held")
        seconds = time.time() - started
    finally:
        listener.close()
    print("a listed target with a full queue: answered %r after %.1f s" % (head.split(b"\r\n")[0], seconds))
    assert 1.5 < seconds < 5, seconds


# -- gSOAP's own authentication fields ---------------------------------------------------------------

def curl(*args):
    result = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H", "Content-Type: text/xml"]
                            + list(args), capture_output=True, text=True, timeout=60)
    body, _, status = result.stdout.rpartition("\n")
    return int(status), body


@pytest.mark.parametrize("credentials,status", [("%s:%s" % (USER, PASSWORD), 200), (USER + ":wrong", 401)])
def test_basic_from_curl_fills_gsoaps_userid_and_passwd(httpd, standalone, credentials, status):
    for url in (httpd.url("/plugged"), standalone["url"]):
        code, body = curl("--basic", "-u", credentials, "--data-binary", whoami("basic").decode(), url)
        assert code == status, (url, body)
        if status == 200:
            assert "<user>alice</user>" in body


def test_basic_from_the_gsoap_client(httpd, standalone):
    for url in (httpd.url("/plugged"), standalone["url"]):
        assert run_client(url, "basic", USER, PASSWORD) == (0, ["user alice"])
        assert run_client(url, "basic", USER, "wrong")[1][0].startswith("error 401")


def challenges_of(head):
    return re.findall(rb"(?im)^WWW-Authenticate:\s*(.*?)\r$", head)


@pytest.mark.error_log(r"\[auth_basic:error\] .*AH01617: user alice: authentication failure")
def test_httpds_basic_in_front_and_gsoaps_fields_see_the_same_user(httpd):
    """httpd checks the credentials before the library runs; gSOAP parses the same header into userid and
    passwd, and the request views give the user httpd authenticated."""
    url = httpd.url("/plugged/httpd-basic")
    for scheme in ("basic", "httpd"):
        code, body = curl("--basic", "-u", "%s:%s" % (USER, PASSWORD), "--data-binary", whoami(scheme).decode(), url)
        assert (code, "<user>alice</user>" in body) == (200, True), (scheme, body)
    assert run_client(url, "basic", USER, PASSWORD) == (0, ["user alice"])
    # refused by httpd itself: its own page, no SOAP
    code, body = curl("--basic", "-u", USER + ":wrong", "--data-binary", whoami("basic").decode(), url)
    assert code == 401 and "Envelope" not in body


def test_401_carries_the_same_challenges_as_the_standalone_build(httpd, standalone):
    """httpda turns gSOAP's Basic challenge into its Digest ones (SHA-256, then MD5), each a header."""
    challenge = rb'Digest algorithm=%s, realm="Plugged", qop="auth,auth-int", nonce="[0-9a-f]{20}", opaque="[0-9a-f]{8}"'
    _, head, answer = raw_exchange(httpd.port, whoami("digest"))
    _, alone_head, alone_answer = raw_exchange(standalone["port"], whoami("digest"))
    assert status_of(head) == status_of(alone_head) == 401
    for found in (challenges_of(head), challenges_of(alone_head)):
        assert len(found) == 2
        assert re.fullmatch(challenge % b"SHA-256", found[0]) and re.fullmatch(challenge % b"MD5", found[1])
    assert answer == alone_answer


def test_curl_digest_gets_no_challenge_from_httpda_in_either_build(httpd, standalone):
    """curl --digest sends its first POST without the body to get the challenge; without a body no
    operation runs, so httpda never challenges it: the module answers 400 ("No body received"), the
    standalone build 500 with a fault. Where httpd answers the challenge itself, curl --digest passes (see
    test_digest_across_children_through_httpds_own_digest)."""
    for url, first in ((httpd.url("/plugged"), 400), (standalone["url"], 500)):
        result = subprocess.run(["curl", "-sv", "-o", "/dev/null", "--digest", "-u", "%s:%s" % (USER, PASSWORD),
                                 "-H", "Content-Type: text/xml", "--data-binary", whoami("digest").decode(), url],
                                capture_output=True, text=True, timeout=60)
        assert "> Content-Length: 0" in result.stderr
        assert re.findall(r"< HTTP/1.1 (\d+)", result.stderr) == [str(first)], result.stderr


def test_digest_nonce_holds_across_requests_of_one_child(module_stats, standalone):
    """httpda keeps its nonces in the process that issued them: with one child every later request, each
    on a connection of its own, is served with the first challenge's nonce, as by the standalone build."""
    with plugged_httpd("plugins-one-child", module_stats, mpm="worker", servers=1, threads=8) as one:
        for url in (one.url("/plugged"), standalone["url"]):
            code, lines = run_client(url, "digest", USER, PASSWORD, "20")
            assert code == 0, (url, lines)
            assert lines == ["challenge 401 Plugged"] + ["user alice"] * 20


def test_digest_across_children_through_httpds_own_digest(httpd):
    """A nonce of httpda is unknown to the other children (see below); httpd's mod_auth_digest
    verifies its nonces in every child, and the library reads the user it authenticated."""
    url = httpd.url("/plugged/httpd-digest")
    code, lines = run_client(url, "digest", USER, PASSWORD, "40", "httpd")
    # the gSOAP client's httpda answers httpd's challenge; each call is a connection of its own
    assert code == 0, lines
    assert lines[1:] == ["user alice"] * 40
    code, body = curl("--digest", "-u", "%s:%s" % (USER, PASSWORD), "--data-binary", whoami("httpd").decode(), url)
    assert (code, "<user>alice</user>" in body) == (200, True)


def digest_authorization(challenge, nc, uri="/plugged"):
    """RFC 7616's Authorization for a POST with qop=auth, from httpda's challenge."""
    fields = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    cnonce, count = "0a4f113b", "%08x" % nc
    ha1 = hashlib.md5(("%s:%s:%s" % (USER, fields["realm"], PASSWORD)).encode()).hexdigest()
    ha2 = hashlib.md5(("POST:" + uri).encode()).hexdigest()
    response = hashlib.md5(":".join([ha1, fields["nonce"], count, cnonce, "auth", ha2]).encode()).hexdigest()
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, nc=%s, '
            'cnonce="%s", response="%s", opaque="%s"\r\n' % (USER, fields["realm"], fields["nonce"], uri, count,
                                                          cnonce, response, fields["opaque"])).encode()


def test_httpda_nonces_live_in_the_process_that_issued_them(module_stats):
    """A nonce serves the later requests of the child that issued it, each on a connection of its own, and
    no other process: after a graceful restart (new children) the same nonce gets 401 and a new challenge,
    as a second standalone server would answer it."""
    with plugged_httpd("plugins-restart", module_stats, mpm="worker", servers=1, threads=8) as one:
        _, head, _ = raw_exchange(one.port, whoami("digest"))
        challenge = header_of(head, "WWW-Authenticate")
        for nc in (1, 2, 3):
            _, head, answer = raw_exchange(one.port, whoami("digest"), headers=digest_authorization(challenge, nc))
            assert status_of(head) == 200 and b"<user>alice</user>" in answer
        # a replayed count ends the session, as httpda does against replays
        _, head, _ = raw_exchange(one.port, whoami("digest"), headers=digest_authorization(challenge, 3))
        assert status_of(head) == 401
        _, head, _ = raw_exchange(one.port, whoami("digest"))
        challenge = header_of(head, "WWW-Authenticate")
        one.graceful()
        one.wait_until_ready()
        _, head, _ = raw_exchange(one.port, whoami("digest"), headers=digest_authorization(challenge, 1))
        assert status_of(head) == 401
        assert header_of(head, "WWW-Authenticate") != challenge
