"""WSDL delegation through a real httpd: ?wsdl on the service URLs is fetched from the WSDL generator on
this server's own address and relayed; a SOAP client built from that WSDL calls the Calculator through
the module; failures of the generator answer 502 with the message page. The address written into the
WSDL (Host names, HTTPS, virtual hosts, a front) is tested in test_wsdl_address.py."""
import http.client
import os
import re
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import requests

import harness
from harness import Httpd, SOURCE_DIR

SOAP_NS = "http://schemas.xmlsoap.org/wsdl/soap/"
FAILED = "<p>Message: Failed to retrieve WSDL definition for service "


@pytest.fixture(scope="module")
def httpd():
    with Httpd("wsdl-relay") as h:
        yield h
        h.assert_no_crash()


def get(httpd, target, headers=None, ssl_port=None):
    """GET with the target sent exactly as given (no normalising of the path)."""
    conn = http.client.HTTPConnection("127.0.0.1", ssl_port or httpd.port, timeout=30)
    try:
        conn.request("GET", target, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        conn.close()


def instruction(body):
    """What the generator was asked, from the processing instruction it writes after the declaration."""
    match = re.search(rb"<\?corvane-wsdl (.*?)\?>", body)
    assert match, body[:300]
    return dict(re.findall(r'(\w+)="([^"]*)"', match.group(1).decode()))


def soap_locations(body):
    return [e.get("location") for e in ET.fromstring(body).iter("{%s}address" % SOAP_NS)]


def test_curl_gets_the_calculator_wsdl_as_xml(httpd):
    out = subprocess.run(["curl", "-s", "-i", httpd.url("/corvane/service/Calculator?wsdl")], capture_output=True,
                         timeout=30, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert re.search(rb"(?im)^Content-Type: text/xml\r?$", head)
    assert body.startswith(b"<?xml")
    assert soap_locations(body) == ["http://127.0.0.1:%d/corvane/soap" % httpd.port]
    assert b"add" in body and b"Calculator" in body


@pytest.mark.parametrize("target, asked", [
    ("/corvane/service/m/sync/Calculator?wsdl",
     {"service": "Calculator", "style": "doc-lit", "sync": "true", "wsse": "", "parameter": "protocols"}),
    ("/corvane/service/Calculator?wsdl",
     {"service": "Calculator", "style": "doc-lit", "sync": "false", "wsse": "", "parameter": "protocol"}),
    ("/corvane/Service/ASYNC/Calculator?WSDL",
     {"service": "Calculator", "style": "doc-lit", "sync": "false", "wsse": "", "parameter": "protocol"}),
    ("/corvane/xservice/async/Calculator?wsdl",
     {"service": "Calculator", "style": "doc-lit", "sync": "true", "wsse": "true", "parameter": "protocol"}),
    ("/corvane/xservice/m/Calculator?Wsdl",
     {"service": "Calculator", "style": "doc-lit", "sync": "true", "wsse": "true", "parameter": "protocols"}),
    ("/corvane/protocol/Calculator?wsdl",
     {"service": "Calculator", "style": "rpc-enc", "sync": "", "wsse": "", "parameter": "protocol"}),
    ("/corvane/protocolCalculator?wsdl",
     {"service": "Calculator", "style": "rpc-enc", "sync": "", "wsse": "", "parameter": "protocol"}),
    # httpd removes the dot segments before the module sees the path.
    ("/corvane/service/x/../Calculator?wsdl",
     {"service": "Calculator", "style": "doc-lit", "sync": "false", "wsse": "", "parameter": "protocol"}),
])
def test_each_family_asks_the_generator_for_its_options(httpd, target, asked):
    status, content_type, body = get(httpd, target)
    assert (status, content_type) == (200, "text/xml")
    assert instruction(body) == asked


def test_zeep_client_from_the_module_wsdl_calls_the_service_through_it(httpd):
    import zeep
    client = zeep.Client(httpd.url("/corvane/service/Calculator?wsdl"))
    assert client.service._binding_options["address"] == httpd.url("/corvane/soap")
    assert client.service.add(a=2.5, b=4) == 6.5
    assert client.service.subtract(a=1, b=3) == -2


def test_query_must_be_exactly_wsdl(httpd):
    for query in ("wsdl&x=1", "wsdl=1", "xwsdl"):
        status, content_type, body = get(httpd, "/corvane/service/Calculator?" + query)
        assert (status, content_type) == (200, "text/html"), query
        assert b"<p>Message: Hello from the /corvane/service/Calculator service at " in body


@pytest.mark.error_log(r"\[vtl:error\] .*\] Invalid UTF-8: byte 0xff at offset 4 cannot start a character \| "
                       r"Apache2GSoapModule::ConvertServiceName: Ventrel exception caught")
def test_name_that_is_not_utf8_is_500_with_every_context_line(httpd):
    offset = httpd.error_log_size()
    status, _, body = get(httpd, "/corvane/service/Calc%FFulator?wsdl")
    assert status == 500
    assert FAILED.encode() not in body
    httpd.wait_for_log(r"(?s)Apache2GSoapModule::ConvertServiceName: Ventrel exception caught.*"
                       r"Apache2GSoapModule::CreateDelegateURL: Ventrel exception caught.*"
                       r"gsoap_handler: Ventrel exception caught", offset)


# Hostile names: each is routed by the rules and encoded into the one parameter; the generator answers
# only for names of files in its folder, so these end as 502 pages (or httpd's own refusal).
HOSTILE = [
    ("/corvane/service/..%2F..%2Fetc%2Fpasswd?wsdl", 404, None),       # httpd refuses encoded slashes
    pytest.param("/corvane/service/../../../../etc/passwd?wsdl", 400, None,  # above the root
                 marks=pytest.mark.error_log(harness.INVALID_URI_PATH)),
    ("/corvane/service/%252E%252E%252Fetc%252Fpasswd?wsdl", 502, "%2E%2E%2Fetc%2Fpasswd"),
    ("/corvane/service/Calculator%2500?wsdl", 502, "Calculator%00"),
    ("/corvane/service/%22Calc%27ulator%22?wsdl", 502, "&quot;Calc'ulator&quot;"),
    ("/corvane/service/Calc%20ulator?wsdl", 502, "Calc ulator"),
    ("/corvane/service/Calculator%26protocol=Calculator?wsdl", 502, "Calculator&amp;protocol=Calculator"),
    ("/corvane/service/@127.0.0.1:1?wsdl", 502, "@127.0.0.1:1"),
    # Long names: httpd maps every path to a file name first and refuses one longer than PATH_MAX.
    ("/corvane/service/" + "A" * 3900 + "?wsdl", 502, "A" * 3900),
    pytest.param("/corvane/service/" + "A" * 4096 + "?wsdl", 403, None,
                 marks=pytest.mark.error_log(harness.FILE_NAME_TOO_LONG)),
    ("/corvane/service/" + "%20" * 2000 + "?wsdl", 502, " " * 2000),
]


@pytest.mark.parametrize("target, status, shown", HOSTILE, ids=[getattr(t, "values", t)[0][17:57] for t in HOSTILE])
def test_hostile_names_reach_nothing_outside(httpd, target, status, shown):
    got, content_type, body = get(httpd, target)
    assert got == status
    assert b"root:" not in body
    if shown is not None:
        assert content_type == "text/html"
        message = body.decode("latin-1")
        assert FAILED + shown + ": " in message
        assert re.search(r"40[04]", message.split(FAILED, 1)[1]), message[-400:]


def test_prefork_runs_the_generator_too():
    with Httpd("wsdl-prefork", mpm="prefork", servers=2) as h:
        status, content_type, body = get(h, "/corvane/service/m/Calculator?wsdl")
        assert (status, content_type) == (200, "text/xml")
        assert instruction(body)["parameter"] == "protocols"
        h.assert_no_crash()


# -- A generator that fails in the ways a real one can ----------------------------------------------

FAILING_GENERATOR = r'''#!/usr/bin/python3
import os, sys, time, urllib.parse
query = urllib.parse.parse_qs(os.environ.get("QUERY_STRING", ""))
name = (query.get("protocol") or query.get("protocols") or [""])[0]
out = sys.stdout.buffer
def head(status, kind="text/xml"):
    out.write(("Status: %s\r\nContent-Type: %s\r\n\r\n" % (status, kind)).encode())
    out.flush()
if name == "Fail":
    head("500 Internal Server Error", "text/plain"); out.write(b"generator failed\n")
elif name == "Slow":
    time.sleep(4); head("200 OK"); out.write(b"<?xml version=\"1.0\"?>\n<late/>\n")
elif name.startswith("Partial"):
    head("200 OK")
    out.write(b"<?xml version=\"1.0\"?>\n<definitions>\n")
    out.write(b"<documentation>%s</documentation>\n" % (b"x" * (20000 if name == "PartialLarge" else 10)))
    out.flush(); time.sleep(4)
elif name == "Html":
    head("200 OK", "text/html"); out.write(b"<HTML><BODY>\n<p>no wsdl here</p>\n</BODY></HTML>\n")
elif name == "Text":
    head("200 OK", "text/plain"); out.write(b"Service list follows\n<?xml version=\"1.0\"?>\n")
elif name == "Empty":
    head("200 OK")
else:
    head("404 Not Found", "text/plain"); out.write(b"unknown service\n")
'''

FAILING_CONF = """
<IfModule !cgid_module>
    LoadModule cgid_module @MODULES_DIR@/mod_cgid.so
</IfModule>
ScriptAlias /wsdl/protocol "@HOME@/failing-generator/generator.py"
<Directory "@HOME@/failing-generator">
    Require local
</Directory>
"""


@pytest.fixture(scope="module")
def failing():
    h = Httpd("wsdl-failures", default_fragments=False,
              fragments=[os.path.join(SOURCE_DIR, "demo", "conf.d", "20-services.conf.in"), FAILING_CONF],
              settings={"COR_HTTP_TIMEOUT_MS": "1500", "COR_HTTP_CONNECT_TIMEOUT_MS": "1000"},
              # The slow and partial generators outlive the fetch by seconds: at the stop a child may still
              # wait on one.
              expected_log=[harness.CHILD_ASKED_AGAIN_AT_STOP])
    h.layout()
    folder = h.path("failing-generator")
    os.makedirs(folder)
    script = os.path.join(folder, "generator.py")
    with open(script, "w") as f:
        f.write(FAILING_GENERATOR)
    os.chmod(script, 0o755)
    with h:
        yield h
        h.assert_no_crash()


@pytest.mark.parametrize("name, reason", [
    ("Fail", r"500"),
    ("Missing", r"404"),
    ("Slow", r"(?i)time"),
])
def test_generator_failure_is_502_with_the_reason(failing, name, reason):
    started = time.time()
    status, content_type, body = get(failing, "/corvane/service/%s?wsdl" % name)
    assert time.time() - started < 3.5  # the time-out, not the generator, ended a slow fetch
    assert (status, content_type) == (502, "text/html")
    text = body.decode("latin-1")
    assert text.startswith("<!DOCTYPE HTML")
    shown = text.split(FAILED + name + ": ", 1)
    assert len(shown) == 2, text
    assert re.search(reason, shown[1].split("</p>")[0])


def test_failure_after_part_of_the_document_appends_the_page(failing):
    # Nothing had gone out yet: the status still says the fetch failed.
    status, _, body = get(failing, "/corvane/service/Partial?wsdl")
    assert status == 502
    text = body.decode("latin-1")
    assert text.startswith('<?xml version="1.0"?>\n<definitions>\n<documentation>xxxxxxxxxx</documentation>\n'
                           "<!DOCTYPE HTML")
    assert FAILED + "Partial: " in text
    # The headers went out with the first 8 KB: the status stays, the page follows the text relayed.
    status, content_type, body = get(failing, "/corvane/service/PartialLarge?wsdl")
    assert (status, content_type) == (200, "text/xml")
    text = body.decode("latin-1")
    assert text.startswith('<?xml version="1.0"?>\n<definitions>\n<documentation>' + "x" * 20000)
    assert text.index("<!DOCTYPE HTML") > 20000
    assert FAILED + "PartialLarge: " in text


@pytest.mark.parametrize("name, content_type, body", [
    ("Html", "text/html", b"<HTML><BODY>\n<p>no wsdl here</p>\n</BODY></HTML>\n"),
    ("Text", "text/text", b"Service list follows\n<?xml version=\"1.0\"?>\n"),
])
def test_content_type_follows_the_first_piece(failing, name, content_type, body):
    assert get(failing, "/corvane/service/%s?wsdl" % name) == (200, content_type, body)


def test_empty_document_is_an_empty_answer(failing):
    status, _, body = get(failing, "/corvane/service/Empty?wsdl")
    assert (status, body) == (200, b"")
