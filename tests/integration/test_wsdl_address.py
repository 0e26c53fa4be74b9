"""The address in a relayed WSDL is the one the client reached, as httpd builds its own URLs: the Host
header's host and port, HTTPS, a ServerName with a scheme under UseCanonicalName On, a front that preserves
the Host; each service at its own path; name-based virtual hosts answering with their own generator. The
fetch itself still connects only to the connection's local end."""
import http.client
import os
import signal
import socket
import ssl
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import requests

from harness import APACHE2, BUILD_DIR, Httpd, free_port, _layout

SOAP_NS = "http://schemas.xmlsoap.org/wsdl/soap/"
MODULES = _layout.MODULES_DIR


@pytest.fixture(scope="module")
def httpd():
    with Httpd("wsdl-address") as h:
        yield h
        h.assert_no_crash()


def certificate(httpd):
    return httpd.path("apache", "conf", "ssl", "server.crt")


def wsdl(port, target="/corvane/service/Calculator?wsdl", headers=None, tls_context=None):
    """Status and the soap:address locations of a WSDL request sent with exactly these headers."""
    if tls_context is not None:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=tls_context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.putrequest("GET", target, skip_host=headers is not None and "Host" in headers)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        conn.endheaders()
        response = conn.getresponse()
        body = response.read()
    finally:
        conn.close()
    if response.status != 200:
        return response.status, body[-300:]
    return response.status, [e.get("location") for e in ET.fromstring(body).iter("{%s}address" % SOAP_NS)]


HOSTS = [
    # Host header, the address written into the WSDL ({port}: the server's HTTP port).
    ("soap.example.com:8080", "http://soap.example.com:8080/corvane/soap"),
    ("SOAP.Example.COM:80", "http://soap.example.com/corvane/soap"),
    # No port in the Host header: the client reached the scheme's default port (through a front or a
    # forwarded port); httpd's own redirects say the same.
    ("soap.example.com", "http://soap.example.com/corvane/soap"),
    ("[::1]:8080", "http://[::1]:8080/corvane/soap"),
    # Ports where nothing listens: the fetch still goes to the connection's local end.
    ("127.0.0.1:9", "http://127.0.0.1:9/corvane/soap"),
    ("some.other.host:1", "http://some.other.host:1/corvane/soap"),
]


@pytest.mark.parametrize("host, location", HOSTS)
def test_address_is_the_host_the_client_named(httpd, host, location):
    assert wsdl(httpd.port, headers={"Host": host}) == (200, [location.format(port=httpd.port)])


def test_forwarding_headers_from_the_client_are_not_passed_on(httpd):
    headers = {"Host": "soap.example.com:8080", "Forwarded": 'host="evil.example";proto=https',
               "X-Forwarded-Host": "evil.example", "X-Forwarded-Proto": "https"}
    assert wsdl(httpd.port, headers=headers) == (200, ["http://soap.example.com:8080/corvane/soap"])


@pytest.mark.parametrize("service, path, call", [
    ("Calculator", "/corvane/soap", lambda s: s.add(a=2.5, b=4) == 6.5),
    ("Lexicon", "/lexicon/soap", lambda s: s.reverse(text="abc") == "cba" and s.count(text="a b  c") == 3),
])
def test_each_sample_service_is_called_at_its_own_path_from_its_wsdl(httpd, service, path, call):
    import zeep
    client = zeep.Client(httpd.url("/corvane/service/%s?wsdl" % service))
    assert client.service._binding_options["address"] == httpd.url(path)
    assert call(client.service)


def test_wsdl_over_https_is_fetched_over_tls_and_names_https(httpd):
    context = ssl.create_default_context(cafile=certificate(httpd))
    assert wsdl(httpd.ssl_port, tls_context=context) == (
        200, ["https://127.0.0.1:%d/corvane/soap" % httpd.ssl_port])
    # Another name for the same TLS address: the fetch sends it, and still pins this server's key.
    assert wsdl(httpd.ssl_port, headers={"Host": "soap.example.com:8443"}, tls_context=context) == (
        200, ["https://soap.example.com:8443/corvane/soap"])


def test_zeep_over_https_from_the_https_wsdl(httpd):
    import zeep
    from zeep.transports import Transport
    session = requests.Session()
    session.trust_env = False  # else REQUESTS_CA_BUNDLE from the environment replaces verify
    session.verify = certificate(httpd)
    client = zeep.Client(httpd.url("/corvane/service/Calculator?wsdl", ssl=True), transport=Transport(session=session))
    assert client.service._binding_options["address"] == httpd.url("/corvane/soap", ssl=True)
    assert client.service.add(a=20, b=22) == 42
    assert client.service.echo(text="over TLS") == "over TLS"


# -- Name-based virtual hosts on the server's address ------------------------------------------------

VHOSTS = """
# Host values outside the grammar reach the module only with this; the module must not pass them on.
HttpProtocolOptions Unsafe
<VirtualHost 127.0.0.1:@PORT@>
    ServerName 127.0.0.1:@PORT@
</VirtualHost>
<VirtualHost 127.0.0.1:@PORT@>
    ServerName second.example
    <Location /wsdl/protocol>
        SetEnv WSDL_SERVICE_PATHS "Calculator=/second/soap Lexicon=/words/soap"
    </Location>
</VirtualHost>
<VirtualHost 127.0.0.1:@PORT@>
    ServerName https://public.example
    UseCanonicalName On
</VirtualHost>
<VirtualHost 127.0.0.1:@PORT@>
    ServerName https://other.example:9443
    UseCanonicalName On
</VirtualHost>
# A second name on the TLS address, chosen by the name the client sends in the handshake.
<VirtualHost 127.0.0.1:@SSL_PORT@>
    ServerName second.example
    SSLEngine on
    SSLCertificateFile "@HOME@/apache/conf/ssl/second.crt"
    SSLCertificateKeyFile "@HOME@/apache/conf/ssl/second.key"
    <Location /wsdl/protocol>
        SetEnv WSDL_SERVICE_PATHS "Calculator=/second/soap"
    </Location>
</VirtualHost>
"""


# The second name's own certificate, so that mod_ssl has no name to warn about: a self-signed leaf.
SECOND_CERTIFICATE_CONF = """[req]
distinguished_name = name
x509_extensions = leaf
prompt = no
[name]
CN = second.example
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:second.example
"""


def make_second_certificate(httpd):
    ssl_dir = httpd.path("apache", "conf", "ssl")
    conf = os.path.join(ssl_dir, "second.cnf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(SECOND_CERTIFICATE_CONF)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-config", conf,
                    "-keyout", os.path.join(ssl_dir, "second.key"), "-out", os.path.join(ssl_dir, "second.crt")],
                   check=True, capture_output=True)


@pytest.fixture(scope="module")
def vhosts():
    h = Httpd("wsdl-vhosts", fragments=[VHOSTS])
    h.layout()
    make_second_certificate(h)
    with h:
        yield h
        h.assert_no_crash()


@pytest.mark.parametrize("host, service, location", [
    ("127.0.0.1:{port}", "Calculator", "http://127.0.0.1:{port}/corvane/soap"),
    # The second virtual host's generator maps the services to other paths.
    ("second.example:{port}", "Calculator", "http://second.example:{port}/second/soap"),
    ("second.example", "Lexicon", "http://second.example/words/soap"),
    # ServerName with a scheme and UseCanonicalName On: the canonical address, over a plain request.
    ("public.example:{port}", "Calculator", "https://public.example/corvane/soap"),
    ("other.example", "Lexicon", "https://other.example:9443/lexicon/soap"),
    # A name that httpd's strict checks refuse, but that is a valid URL host.
    ("under_score.example:8080", "Calculator", "http://under_score.example:8080/corvane/soap"),
    # Values that are no host[:port] are not passed on: the generator writes the local address.
    ('evil"host', "Calculator", "http://127.0.0.1:{port}/corvane/soap"),
    ("a<b>", "Calculator", "http://127.0.0.1:{port}/corvane/soap"),
    ('x;host="evil.example"', "Calculator", "http://127.0.0.1:{port}/corvane/soap"),
    ("x,host=evil.example", "Calculator", "http://127.0.0.1:{port}/corvane/soap"),
])
def test_each_virtual_host_answers_with_its_address(vhosts, host, service, location):
    assert wsdl(vhosts.port, "/corvane/service/%s?wsdl" % service, headers={"Host": host.format(port=vhosts.port)}) \
        == (200, [location.format(port=vhosts.port)])


def test_a_second_name_on_the_tls_address_answers_with_its_generator(vhosts):
    # The name's own certificate, checked with its name.
    context = ssl.create_default_context(cafile=vhosts.path("apache", "conf", "ssl", "second.crt"))
    with socket.create_connection(("127.0.0.1", vhosts.ssl_port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="second.example") as tls:
            tls.sendall(b"GET /corvane/service/Calculator?wsdl HTTP/1.0\r\nHost: second.example\r\n\r\n")
            answer = b"".join(iter(lambda: tls.recv(65536), b""))
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    assert [e.get("location") for e in ET.fromstring(body).iter("{%s}address" % SOAP_NS)] == \
        ["https://second.example/second/soap"]


# -- Through a front: httpd's mod_proxy_balancer with ProxyPreserveHost On ---------------------------

FRONT_CONF = """
ServerRoot "{home}"
ServerName 127.0.0.1:{port}
Listen 127.0.0.1:{port}
PidFile "{home}/httpd.pid"
DefaultRuntimeDir "{home}"
Mutex file:{home} default
{user}
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule proxy_module {modules}/mod_proxy.so
LoadModule proxy_http_module {modules}/mod_proxy_http.so
LoadModule proxy_balancer_module {modules}/mod_proxy_balancer.so
LoadModule slotmem_shm_module {modules}/mod_slotmem_shm.so
LoadModule lbmethod_byrequests_module {modules}/mod_lbmethod_byrequests.so
ErrorLog "{home}/error_log"
LogLevel warn
<Proxy "balancer://nodes">
    BalancerMember "http://127.0.0.1:{node}"
</Proxy>
ProxyPreserveHost On
ProxyPass "/" "balancer://nodes/"
"""


@pytest.fixture(scope="module")
def front(httpd):
    home = os.path.join(BUILD_DIR, "test-homes", "wsdl-front")
    os.makedirs(home, exist_ok=True)
    port = free_port()
    account = _layout.httpd_user()
    user = ""
    if account is not None:
        import grp
        user = "User %s\nGroup %s" % (account.pw_name, grp.getgrgid(account.pw_gid).gr_name)
        os.chown(home, account.pw_uid, account.pw_gid)
    conf = os.path.join(home, "httpd.conf")
    with open(conf, "w") as f:
        f.write(FRONT_CONF.format(home=home, port=port, node=httpd.port, modules=MODULES, user=user))
    process = subprocess.Popen([APACHE2, "-d", home, "-f", conf, "-DFOREGROUND"], start_new_session=True)
    try:
        deadline = time.time() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    break
            except OSError:
                assert process.poll() is None and time.time() < deadline, "the front did not start"
                time.sleep(0.05)
        yield port
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=15)


@pytest.mark.parametrize("host", [None, "front.example:{port}", "front.example"])
def test_through_the_front_the_address_is_the_fronts(front, host):
    headers = {"Host": host.format(port=front)} if host else None
    expected = "http://%s/corvane/soap" % (host.format(port=front) if host else "127.0.0.1:%d" % front)
    assert wsdl(front, headers=headers) == (200, [expected])


def test_zeep_built_from_the_fronts_wsdl_calls_through_the_front(front):
    import zeep
    client = zeep.Client("http://127.0.0.1:%d/corvane/service/Calculator?wsdl" % front)
    assert client.service._binding_options["address"] == "http://127.0.0.1:%d/corvane/soap" % front
    assert client.service.add(a=1, b=2) == 3
