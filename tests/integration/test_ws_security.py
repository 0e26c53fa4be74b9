"""WS-Security with gSOAP's wsseapi (services/secured, PLUGINS wsse) behind the module, beside the same sources
built as a standalone gSOAP server: UsernameToken with a text and a digest password, a Timestamp, wrong and
missing tokens refused with wsse's faults, from zeep and from a gSOAP client with wsseapi; a request whose Body
a gSOAP client signed with an X.509 key (made at build time), verified by the service, which needs the signed
bytes to reach gSOAP as they were sent (also when they arrive in small chunks), and one that zeep signed
(python3-xmlsec)."""
import datetime
import os
import re
import socket
import subprocess
import threading

import pytest
import zeep
from zeep.wsse.username import UsernameToken
from zeep.wsse.utils import WSU

from harness import BUILD_DIR, Httpd, read_until_closed, standalone_server

SC = "http://www.corvane.example/secured"
KEYS = os.path.join(BUILD_DIR, "services", "secured", "keys")
CLIENT = os.path.join(BUILD_DIR, "tests", "fixtures", "securedclient", "secured-client")
STANDALONE = os.path.join(BUILD_DIR, "tests", "fixtures", "standalone", "secured-standalone")
WSDL = os.path.join(BUILD_DIR, "wsdl", "Secured.wsdl")
USER, PASSWORD = "alice", "wonder land"
SECTION = """
<Location /secured>
    SOAPLibrary "@BUILD@/services/secured/secured.so"
</Location>
<Location /lite>
    SOAPLibrary "@BUILD@/services/secured/secured_lite.so"
</Location>
"""


@pytest.fixture(scope="module")
def httpd():
    with Httpd("ws-security", fragments=[SECTION], mpm="worker", servers=2, threads=8) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture(scope="module")
def standalone():
    with standalone_server(STANDALONE) as port:
        yield port


def urls(httpd, standalone):
    return httpd.url("/secured"), "http://127.0.0.1:%d/secured" % standalone


def gsoap_client(url, *args):
    done = subprocess.run([CLIENT, url] + list(args), capture_output=True, text=True, timeout=60)
    assert done.returncode in (0, 2), done.stderr
    return done.returncode, done.stdout.splitlines()


def key(name):
    return os.path.join(KEYS, name + ".key"), os.path.join(KEYS, name + ".crt")


CLIENT_RUNS = [
    # name, client arguments, exit status, first line of its output
    ("text password", ["text", USER, PASSWORD, "hi"], 0, "user alice"),
    ("digest password", ["digest", USER, PASSWORD, "h\u00e9 \U0001f600"], 0, "user alice"),
    ("no token", ["none", "hi"], 2, "fault wsse:FailedAuthentication"),
    ("wrong text password", ["text", USER, "wonder", "hi"], 2, "fault wsse:FailedAuthentication"),
    ("wrong digest password", ["digest", USER, "wonder", "hi"], 2, "fault wsse:FailedAuthentication"),
    ("unknown user", ["digest", "bob", PASSWORD, "hi"], 2, "fault wsse:FailedAuthentication"),
    ("timestamp", ["stamp", "60", "hi"], 0, "text hi"),
    ("signed by a trusted key", ["signed"] + list(key("trusted")) + ["signed text"], 0,
     "signer /CN=trusted.corvane.example"),
    ("signed by a stranger", ["signed"] + list(key("stranger")) + ["hi"], 2, "fault wsse:SecurityTokenUnavailable"),
]


@pytest.mark.parametrize("name,args,code,first", CLIENT_RUNS, ids=[r[0] for r in CLIENT_RUNS])
def test_gsoap_client_as_against_the_standalone_build(httpd, standalone, name, args, code, first):
    served, alone = (gsoap_client(url, *args) for url in urls(httpd, standalone))
    assert served == alone
    assert served[0] == code and served[1][0] == first, served


@pytest.fixture(scope="module")
def wsdl(tmp_path_factory):
    """soapcpp2's WSDL less the schemaLocation of its imports, which name the standards' own web addresses
    (no network here); the operations' types are all in the WSDL itself."""
    with open(WSDL, encoding="utf-8") as f:
        text = re.sub(r' schemaLocation="[^"]*"', "", f.read())
    path = tmp_path_factory.mktemp("wsdl") / "Secured.wsdl"
    path.write_text(text, encoding="utf-8")
    return str(path)


def service(wsdl, url, wsse=None):
    client = zeep.Client(wsdl, wsse=wsse)
    return client.create_service("{%s}Secured" % SC, url)


def timestamp(created, expires):
    stamp = WSU.Timestamp()
    stamp.append(WSU.Created(created.strftime("%Y-%m-%dT%H:%M:%SZ")))
    stamp.append(WSU.Expires(expires.strftime("%Y-%m-%dT%H:%M:%SZ")))
    return stamp


def fault_code(call):
    with pytest.raises(zeep.exceptions.Fault) as fault:
        call()
    return fault.value.code


def test_zeep_username_tokens_and_timestamps(httpd, standalone, wsdl):
    now = datetime.datetime.utcnow()
    for url in urls(httpd, standalone):
        for digest in (False, True):
            answer = service(wsdl, url, UsernameToken(USER, PASSWORD, use_digest=digest)).hello(text="z \u00e9")
            assert (answer.user, answer.text) == (USER, "z \u00e9")
            wrong = service(wsdl, url, UsernameToken(USER, "wonder", use_digest=digest))
            assert fault_code(lambda: wrong.hello(text="z")) == "wsse:FailedAuthentication"
        assert fault_code(lambda: service(wsdl, url).hello(text="z")) == "wsse:FailedAuthentication"
        fresh = UsernameToken(USER, PASSWORD, timestamp_token=timestamp(now, now + datetime.timedelta(minutes=5)))
        assert service(wsdl, url, fresh).stamped(text="t") == "t"
        stale = UsernameToken(USER, PASSWORD, timestamp_token=timestamp(now - datetime.timedelta(hours=2),
                                                                        now - datetime.timedelta(hours=1)))
        assert fault_code(lambda: service(wsdl, url, stale).stamped(text="t")) == "wsu:MessageExpired"
        assert fault_code(lambda: service(wsdl, url).stamped(text="t")) == "wsse:InvalidSecurity"


def test_zeep_against_wsse_lite(httpd, wsdl):
    """PLUGINS wsse-lite: text passwords and Timestamps verified; a digest password is one it cannot check."""
    url = httpd.url("/lite")
    now = datetime.datetime.utcnow()
    assert service(wsdl, url, UsernameToken(USER, PASSWORD)).hello(text="lite").user == USER
    for token in (UsernameToken(USER, "wonder"), UsernameToken(USER, PASSWORD, use_digest=True), None):
        assert fault_code(lambda: service(wsdl, url, token).hello(text="lite")) == "wsse:FailedAuthentication"
    fresh = UsernameToken(USER, PASSWORD, timestamp_token=timestamp(now, now + datetime.timedelta(minutes=5)))
    assert service(wsdl, url, fresh).stamped(text="t") == "t"
    stale = UsernameToken(USER, PASSWORD, timestamp_token=timestamp(now - datetime.timedelta(hours=2),
                                                                    now - datetime.timedelta(hours=1)))
    assert fault_code(lambda: service(wsdl, url, stale).stamped(text="t")) == "wsu:MessageExpired"
    assert gsoap_client(url, "signed", *key("trusted"), "x")[1][0] == "fault wsse:UnsupportedAlgorithm"


def capture_request(*args):
    """The bytes a gSOAP client sends (head and body), from a listener that answers nothing."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    received = []

    def accept():
        connection, _ = listener.accept()
        with connection:
            data = b""
            while b"\r\n\r\n" not in data:
                data += connection.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int([line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")][0])
            while len(body) < length:
                body += connection.recv(65536)
            received.append(body)
            connection.sendall(b"HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=accept)
    thread.start()
    subprocess.run([CLIENT, "http://127.0.0.1:%d/secured" % listener.getsockname()[1]] + list(args),
                   capture_output=True, timeout=60)
    thread.join(timeout=30)
    listener.close()
    return received[0]


def post(port, body, chunk=None):
    """A POST of body, in one piece with its Content-Length or chunked in pieces of chunk bytes."""
    head = b"POST /secured HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n"
    if chunk is None:
        data = head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    else:
        pieces = [body[i:i + chunk] for i in range(0, len(body), chunk)]
        data = head + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(
            b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(data)
        answer = read_until_closed(s)
    answer_head, _, answer_body = answer.partition(b"\r\n\r\n")
    return int(answer_head.split(b" ")[1]), answer_body


def test_signed_bytes_reach_gsoap_unchanged(httpd, standalone):
    """The client's signed request, sent again as raw bytes: whole, and chunked in pieces of 1 and 7 bytes,
    it verifies; with one byte of the signed Body changed, it fails wsse's check in both builds."""
    body = capture_request("signed", *key("trusted"), "every byte  \u00e9\n counts")
    assert b"SignatureValue" in body and b"every byte  \xc3\xa9\n counts" in body
    status, answer = post(standalone, body)
    assert status == 200 and b"CN=trusted.corvane.example" in answer
    for chunk in (None, 1, 7):
        assert post(httpd.port, body, chunk) == (status, answer)
    altered = body.replace(b"every byte", b"every bytE")
    served, alone = post(httpd.port, altered), post(standalone, altered)
    assert served == alone and served[0] == 500 and b"wsse:FailedCheck" in served[1]


def test_zeep_signed_request(httpd, standalone, wsdl):
    xmlsec = pytest.importorskip("xmlsec")
    from zeep.wsse.signature import BinarySignature

    class SigningOnly(BinarySignature):
        """Signs requests; the service's answers carry no signature of their own to check."""

        def verify(self, envelope):
            return envelope

    for name, code in (("trusted", None), ("stranger", "wsse:SecurityTokenUnavailable")):
        signature = SigningOnly(*key(name), signature_method=xmlsec.Transform.RSA_SHA256,
                                digest_method=xmlsec.Transform.SHA256)
        answers = []
        for url in urls(httpd, standalone):
            call = lambda: service(wsdl, url, signature).signed(text="zeep signed")
            if code is None:
                answer = call()
                answers.append((answer.signer, answer.text))
            else:
                answers.append(fault_code(call))
        assert answers[0] == answers[1]
        assert answers[0] == (code or ("/CN=trusted.corvane.example", "zeep signed"))
