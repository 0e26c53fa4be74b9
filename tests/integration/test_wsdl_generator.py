"""The WSDL generator CGI program on its own: run as httpd's CGI runs it (environment in, headers and
body out) on a WSDL that soapcpp2 writes here from a scratch definition."""
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

import harness

GENERATOR = os.path.join(harness.BUILD_DIR, "cgi-bin", "wsdl-generator")
SOAP_NS = "http://schemas.xmlsoap.org/wsdl/soap/"

DEFINITION = """//gsoap tns service name: Scratch
//gsoap tns service namespace: http://www.corvane.example/soap
//gsoap tns service location: http://localhost:80/scratch/soap
int tns__add(double a, double b, double &result);
"""

# No location line: soapcpp2 writes http://localhost:80, a location without a path.
BARE = """//gsoap ns service name: Bare
//gsoap ns service namespace: urn:bare
int ns__ping(int a, int &b);
"""

# A location that is a path only: the path is the service's, whatever address the client reached.
ORDERS = """//gsoap ns service name: Orders
//gsoap ns service namespace: urn:orders
//gsoap ns service location: /orders/soap
int ns__count(int a, int &b);
"""


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("generator")
    scratch = root / "scratch"
    scratch.mkdir()
    (scratch / "scratch.h").write_text(DEFINITION)
    subprocess.run(["soapcpp2", "-S", "-L", "-x", "-d", str(scratch), str(scratch / "scratch.h")], check=True,
                   capture_output=True)
    (scratch / "bare.h").write_text(BARE)
    subprocess.run(["soapcpp2", "-S", "-L", "-x", "-d", str(scratch), str(scratch / "bare.h")], check=True,
                   capture_output=True)
    (scratch / "orders.h").write_text(ORDERS)
    subprocess.run(["soapcpp2", "-S", "-L", "-x", "-d", str(scratch), str(scratch / "orders.h")], check=True,
                   capture_output=True)
    wsdl_dir = root / "wsdl"
    wsdl_dir.mkdir()
    (wsdl_dir / "Scratch.wsdl").write_bytes((scratch / "Scratch.wsdl").read_bytes())
    # A second folder of the list, behind the first: Bare only there, and a Scratch that loses.
    other = root / "other"
    other.mkdir()
    (other / "Bare.wsdl").write_bytes((scratch / "Bare.wsdl").read_bytes())
    (other / "Orders.wsdl").write_bytes((scratch / "Orders.wsdl").read_bytes())
    (other / "Scratch.wsdl").write_text("<secret>the second folder's Scratch</secret>\n")
    # Things a request must never reach.
    (root / "secret.wsdl").write_text("<secret>outside the folder</secret>\n")
    (wsdl_dir / ".hidden.wsdl").write_text("<secret>hidden</secret>\n")
    os.symlink(root / "secret.wsdl", wsdl_dir / "link.wsdl")
    (wsdl_dir / "dir.wsdl").mkdir()
    return wsdl_dir


def run(folders, query, method="GET", address="127.0.0.1", port="8080", **extra):
    env = {"PATH": "/usr/bin:/bin", "WSDL_DIR": "%s:%s" % (folders, folders.parent / "other"), "QUERY_STRING": query,
           "REQUEST_METHOD": method, "SERVER_ADDR": address, "SERVER_PORT": port}
    env.update(extra)
    out = subprocess.run([GENERATOR], env=env, capture_output=True, timeout=10, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = dict(line.split(": ", 1) for line in lines[1:])
    if method != "HEAD":
        assert int(headers["Content-Length"]) == len(body)
    return status, headers, body


def locations(body):
    return [e.get("location") for e in ET.fromstring(body).iter("{%s}address" % SOAP_NS)]


def instruction(body):
    """The attributes of the generator's processing instruction."""
    start = body.index(b"<?corvane-wsdl ")
    text = body[start + 15:body.index(b"?>", start)].decode()
    return dict(part.split("=", 1) for part in text.split(" "))


@pytest.mark.parametrize("query, expected", [
    ("style=doc-lit&sync=true&protocols=Scratch",
     {"service": '"Scratch"', "style": '"doc-lit"', "sync": '"true"', "wsse": '""', "parameter": '"protocols"'}),
    ("style=doc-lit&sync=true&wsse=true&protocol=Scratch",
     {"service": '"Scratch"', "style": '"doc-lit"', "sync": '"true"', "wsse": '"true"', "parameter": '"protocol"'}),
    ("style=rpc-enc&protocol=%2FScratch",
     {"service": '"Scratch"', "style": '"rpc-enc"', "sync": '""', "wsse": '""', "parameter": '"protocol"'}),
])
def test_answers_the_wsdl_pointing_at_this_server(folders, query, expected):
    status, headers, body = run(folders, query)
    assert status == 200
    assert headers["Content-Type"].startswith("text/xml")
    assert body.startswith(b"<?xml")
    assert instruction(body) == expected
    root = ET.fromstring(body)  # a repeated attribute would make this fail
    assert locations(body) == ["http://127.0.0.1:8080/scratch/soap"]


def test_root_declares_each_namespace_once_and_inner_declarations_stay(folders):
    _, _, body = run(folders, "style=doc-lit&protocol=Scratch")
    root_tag = body[body.index(b"<definitions"):body.index(b">", body.index(b"<definitions"))]
    assert root_tag.count(b"xmlns:tns=") == 1
    assert body.count(b"xmlns:tns=") >= 2  # the schema's own declaration is not the root's


def test_ipv6_server_address_is_bracketed(folders):
    _, _, body = run(folders, "style=doc-lit&protocol=Scratch", address="::1", port="8443")
    assert b'location="http://[::1]:8443/scratch/soap"' in body


@pytest.mark.parametrize("name", [
    "Nope", "", "../secret", "..%2Fsecret", "%2E%2E%2Fsecret", "/../secret", "//secret", ".hidden", "link",
    "dir", "Scratch%00", "Scratch.wsdl", "Scratch%2F", "%53cratch%20", "A" * 4096, "Scr*", "Scratch;id",
])
def test_unknown_or_unsafe_names_are_not_found(folders, name):
    status, _, body = run(folders, "style=doc-lit&protocol=" + name)
    assert status == 404
    assert b"secret" not in body and b"hidden" not in body


def test_escaped_letters_of_a_valid_name_are_decoded(folders):
    status, _, _ = run(folders, "style=doc-lit&protocol=%53cratch")
    assert status == 200


@pytest.mark.parametrize("query", [
    "protocol=Scratch", "style=document&protocol=Scratch", "style=doc-lit&sync=maybe&protocol=Scratch",
    "style=doc-lit&wsse=1&protocol=Scratch", "style=doc-lit", "style=doc-lit&protocol=Scratch&protocol=Other",
    "style=doc-lit&protocol=Scratch&protocols=Scratch", "style=doc-lit&style=rpc-enc&protocol=Scratch",
    "style=doc-lit&path=/scratch/soap&protocol=Scratch", "style=doc-lit&path=/a&path=/b",
])
def test_malformed_queries_are_refused(folders, query):
    status, _, _ = run(folders, query)
    assert status == 400


def test_methods(folders):
    assert run(folders, "style=doc-lit&protocol=Scratch", method="POST")[0] == 405
    status, headers, body = run(folders, "style=doc-lit&protocol=Scratch", method="HEAD")
    assert status == 200 and body == b"" and int(headers["Content-Length"]) > 1000


@pytest.mark.parametrize("forwarded, https, origin", [
    (None, None, "http://127.0.0.1:8080"),
    (None, "on", "https://127.0.0.1:8080"),
    ('host="soap.example.com:8443";proto=https', None, "https://soap.example.com:8443"),
    ("proto=https;host=soap.example.com", None, "https://soap.example.com"),
    ('Host="[::1]:81";Proto=HTTP', "on", "http://[::1]:81"),
    ('for=192.0.2.1;host="a.example";by=x, host="b.example"', None, "http://a.example"),
    ("proto=ftp;host=a.example", "on", "https://a.example"),
    # Not valid, so the request's own address: quoting that breaks out, a bad port, user information,
    # a parameter given twice, an unterminated quote, an empty value.
    ('host="evil\\"><x";proto=https', None, "https://127.0.0.1:8080"),
    ('host="a.example:99999"', None, "http://127.0.0.1:8080"),
    ('host="user@a.example"', None, "http://127.0.0.1:8080"),
    ("host=a.example;host=b.example;proto=https", None, "http://127.0.0.1:8080"),
    ('host="a.example;proto=https', None, "http://127.0.0.1:8080"),
    ("host=;proto=https", None, "http://127.0.0.1:8080"),
    ('host="a..example"', None, "http://127.0.0.1:8080"),
])
def test_forwarded_header_gives_the_origin(folders, forwarded, https, origin):
    extra = {}
    if forwarded is not None:
        extra["HTTP_FORWARDED"] = forwarded
    if https is not None:
        extra["HTTPS"] = https
    status, _, body = run(folders, "style=doc-lit&protocol=Scratch", **extra)
    assert status == 200
    assert locations(body) == [origin + "/scratch/soap"]


@pytest.mark.parametrize("name, paths, location", [
    ("Scratch", None, "http://127.0.0.1:8080/scratch/soap"),       # the definition's path
    ("Bare", None, "http://127.0.0.1:8080/corvane/soap"),          # none there: the default
    ("Scratch", "Other=/x Scratch=/mounted/soap", "http://127.0.0.1:8080/mounted/soap"),
    ("Bare", "Scratch=/mounted/soap", "http://127.0.0.1:8080/corvane/soap"),
    ("Orders", None, "http://127.0.0.1:8080/orders/soap"),         # a path-only location
    ("Scratch", "Scratch=/a&b'c=(1)", "http://127.0.0.1:8080/a&b'c=(1)"),
])
def test_path_of_each_service(folders, name, paths, location):
    extra = {"WSDL_SERVICE_PATHS": paths} if paths is not None else {}
    status, _, body = run(folders, "style=doc-lit&protocol=" + name, **extra)
    assert status == 200
    assert locations(body) == [location]
    if "&" in location:
        assert b"/a&amp;b&apos;c=(1)\"" in body


@pytest.mark.parametrize("paths", ["Scratch=soap", "Scratch=/a?b", "Scratch=/a\"b", "=/x", "Scratch", "Scratch=//h/x"])
def test_service_paths_that_are_no_url_paths_are_refused(folders, paths):
    status, _, body = run(folders, "style=doc-lit&protocol=Scratch", WSDL_SERVICE_PATHS=paths)
    assert status == 500 and b"WSDL_SERVICE_PATHS" in body


def test_folders_are_searched_in_order(folders):
    status, _, body = run(folders, "style=doc-lit&protocol=Scratch")
    assert status == 200 and b"second folder" not in body
    status, _, body = run(folders, "style=doc-lit&protocol=Bare")
    assert status == 200 and b"urn:bare" in body


@pytest.mark.parametrize("path, paths, service, location", [
    ("/scratch/soap", None, "Scratch", "/scratch/soap"),
    ("%2Fscratch%2Fsoap", None, "Scratch", "/scratch/soap"),
    ("/SCRATCH/Soap", None, "Scratch", "/scratch/soap"),      # letter case aside, as the module routes
    ("/orders/soap", None, "Orders", "/orders/soap"),         # a path-only location, second folder
    ("/corvane/soap", None, "Bare", "/corvane/soap"),         # no path of its own: the default
    ("/mounted/soap", "Scratch=/mounted/soap", "Scratch", "/mounted/soap"),
    ("/scratch/soap", "Scratch=/mounted/soap", None, None),   # moved away from its definition's path
    ("/scratch/soap", "Orders=/scratch/soap", "Orders", "/scratch/soap"),  # the setting before the files
    ("/scratch", None, None, None), ("/scratch/soap/x", None, None, None), ("", None, None, None),
    ("/../secret", None, None, None),
])
def test_service_by_the_path_it_is_served_at(folders, path, paths, service, location):
    extra = {"WSDL_SERVICE_PATHS": paths} if paths is not None else {}
    status, _, body = run(folders, "style=doc-lit&sync=false&path=" + path, **extra)
    if service is None:
        assert status == 404 and b"secret" not in body
        return
    assert status == 200
    assert instruction(body) == {"service": '"%s"' % service, "style": '"doc-lit"', "sync": '"false"',
                                 "wsse": '""', "parameter": '"path"'}
    assert locations(body) == ["http://127.0.0.1:8080" + location]
    assert b"second folder" not in body


def test_service_by_path_refuses_a_bad_setting(folders):
    status, _, body = run(folders, "style=doc-lit&path=/scratch/soap", WSDL_SERVICE_PATHS="Scratch=soap")
    assert status == 500 and b"WSDL_SERVICE_PATHS" in body
