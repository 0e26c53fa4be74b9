"""What gSOAP users try first: GET <endpoint>?wsdl (the demo redirects it to the relayed WSDL, and zeep
builds its client from that address), and responses compressed by mod_deflate for clients that accept
gzip (curl, zeep)."""
import gzip
import subprocess

import pytest
import requests
import zeep
import zeep.transports

from harness import Httpd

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


@pytest.mark.parametrize("query", ["wsdl", "WSDL"])
def test_endpoint_wsdl_query_redirects_to_the_relayed_wsdl(httpd, query):
    r = httpd.get("/corvane/soap?" + query, allow_redirects=False)
    assert r.status_code == 302
    assert r.headers["Location"].endswith("/corvane/service/Calculator?wsdl")
    followed = httpd.get("/corvane/soap?" + query)
    assert followed.status_code == 200 and b"<definitions" in followed.content
    assert b'location="http://127.0.0.1:%d/corvane/soap"' % httpd.port in followed.content


@pytest.mark.parametrize("method,path", [("GET", "/corvane/soap?other"), ("GET", "/corvane/soap/x?wsdl"),
                                         ("DELETE", "/corvane/soap?wsdl")])
def test_other_requests_are_not_redirected(httpd, method, path):
    assert httpd.request(method, path, allow_redirects=False).status_code != 302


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
