"""SOAP through the module end to end: a real httpd serving the Calculator library, called by the client
that soapcpp2 generates from the same definition and by python3-zeep with the WSDL soapcpp2 wrote."""
import os
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest
import requests
import zeep
import zeep.exceptions

import harness
from harness import BUILD_DIR, Httpd, free_port, free_port_v6, ENV, TNS, soap_envelope as envelope

CLIENT = os.path.join(BUILD_DIR, "tests", "fixtures", "soapclient", "calculator-client")
WSDL = os.path.join(BUILD_DIR, "wsdl", "Calculator.wsdl")


INSPECT = envelope("<tns:inspect><tag>t</tag></tns:inspect>")


def view_of(response):
    """The fields of an inspect answer."""
    assert response.status_code == 200, response.text
    view = ET.fromstring(response.content).find(".//view")
    fields = {}
    for child in view:
        if child.tag == "cookie":
            fields.setdefault("cookie", []).append(child.text or "")
        else:
            fields[child.tag] = child.text or ""
    fields.setdefault("cookie", [])
    return fields


@pytest.fixture(scope="module")
def httpd():
    port6 = free_port_v6()
    fragments = ["<Location /corvane/limited>\n    LimitRequestBody 100\n</Location>\n"]
    if port6:
        fragments.append("Listen [::1]:%d\n" % port6)
    with Httpd("soap-main", fragments=fragments) as h:
        h.port6 = port6
        yield h
        h.assert_no_crash()


def run_client(httpd, *args, path="/corvane/soap"):
    return subprocess.run([CLIENT, httpd.url(path)] + [str(a) for a in args], capture_output=True, timeout=60)


# -- the generated C++ client ---------------------------------------------------------------------

@pytest.mark.parametrize("operation,a,b,answer", [
    ("add", 2, 3.5, 5.5), ("subtract", 10, 4, 6), ("divide", 7, 2, 3.5), ("add", -1e300, 1e300, 0),
])
def test_generated_client_arithmetic(httpd, operation, a, b, answer):
    done = run_client(httpd, operation, a, b)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == answer


def test_generated_client_division_by_zero_is_a_fault(httpd):
    done = run_client(httpd, "divide", 1, 0)
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert b"Division by zero" in done.stderr


def test_generated_client_echo(httpd, tmp_path):
    text = "".join(chr(c) for c in range(32, 127)) * 50 + "\u00e9\u4e2d"
    source = tmp_path / "text"
    source.write_bytes(text.encode())
    done = run_client(httpd, "echo", source)
    assert done.returncode == 0, done.stderr
    assert done.stdout == text.encode()


# -- zeep with the WSDL soapcpp2 wrote --------------------------------------------------------------

@pytest.fixture(scope="module")
def zeep_service(httpd, tmp_path_factory):
    # soapcpp2 declares xmlns:tns twice when the service prefix is tns; zeep refuses that.
    with open(WSDL, encoding="utf-8") as f:
        text = f.read()
    declaration = 'xmlns:tns="%s"' % TNS
    first = text.index(declaration) + len(declaration)
    text = text[:first] + text[first:].replace("\n  " + declaration, "", 1)
    path = tmp_path_factory.mktemp("wsdl") / "Calculator.wsdl"
    path.write_text(text, encoding="utf-8")
    client = zeep.Client(str(path))
    return client, client.create_service("{%s}Calculator" % TNS, httpd.url("/corvane/soap"))


def test_zeep_calls(zeep_service):
    _, service = zeep_service
    assert service.add(a=2, b=3) == 5
    assert service.divide(a=1, b=4) == 0.25
    text = "zeep <&> \u00fcnicode " * 100
    assert service.echo(text=text) == text
    # Characters beyond Latin-1, and one beyond the 16-bit range, come back as they went
    text = "\u20ac \u4e2d\u6587 \U0001f600 \u00e9"
    assert service.echo(text=text) == text


def test_zeep_division_by_zero(zeep_service, httpd):
    client, service = zeep_service
    with pytest.raises(zeep.exceptions.Fault) as fault:
        service.divide(a=1, b=0)
    assert fault.value.message == "Division by zero"
    # The same request as zeep sends it, to see the status the fault went out with.
    message = client.create_message(service, "divide", a=1, b=0)
    r = httpd.post("/corvane/soap", data=ET.tostring(message), headers={"Content-Type": "text/xml"})
    assert r.status_code == 500
    assert ET.fromstring(r.content).find(".//{%s}Fault/faultstring" % ENV).text == "Division by zero"


# -- what gSOAP announces and what it sees -----------------------------------------------------------

def test_response_headers_are_gsoaps(httpd):
    body = envelope("<tns:remember><name>first</name><name>second</name></tns:remember>")
    r = httpd.post("/corvane/soap", data=body, headers={"Content-Type": "text/xml"})
    assert r.status_code == 200, r.text
    cookies = r.raw.headers.getlist("Set-Cookie")
    assert [c.split(";")[0] for c in cookies] == ["first=remembered", "second=remembered"]
    assert r.headers["Content-Type"] == "text/xml; charset=utf-8"
    assert int(r.headers["Content-Length"]) == len(r.content)
    assert "Transfer-Encoding" not in r.headers


def test_host_header_with_port_fills_the_address(httpd):
    view = view_of(httpd.post("/corvane/soap", data=INSPECT,
                              headers={"Host": "myhost.example:8123", "SOAPAction": '"urn:inspect"'}))
    assert view["endpoint"] == "http://myhost.example:8123/corvane/soap"
    assert view["host"] == "myhost.example"
    assert view["path"] == "/corvane/soap"
    assert view["port"] == "8123"
    assert view["clientIp"] == "127.0.0.1"
    assert view["serverIp"] == "127.0.0.1"
    assert view["soapAction"] == "urn:inspect"


def test_long_host_leaves_the_address_empty(httpd):
    host = "h" * 5000
    view = view_of(httpd.post("/corvane/soap", data=INSPECT, headers={"Host": host}))
    assert view["endpoint"] == "" and view["host"] == ""
    assert view["path"] == "/corvane/soap"


@pytest.mark.parametrize("path,delivered", [
    ("/corvane/locator", True), ("/CORVANE/Locator", True), ("/corvane/soap", False),
])
def test_cookie_reaches_the_service_only_on_the_locator(httpd, path, delivered):
    view = view_of(httpd.post(path, data=INSPECT, headers={"Cookie": "session=abc"}))
    assert view["cookie"] == (["session=abc"] if delivered else [])


@pytest.mark.parametrize("path,own", [
    ("/corvane/soap", "false"), ("/Corvane/SOAP", "false"), ("/corvane/soap2", "true"), ("/corvane/soap/", "true"),
])
def test_namespace_table_by_path(httpd, path, own):
    assert view_of(httpd.post(path, data=INSPECT))["ownNamespaces"] == own


def test_ipv6_client(httpd):
    if not httpd.port6:
        pytest.skip("no IPv6 loopback")
    r = requests.post("http://[::1]:%d/corvane/soap" % httpd.port6, data=INSPECT, timeout=30)
    view = view_of(r)
    assert view["clientIp"] == "::1" and view["serverIp"] == "::1"
    assert view["endpoint"] == "http://[::1]:%d/corvane/soap" % httpd.port6


# -- requests the service cannot serve ---------------------------------------------------------------

@pytest.mark.parametrize("headers,body", [
    ({}, b""), ({"Content-Length": "0"}, b""),
])
def test_post_without_body(httpd, headers, body):
    r = httpd.post("/corvane/soap", data=body, headers=headers)
    assert r.status_code == 400
    assert "<p>Message: No body received</p>" in r.text


def test_body_over_the_limit_answers_the_status_httpd_gave(httpd):
    r = httpd.post("/corvane/limited", data=INSPECT)
    assert r.status_code == 413
    assert "<p>Message: Failed to start receiving POST buffer</p>" in r.text


@pytest.mark.parametrize("body", [
    b"<not-closed", b"this is not XML at all \x00\xff",
    envelope("<tns:add><a>1</a>"), envelope("<tns:nosuch/>"), envelope("<tns:add><a>x</a><b>1</b></tns:add>"),
])
def test_unusable_bodies_get_a_fault(httpd, body):
    r = httpd.post("/corvane/soap", data=body, headers={"Content-Type": "text/xml"})
    assert r.status_code == 500
    assert ET.fromstring(r.content).find(".//{%s}Fault" % ENV) is not None
    assert int(r.headers["Content-Length"]) == len(r.content)


def test_post_outside_any_service_library_is_declined(httpd):
    r = httpd.post("/elsewhere/soap", data=INSPECT)
    assert r.status_code in (404, 405)
    assert b"Corvane" not in r.content and b"Envelope" not in r.content


@pytest.mark.error_log(harness.INVALID_METHOD)  # httpd refuses the lower-case method
def test_lower_case_post_is_not_soap(httpd):
    answer = httpd.raw(b"post /corvane/soap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(INSPECT), INSPECT))
    assert answer.startswith(b"HTTP/1.1 ")
    assert b"Envelope" not in answer


def test_keep_alive_connection_serves_one_request_per_post(httpd):
    """Three POSTs on one connection: each answered once, in order (the service returns after one)."""
    bodies = [envelope("<tns:add><a>%d</a><b>1</b></tns:add>" % i) for i in range(3)]
    with requests.Session() as s:
        for i, body in enumerate(bodies):
            r = s.post(httpd.url("/corvane/soap"), data=body, timeout=30)
            assert r.status_code == 200
            assert re.search(rb"<result>%d</result>" % (i + 1), r.content), r.content
