"""The module behind mod_http2: SOAP, WSDL and the pages answer over h2 (TLS, ALPN) and h2c (prior
knowledge) exactly as over HTTP/1.1 on the same port, with the demo's shipped configuration."""
import os
import subprocess
import tempfile

import pytest

import harness
from harness import Httpd, soap_envelope as envelope

pytestmark = pytest.mark.skipif(harness.WITHOUT_HTTP2, reason="this run leaves mod_http2 out")


MIB_TEXT = ("0123456789abcdef" * 65536)  # 1 MiB
CASES = {
    "add": ("POST", "/corvane/soap", envelope("<tns:add><a>2</a><b>3.5</b></tns:add>")),
    "fault": ("POST", "/corvane/soap", envelope("<tns:divide><a>1</a><b>0</b></tns:divide>")),
    "echo-1MiB": ("POST", "/corvane/soap", envelope("<tns:echo><text>%s</text></tns:echo>" % MIB_TEXT)),
    "wsdl": ("GET", "/corvane/service/Calculator?wsdl", None),
    "greeting": ("GET", "/corvane/log", None),
    "clientinstall": ("GET", "/clientinstall/clientinstall.js", None),
    "mirror-log-page": ("GET", "/corvane/view_mirrorerrorlog", None),
}


@pytest.fixture(scope="module")
def httpd():
    with Httpd("http2", servers=2, threads=16) as h:
        yield h
        h.assert_no_crash()


def curl(httpd, case, protocol, tls, tmp):
    """(HTTP version, status, content type, body) of one request made by curl."""
    method, path, data = CASES[case]
    body_path = os.path.join(tmp, "body")
    args = ["curl", "-s", "-o", body_path, "-w", "%{http_version} %{http_code} %{content_type}",
            "-X", method, "--max-time", "60", httpd.url(path, ssl=tls)]
    if tls:
        args += ["--cacert", httpd.path("apache", "conf", "ssl", "ca.crt")]
    if protocol == "h2":
        args.append("--http2" if tls else "--http2-prior-knowledge")
    else:
        args.append("--http1.1")
    if data is not None:
        data_path = os.path.join(tmp, "request")
        with open(data_path, "wb") as f:
            f.write(data)
        args += ["-H", "Content-Type: text/xml; charset=utf-8", "-H", 'SOAPAction: ""',
                 "--data-binary", "@" + data_path]
    done = subprocess.run(args, capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    version, status, content_type = (done.stdout.split(" ", 2) + [""])[:3]
    with open(body_path, "rb") as f:
        return version, int(status), content_type, f.read()


def comparable(body):
    # A page lists the request's headers, which differ by protocol (h2 names are lower case, no
    # Connection): compare what comes before that list.
    return body.split(b"<h2>Content headers of the request</h2>")[0]


@pytest.mark.parametrize("tls", [False, True], ids=["h2c", "h2-tls"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_same_answer_as_http11(httpd, case, tls):
    with tempfile.TemporaryDirectory() as tmp:
        v1, status1, type1, body1 = curl(httpd, case, "http/1.1", tls, tmp)
        v2, status2, type2, body2 = curl(httpd, case, "h2", tls, tmp)
    assert (v1, v2) == ("1.1", "2")
    assert (status2, type2) == (status1, type1)
    assert comparable(body2) == comparable(body1)
    expected_status = {"fault": 500}.get(case, 200)
    if case == "wsdl" and tls:
        expected_status = status1  # the WSDL over TLS is the WSDL relay's own matter, same on both
    assert status1 == expected_status, body1[:500]
    if case == "echo-1MiB":
        assert MIB_TEXT.encode() in body2
    if case == "add":
        assert b"<result>5.5</result>" in body2
    if case == "fault":
        assert b"Fault" in body2


def test_prefork_speaks_http11_only():
    # mod_http2 does not run under prefork; the shipped configuration leaves it out there, so curl's
    # h2 offer over TLS falls back to HTTP/1.1 and the server starts without mod_http2's warning.
    with Httpd("http2-prefork", mpm="prefork", servers=2) as h:
        with tempfile.TemporaryDirectory() as tmp:
            version, status, _, body = curl(h, "add", "h2", True, tmp)
        assert (version, status) == ("1.1", 200)
        assert b"<result>5.5</result>" in body
        assert "[http2:" not in h.error_log()
