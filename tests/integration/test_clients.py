"""The demo Calculator called by real SOAP clients of other languages, each run as a subprocess with a small
script of clients/: PHP's SoapClient, node-soap and Perl's SOAP::Lite (its stubs made by service()), each
built from the WSDL relayed at GET /corvane/soap?wsdl, over HTTP and over HTTPS with the demo CA. Cases: an
add, an echo of 200 KB of UTF-8 with leading and trailing blanks (the answer equal byte for byte), and a
division by zero (the client sees the service's SOAP fault)."""
import os
import shutil
import subprocess

import pytest

from harness import BUILD_DIR, SOURCE_DIR, Httpd

CLIENTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clients")
NODE_MODULES = os.path.join(SOURCE_DIR, ".cache", "node-clients", "node_modules")
DEMO_CA = os.path.join(BUILD_DIR, "demo", "apache", "conf", "ssl", "ca.crt")
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"  # authorities that never signed the demo's certificate

CLIENTS = {
    "php": ["php", os.path.join(CLIENTS_DIR, "php_client.php")],
    "node": ["node", os.path.join(CLIENTS_DIR, "node_client.js")],
    "perl": ["perl", os.path.join(CLIENTS_DIR, "perl_client.pl")],
}

# 234 KB: blanks at both ends, characters of one to four UTF-8 bytes and XML's special characters between.
ECHO_TEXT = (" \t  " + ("żółć ☃ 𝄞 日本語 a<b>&c'd\"e " * 6000) + "  \t\n ").encode()
CASES = {
    "add": (b"", b"42"),
    "echo": (ECHO_TEXT, ECHO_TEXT),
    "divide": (b"", b"fault:Division by zero"),
}


@pytest.fixture(scope="module")
def httpd():
    for program, _ in CLIENTS.values():
        assert shutil.which(program), "%s is missing: run tools/setup.sh" % program
    assert os.path.isfile(os.path.join(NODE_MODULES, "soap", "package.json")), "node-soap is missing: run tools/setup.sh"
    with Httpd("clients") as h:
        yield h
        h.assert_no_crash()


def call(httpd, client, ssl, case, ca=DEMO_CA, stdin=b""):
    wsdl = httpd.url("/corvane/soap?wsdl", ssl=ssl)
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    return subprocess.run(CLIENTS[client] + [wsdl, ca, case], input=stdin, capture_output=True, timeout=120, env=env)


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("ssl", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("client", sorted(CLIENTS))
def test_client_calls_the_calculator(httpd, client, ssl, case):
    stdin, expected = CASES[case]
    done = call(httpd, client, ssl, case, stdin=stdin)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert len(done.stdout) == len(expected) and done.stdout == expected


@pytest.mark.parametrize("client", sorted(CLIENTS))
def test_client_refuses_a_server_its_authorities_did_not_sign(httpd, client):
    """The HTTPS rows prove the demo CA is what the clients check against: without it they give up."""
    done = call(httpd, client, True, "add", ca=SYSTEM_CA)
    assert done.returncode != 0 and done.stdout != b"42"
