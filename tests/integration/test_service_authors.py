"""What gSOAP service authors expect of a service library behind the module, each answer set beside the
same service built as a standalone gSOAP server: HTTP error statuses with gSOAP's WWW-Authenticate, MTOM
and DIME attachments answered, MTOM, SwA and DIME uploads of binary attachments (and the attribute-name
bound beside them), rpc/encoded shared and cyclic data, and the request views of service.h (headers,
cookies, httpd's Basic auth, mod_remoteip, TLS with a client certificate, environment variables)."""
import base64
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import requests
import zeep
import zeep.exceptions
import zeep.transports

import harness
from harness import BUILD_DIR, Httpd, free_port, soap_envelope

SMP = "http://www.corvane.example/sampler"
GRAPH = "urn:corvane-example-graph"
STANDALONE = os.path.join(BUILD_DIR, "tests", "fixtures", "standalone")
CLIENT = os.path.join(BUILD_DIR, "tests", "fixtures", "samplerclient", "sampler-client")
WSDL = os.path.join(BUILD_DIR, "wsdl", "Sampler.wsdl")
MODULES = "/usr/lib/apache2/modules"


def envelope(ns, body):
    return soap_envelope(body, ns, "n")


def refuse(status):
    return envelope(SMP, "<n:refuse><status>%d</status></n:refuse>" % status)


def whoami(header="X-Sample", env="SAMPLER_STAGE"):
    return envelope(SMP, "<n:whoami><header>%s</header><env>%s</env></n:whoami>" % (header, env))


def info_of(response):
    assert response.status_code == 200, response.text
    info = ET.fromstring(response.content).find(".//info")
    fields = {"cookie": []}
    for child in info:
        if child.tag == "cookie":
            fields["cookie"].append(child.text or "")
        else:
            fields[child.tag] = child.text or ""
    return fields


# -- servers ----------------------------------------------------------------------------------------

def run_openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def files_dir(name):
    """A folder the httpd children (another user) can read; pytest's own temporary folders are private."""
    d = os.path.join(BUILD_DIR, "test-homes", "service-authors-" + name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return pathlib.Path(d)


@pytest.fixture(scope="module")
def certificates():
    """A CA, a server certificate for 127.0.0.1 and a client certificate, both signed by the CA."""
    d = files_dir("pki")
    run_openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Sampler Test CA",
                "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt"))
    for name, subject in (("server", "/CN=127.0.0.1"), ("client", "/O=Corvane Example/CN=sampler-client")):
        run_openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", str(d / (name + ".key")),
                    "-out", str(d / (name + ".csr")))
        run_openssl("x509", "-req", "-in", str(d / (name + ".csr")), "-CA", str(d / "ca.crt"), "-CAkey",
                    str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-out", str(d / (name + ".crt")))
    return d


def start_standalone(program, *args):
    port = free_port()
    process = subprocess.Popen([os.path.join(STANDALONE, program), str(port)] + list(args), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    line = process.stdout.readline().decode()
    assert line.startswith("ready"), line
    return process, "http://127.0.0.1:%d/" % port


@pytest.fixture(scope="module")
def standalone():
    servers = {"sampler": start_standalone("sampler-standalone"), "graph": start_standalone("graph-standalone"),
               "graph-tree": start_standalone("graph-standalone", "tree")}
    yield {name: url for name, (_, url) in servers.items()}
    for process, _ in servers.values():
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)


SECTIONS = """
LoadModule authn_core_module {modules}/mod_authn_core.so
LoadModule authn_file_module {modules}/mod_authn_file.so
LoadModule auth_basic_module {modules}/mod_auth_basic.so
LoadModule authz_user_module {modules}/mod_authz_user.so
LoadModule remoteip_module {modules}/mod_remoteip.so
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
<Location /sampler>
    SOAPLibrary "@BUILD@/services/sampler/sampler.so"
    SetEnv SAMPLER_STAGE integration
</Location>
<Location /sampler/basic>
    AuthType Basic
    AuthName "Sampler users"
    AuthBasicProvider file
    AuthUserFile "{htpasswd}"
    Require valid-user
</Location>
<Location /graph>
    SOAPLibrary "@BUILD@/tests/fixtures/graph/graph.so"
</Location>
Listen 127.0.0.1:{tls_port}
<VirtualHost 127.0.0.1:{tls_port}>
    ServerName 127.0.0.1
    SSLEngine on
    SSLCertificateFile "{pki}/server.crt"
    SSLCertificateKeyFile "{pki}/server.key"
    SSLCACertificateFile "{pki}/ca.crt"
    SSLVerifyClient optional
    SSLVerifyDepth 1
</VirtualHost>
"""


@pytest.fixture(scope="module")
def httpd(certificates):
    htpasswd = files_dir("auth") / "htpasswd"
    subprocess.run(["htpasswd", "-bcB", str(htpasswd), "alice", "wonder land"], check=True, capture_output=True)
    htpasswd.chmod(0o644)
    tls_port = free_port()
    fragment = SECTIONS.format(modules=MODULES, htpasswd=htpasswd, tls_port=tls_port, pki=certificates)
    with Httpd("service-authors", fragments=[fragment]) as h:
        h.tls_port = tls_port
        h.pki = certificates
        yield h
        h.assert_no_crash()


# -- beside the standalone build ----------------------------------------------------------------------

BOUNDARY = re.compile(r'boundary="?([^";]+)"?')


def normalised(response):
    """Status, the headers a SOAP client uses, and the body, with MIME boundaries (random) made equal."""
    content_type = response.headers.get("Content-Type", "")
    body = response.content
    m = BOUNDARY.search(content_type)
    if m:
        body = body.replace(m.group(1).encode(), b"BOUNDARY")
        content_type = content_type.replace(m.group(1), "BOUNDARY")
    return {"status": response.status_code, "content-type": content_type,
            "www-authenticate": response.headers.get("WWW-Authenticate"), "body": body}


CASES = [
    # name, service, request, status, content type starts with
    ("answer", "sampler", refuse(0), 200, "text/xml"),
    ("fault with detail", "sampler", refuse(1), 500, "text/xml"),
    ("401 with realm", "sampler", refuse(401), 401, "text/xml"),
    ("403", "sampler", refuse(403), 403, "text/xml"),
    ("404", "sampler", refuse(404), 404, "text/xml"),
    ("503", "sampler", refuse(503), 503, "text/xml"),
    ("mtom", "sampler", envelope(SMP, "<n:mtomPicture><size>300</size></n:mtomPicture>"), 200, "multipart/related"),
    ("dime", "sampler", envelope(SMP, "<n:dimePicture><size>300</size></n:dimePicture>"), 200, "application/dime"),
    ("rpc shared", "graph", envelope(GRAPH, "<n:graph><shape>0</shape></n:graph>"), 200, "text/xml"),
    ("rpc cyclic", "graph", envelope(GRAPH, "<n:graph><shape>1</shape></n:graph>"), 200, "text/xml"),
]


@pytest.mark.parametrize("name,service,request_body,status,content_type", CASES, ids=[c[0] for c in CASES])
def test_answers_as_the_standalone_build(httpd, standalone, name, service, request_body, status, content_type):
    headers = {"Content-Type": "text/xml; charset=utf-8"}
    module = normalised(httpd.post("/" + service, data=request_body, headers=headers))
    alone = normalised(requests.post(standalone[service], data=request_body, headers=headers, timeout=30))
    assert module["status"] == status
    assert module["content-type"].startswith(content_type)
    assert module == alone


# -- attachments uploaded, beside the standalone build -------------------------------------------------

MIME_BOUNDARY = "uuid:5f1c0a2e-attachment-boundary"
XOP = "http://www.w3.org/2004/08/xop/include"


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def fnv1a(data):
    """The Sampler's hash of an attachment's bytes, as its digest writes it."""
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def mime_upload(root, root_type, parts, mtom):
    """A multipart/related request: the root part, then each (id, type, bytes) part."""
    pieces = [b"--%s\r\nContent-Type: %s\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <root>\r\n\r\n"
              % (MIME_BOUNDARY.encode(), root_type.encode()) + root]
    for part_id, part_type, data in parts:
        pieces.append(b"--%s\r\nContent-Type: %s\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <%s>\r\n\r\n"
                      % (MIME_BOUNDARY.encode(), part_type.encode(), part_id.encode()) + data)
    body = b"\r\n".join(pieces) + b"\r\n--%s--\r\n" % MIME_BOUNDARY.encode()
    if mtom:
        content_type = ('multipart/related; type="application/xop+xml"; start="<root>"; start-info="text/xml"; '
                        'boundary="%s"' % MIME_BOUNDARY)
    else:
        content_type = 'multipart/related; type="text/xml"; start="<root>"; boundary="%s"' % MIME_BOUNDARY
    return body, content_type


def dime_record(data, type_name, tnf, record_id=b"", first=False, last=False):
    """One DIME record (version 1): flags, type name format, then id, type and data padded to 4 bytes."""
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    flags = 0x08 | (0x04 if first else 0) | (0x02 if last else 0)
    header = bytes([flags, tnf << 4]) + struct.pack(">HHHI", 0, len(record_id), len(type_name), len(data))
    return header + pad(record_id) + pad(type_name) + pad(data)


def dime_upload(root, parts):
    records = [dime_record(root, b"http://schemas.xmlsoap.org/soap/envelope/", 2, first=True, last=not parts)]
    for i, (part_id, part_type, data) in enumerate(parts):
        records.append(dime_record(data, part_type.encode(), 1, part_id.encode(), last=i == len(parts) - 1))
    return b"".join(records), "application/dime"


def upload(kind, data, extra=""):
    """The digest request of kind (mtom, swa, dime) carrying data as its picture."""
    if kind == "mtom":
        root = envelope(SMP, '<n:digest><mtom><xop:Include xmlns:xop="%s" href="cid:blob"/></mtom>%s</n:digest>'
                        % (XOP, extra))
        return mime_upload(root, 'application/xop+xml; charset=UTF-8; type="text/xml"',
                           [("blob", "application/octet-stream", data)], True)
    if kind == "swa":
        root = envelope(SMP, '<n:digest><dime href="cid:blob"/>%s</n:digest>' % extra)
        return mime_upload(root, "text/xml; charset=UTF-8", [("blob", "application/octet-stream", data)], False)
    root = envelope(SMP, '<n:digest><dime href="blob"/>%s</n:digest>' % extra)
    return dime_upload(root, [("blob", "application/octet-stream", data)])


def parts_of(response):
    assert response.status_code == 200, response.text[:500]
    return [p.text for p in ET.fromstring(response.content).iter("part")]


@pytest.mark.parametrize("size", [1 << 20, 9 << 20], ids=["1MiB", "9MiB"])
@pytest.mark.parametrize("kind", ["mtom", "swa", "dime"])
def test_binary_uploads_are_answered_as_the_standalone_build(httpd, standalone, kind, size):
    data = random_bytes(size, size + len(kind))
    body, content_type = upload(kind, data)
    headers = {"Content-Type": content_type}
    module = normalised(httpd.post("/sampler", data=body, headers=headers, timeout=60))
    alone = normalised(requests.post(standalone["sampler"], data=body, headers=headers, timeout=60))
    assert module == alone
    digest = " %d %s " % (size, fnv1a(data))
    parts = parts_of(httpd.post("/sampler", data=body, headers=headers, timeout=60))
    assert any(digest in p for p in parts), parts


def names(count):
    return " ".join('a%d="1"' % i for i in range(count))


@pytest.mark.error_log(harness.SOAP_BOUND_PASSED)
@pytest.mark.parametrize("kind", ["mtom", "swa", "dime"])
def test_attribute_bound_holds_for_the_xml_beside_a_binary_part(httpd, standalone, kind):
    # The message's own XML holds 1,001 names (past the shipped 100) beside a binary attachment: refused, quickly.
    data = random_bytes(1 << 20, 7)
    body, content_type = upload(kind, data, "<x %s/>" % names(1001))
    started = time.time()
    r = httpd.post("/sampler", data=body, headers={"Content-Type": content_type}, timeout=60)
    assert time.time() - started < 5
    assert r.status_code == 500, r.text[:300]
    assert b"The message carries more than 100 distinct attribute names" in r.content
    # An XML attachment after the binary one is data to gSOAP: it reads none of its 100,000 names.
    if kind == "dime":
        body, content_type = dime_upload(envelope(SMP, '<n:digest><dime href="blob"/></n:digest>'),
                                         [("blob", "application/octet-stream", data),
                                          ("names", "text/xml", ("<x %s/>" % names(100000)).encode())])
    else:
        root, root_type = ((envelope(SMP, '<n:digest><mtom><xop:Include xmlns:xop="%s" href="cid:blob"/></mtom>'
                                     '</n:digest>' % XOP), 'application/xop+xml; charset=UTF-8; type="text/xml"')
                           if kind == "mtom" else
                           (envelope(SMP, '<n:digest><dime href="cid:blob"/></n:digest>'), "text/xml; charset=UTF-8"))
        body, content_type = mime_upload(root, root_type, [("blob", "application/octet-stream", data),
                                                           ("names", "text/xml", ("<x %s/>" % names(100000)).encode())],
                                         kind == "mtom")
    headers = {"Content-Type": content_type}
    started = time.time()
    module = normalised(httpd.post("/sampler", data=body, headers=headers, timeout=60))
    assert time.time() - started < 5
    assert module["status"] == 200, module["body"][:300]
    assert module == normalised(requests.post(standalone["sampler"], data=body, headers=headers, timeout=60))


def test_401_carries_gsoaps_challenge_and_fault(httpd):
    r = httpd.post("/sampler", data=refuse(401), headers={"Content-Type": "text/xml"})
    assert r.status_code == 401
    assert r.headers["WWW-Authenticate"] == 'Basic realm="Sampler"'
    assert b"HTTP 401 Unauthorized" in r.content
    for status in (403, 404, 0, 1):
        assert "WWW-Authenticate" not in httpd.post("/sampler", data=refuse(status)).headers


def test_xml_tree_output_cuts_cycles_and_copies_shared_data(standalone):
    """What the XML tree mode does to rpc/encoded data: why the module leaves it to the library."""
    def graph(url, shape):
        r = requests.post(url, data=envelope(GRAPH, "<n:graph><shape>%d</shape></n:graph>" % shape), timeout=30)
        assert r.status_code == 200
        return r.content

    graph_mode = graph(standalone["graph"], 1)
    assert graph_mode.count(b'href="#_1"') == 3  # first, second and the node's own next: one node
    tree = graph(standalone["graph-tree"], 1)
    assert b"href" not in tree and b"<next" not in tree  # the cycle is cut: next is lost
    assert graph(standalone["graph-tree"], 0).count(b"<value>7</value>") == 2  # one node, sent twice


# -- real clients ---------------------------------------------------------------------------------------

def run_client(url, *args):
    done = subprocess.run([CLIENT, url] + [str(a) for a in args], capture_output=True, timeout=60, text=True)
    return done.returncode, done.stdout.strip()


def test_generated_client_sees_statuses_and_attachments(httpd):
    url = httpd.url("/sampler")
    assert run_client(url, "refuse", 0) == (0, "status 0")
    code, out = run_client(url, "refuse", 401)
    assert code == 2 and out.startswith("error 401 "), out
    code, out = run_client(url, "refuse", 404)
    assert code == 2 and out.startswith("error 404 "), out
    code, out = run_client(url, "refuse", 1)
    assert code == 2 and out == "error 1 Refused by the Sampler", out  # SOAP_CLI_FAULT: the sender's fault
    expected = "300 %d image/png" % sum(picture_bytes(300))
    assert run_client(url, "mtom", 300) == (0, expected)
    assert run_client(url, "dime", 300) == (0, expected)


XOP_SCHEMA = b"""<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="http://www.w3.org/2004/08/xop/include">
  <xs:element name="Include"><xs:complexType><xs:attribute name="href" type="xs:anyURI"/></xs:complexType></xs:element>
</xs:schema>"""
XMIME_SCHEMA = b"""<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="http://www.w3.org/2005/05/xmlmime">
  <xs:attribute name="contentType" type="xs:string"/>
</xs:schema>"""


class LocalSchemas(zeep.transports.Transport):
    """The two W3C schemas the WSDL imports, from here instead of the network; the statuses seen."""
    def __init__(self):
        super().__init__()
        self.statuses = []
        self.session.hooks["response"].append(lambda r, *a, **k: self.statuses.append(r.status_code))

    def load(self, url):
        if "xop/include" in url:
            return XOP_SCHEMA
        if "xmlmime" in url:
            return XMIME_SCHEMA
        return super().load(url)


class Received(zeep.Plugin):
    """The envelope zeep parsed, after it resolved XOP includes from the MIME parts."""
    envelope = None

    def ingress(self, envelope, http_headers, operation):
        self.envelope = envelope
        return envelope, http_headers


def picture_bytes(size):
    return bytes((i * 7 + 3) % 256 for i in range(size))


@pytest.fixture(scope="module")
def zeep_sampler(httpd):
    transport, received = LocalSchemas(), Received()
    client = zeep.Client(WSDL, transport=transport, plugins=[received])
    return transport, received, client.create_service("{%s}Sampler" % SMP, httpd.url("/sampler"))


def test_zeep_statuses_faults_and_mtom(zeep_sampler):
    transport, received, service = zeep_sampler
    assert service.refuse(status=0) == 0
    for status in (401, 403, 404):
        with pytest.raises(zeep.exceptions.Fault) as fault:
            service.refuse(status=status)
        assert ("HTTP %d" % status) in fault.value.message
        assert transport.statuses[-1] == status
    with pytest.raises(zeep.exceptions.Fault) as fault:
        service.refuse(status=1)
    assert fault.value.message == "Refused by the Sampler"
    assert fault.value.detail.find(".//reason").text == "asked to refuse"
    assert service.mtomPicture(size=5000)["contentType"] == "image/png"
    picture = received.envelope.find(".//picture")
    assert base64.b64decode(picture.text) == picture_bytes(5000)  # the MIME part zeep put in place of xop:Include


# -- the request, from inside an operation ----------------------------------------------------------------

def test_request_header_cookies_and_environment(httpd):
    r = httpd.post("/sampler", data=whoami("x-sample"),
                   headers={"Content-Type": "text/xml", "X-Sample": "probe \u00e9".encode(),
                            "Cookie": "a=1; session = s3cr3t ;flag; ; b=x=y"})
    info = info_of(r)
    assert info["header"] == "probe \u00e9"
    assert info["cookie"] == ["a=1", "session=s3cr3t", "flag=", "b=x=y"]
    assert info["env"] == "integration"
    assert info["scheme"] == "http" and info["tls"] == "false"
    assert "user" not in info and "authType" not in info
    # absent things are absent, not empty
    info = info_of(httpd.post("/sampler", data=whoami("X-Missing", "NO_SUCH_VARIABLE"), headers={"Content-Type": "text/xml"}))
    assert "header" not in info and "env" not in info and info["cookie"] == []


def test_client_address_follows_mod_remoteip(httpd):
    plain = info_of(httpd.post("/sampler", data=whoami(), headers={"Content-Type": "text/xml"}))
    assert plain["clientAddress"] == "127.0.0.1"
    forwarded = info_of(httpd.post("/sampler", data=whoami(), headers={"Content-Type": "text/xml",
                                                                       "X-Forwarded-For": "192.0.2.44"}))
    assert forwarded["clientAddress"] == "192.0.2.44"


@pytest.mark.error_log(r"\[auth_basic:error\] .*AH01617: user alice: authentication failure")
def test_user_behind_httpd_basic_auth(httpd):
    assert httpd.post("/sampler/basic", data=whoami(), headers={"Content-Type": "text/xml"}).status_code == 401
    assert httpd.post("/sampler/basic", data=whoami(), auth=("alice", "wrong")).status_code == 401
    info = info_of(httpd.post("/sampler/basic", data=whoami("Authorization"), auth=("alice", "wonder land"),
                              headers={"Content-Type": "text/xml"}))
    assert info["user"] == "alice" and info["authType"] == "Basic"
    assert info["header"] == "Basic " + base64.b64encode(b"alice:wonder land").decode()


def test_tls_with_a_client_certificate(httpd):
    url = "https://127.0.0.1:%d/sampler" % httpd.tls_port
    pki = httpd.pki
    with_cert = info_of(requests.post(url, data=whoami(env="SSL_CLIENT_S_DN"), headers={"Content-Type": "text/xml"},
                                      verify=str(pki / "ca.crt"),
                                      cert=(str(pki / "client.crt"), str(pki / "client.key")), timeout=30))
    assert with_cert["scheme"] == "https" and with_cert["tls"] == "true"
    assert "CN=sampler-client" in with_cert["env"] and "O=Corvane Example" in with_cert["env"]
    verify = info_of(requests.post(url, data=whoami(env="SSL_CLIENT_VERIFY"), headers={"Content-Type": "text/xml"},
                                   verify=str(pki / "ca.crt"), cert=(str(pki / "client.crt"), str(pki / "client.key")),
                                   timeout=30))
    assert verify["env"] == "SUCCESS"
    without = info_of(requests.post(url, data=whoami(env="SSL_CLIENT_S_DN"), headers={"Content-Type": "text/xml"},
                                    verify=str(pki / "ca.crt"), timeout=30))
    assert without["tls"] == "true" and "env" not in without


def test_zeep_behind_basic_auth_with_a_cookie(httpd):
    transport = LocalSchemas()
    transport.session.auth = ("alice", "wonder land")
    transport.session.headers["X-Sample"] = "from zeep"
    transport.session.cookies.set("session", "z1", domain="127.0.0.1", path="/")
    client = zeep.Client(WSDL, transport=transport)
    service = client.create_service("{%s}Sampler" % SMP, httpd.url("/sampler/basic"))
    info = service.whoami(header="X-Sample", env="SAMPLER_STAGE")
    assert (info.user, info.authType, info.header, info.env) == ("alice", "Basic", "from zeep", "integration")
    assert info.cookie == ["session=z1"] and info.clientAddress == "127.0.0.1" and info.tls is False


def test_standalone_build_finds_no_request(standalone):
    r = requests.post(standalone["sampler"], data=whoami(), headers={"X-Sample": "x", "Cookie": "a=1"}, timeout=30)
    info = info_of(r)
    assert info == {"cookie": [], "tls": "false"}
