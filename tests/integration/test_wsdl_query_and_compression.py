"""What gSOAP users try first: GET <endpoint>?wsdl (the module relays the WSDL of the service the
generator serves at that path, and zeep builds its client from that address), and responses compressed
by mod_deflate for clients that accept gzip (curl, zeep)."""
import gzip
import os
import subprocess

import pytest
import requests
import zeep
import zeep.transports

from harness import BUILD_DIR, Httpd

TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
DEFLATE = """
<IfModule !filter_module>
    LoadModule filter_module /usr/lib/apache2/modules/mod_filter.so
</IfModule>
<IfModule !deflate_module>
    LoadModule deflate_module /usr/lib/apache2/modules/mod_deflate.so
</IfModule>
<Location /corvane/soap>
    AddOutputFilterByType DEFLATE text/xml
</Location>
"""


def echo(text):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s">'
            '<SOAP-ENV:Body><tns:echo><text>%s</text></tns:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV, TNS, text)).encode()


@pytest.fixture(scope="module")
def httpd():
    with Httpd("wsdl-query-compression", fragments=[DEFLATE]) as h:
        yield h
        h.assert_no_crash()


@pytest.mark.parametrize("path, query, service", [
    ("/corvane/soap", "wsdl", "Calculator"), ("/corvane/soap", "WSDL", "Calculator"),
    ("/CORVANE/Soap", "wsdl", "Calculator"), ("/lexicon/soap", "wsdl", "Lexicon"),
])
def test_endpoint_wsdl_query_answers_the_endpoints_wsdl(httpd, path, query, service):
    r = httpd.get(path + "?" + query, allow_redirects=False)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/xml")
    assert b'<?corvane-wsdl service="%s" style="doc-lit" sync="false" wsse="" parameter="path"?>' % service.encode() \
        in r.content
    assert b'location="http://127.0.0.1:%d%s"' % (httpd.port, path.lower().encode()) in r.content
    # The same document as the service URL family relays for the name, but for the instruction.
    by_name = httpd.get("/corvane/service/%s?wsdl" % service).content
    assert r.content.replace(b'parameter="path"', b'parameter="protocol"') == by_name


def test_endpoint_wsdl_over_https_names_the_https_address(httpd):
    ca = os.path.join(BUILD_DIR, "demo", "apache", "conf", "ssl", "ca.crt")
    r = requests.get(httpd.url("/corvane/soap?wsdl", ssl=True), verify=ca, timeout=30)
    assert r.status_code == 200
    assert b'location="https://127.0.0.1:%d/corvane/soap"' % httpd.ssl_port in r.content


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/corvane/soap/x?wsdl", 404),       # under the Calculator's section, but no service there
    ("GET", "/corvane/soap?other", 404), ("GET", "/corvane/soap?wsdl=1", 404),
    ("GET", "/nosection/soap?wsdl", 404),       # no service library: not the module's
    ("DELETE", "/corvane/soap?wsdl", 405),
])
def test_other_requests_get_no_wsdl(httpd, method, path, status):
    r = httpd.request(method, path, allow_redirects=False)
    assert r.status_code == status and b"<definitions" not in r.content


def test_head_of_an_endpoint_wsdl_query_is_answered_as_get_routes_are(httpd):
    r = httpd.request("HEAD", "/corvane/soap?wsdl")
    assert r.status_code == 200 and r.content == b""
    assert httpd.request("HEAD", "/nosection/soap?wsdl").status_code == 404


def test_zeep_from_the_endpoints_wsdl_address(httpd):
    client = zeep.Client(httpd.url("/corvane/soap?wsdl"))
    assert client.service.add(a=20, b=22) == 42


def test_mod_deflate_compresses_for_curl(httpd):
    text = "compressible text " * 2000
    done = subprocess.run(["curl", "-s", "-D", "-", "-o", "-", "-H", "Content-Type: text/xml", "-H",
                           "Accept-Encoding: gzip", "--data-binary", "@-", httpd.url("/corvane/soap")],
                          input=echo(text), capture_output=True, timeout=60)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    assert b"200 OK" in head.split(b"\r\n")[0]
    assert b"content-encoding: gzip" in head.lower()
    assert len(body) < len(text) / 10
    assert text.encode() in gzip.decompress(body)


def test_mod_deflate_compresses_for_zeep(httpd):
    seen = []
    transport = zeep.transports.Transport()
    transport.session.hooks["response"].append(lambda r, *a, **k: seen.append(r.headers.get("Content-Encoding")))
    client = zeep.Client(httpd.url("/corvane/soap?wsdl"), transport=transport)
    text = "zeep accepts gzip " * 500
    assert client.service.echo(text=text) == text
    assert seen[-1] == "gzip"
    # without Accept-Encoding the answer is plain
    r = requests.post(httpd.url("/corvane/soap"), data=echo("plain"), headers={"Accept-Encoding": "identity"})
    assert "Content-Encoding" not in r.headers and b"plain" in r.content
