"""The install script through a real httpd: addresses from the conf files on disk, the failure pages and
large or odd inputs. The module reads the template and the conf files at each request, so the cases
rewrite them on disk while the server runs and put them back afterwards."""
import contextlib
import hashlib
import os
import shutil

import pytest
import requests

from harness import SOURCE_DIR, Httpd

TEMPLATE = os.path.join("apps", "corvane", "vtlclient", "web", "clientinstall", "clientinstall.js")


@pytest.fixture(scope="module")
def httpd():
    with Httpd("clientinstall") as h:
        yield h
        h.assert_no_crash()


@contextlib.contextmanager
def replaced(path, data):
    """The file holds data (bytes; None removes it) inside the block, and its old contents after."""
    backup = path + ".saved"
    shutil.copy2(path, backup)
    try:
        if data is None:
            os.unlink(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        yield
    finally:
        os.replace(backup, path)


def expected_script(httpd, template):
    return (template.replace(b"%serverNamePort%", b"127.0.0.1:%d" % httpd.port)
            .replace(b"%locatorEndPoint%", b"https://127.0.0.1:%d/corvane/locator" % httpd.ssl_port))


def message_of(text):
    start = text.index("<p>Message: ") + len("<p>Message: ")
    return text[start:text.index("</p>", start)]


@pytest.mark.parametrize("path", ["/clientinstall/clientinstall.js", "/ClientInstall/ClientInstall.JS",
                                  "/CLIENTINSTALL/clientinstall.js?any=query"])
def test_demo_script_has_this_servers_addresses(httpd, path):
    with open(os.path.join(SOURCE_DIR, "demo", "home", TEMPLATE), "rb") as f:
        template = f.read()
    assert template.count(b"%serverNamePort%") >= 2 and template.count(b"%locatorEndPoint%") >= 2
    r = httpd.get(path)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/x-javascript"
    assert r.content == expected_script(httpd, template)
    assert b"%serverNamePort%" not in r.content and b"%locatorEndPoint%" not in r.content
    assert b"%SERVERNAMEPORT%" in r.content


def test_locator_address_in_the_script_answers_over_https(httpd):
    body = httpd.get("/clientinstall/clientinstall.js").text
    start = body.index("https://")
    locator = body[start:body.index('"', start)]
    assert locator == "https://127.0.0.1:%d/corvane/locator" % httpd.ssl_port
    r = requests.get(locator, verify=httpd.path("apache", "conf", "ssl", "server.crt"), timeout=10)
    assert r.status_code == 200
    assert "Hello from the /corvane/locator service" in r.text


def test_missing_template_gives_the_failure_page(httpd):
    path = httpd.path(TEMPLATE)
    with replaced(path, None):
        r = httpd.get("/clientinstall/clientinstall.js")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html"
    assert message_of(r.text) == "Failed to find file " + path


@pytest.mark.parametrize("ssl_conf", [b"", b"SSLEngine on\n#Listen 443\n ListenBacklog 5\n",
                                      b"Listen 443\nListen   \n"])
def test_ssl_conf_without_a_usable_listen_line_gives_the_ports_page(httpd, ssl_conf):
    with replaced(httpd.path("apache", "conf", "ssl.conf"), ssl_conf):
        r = httpd.get("/clientinstall/clientinstall.js")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html"
    assert message_of(r.text) == "Failed to find Ports "


@pytest.mark.parametrize("httpd_lines,ssl_lines,server,locator_port", [
    # Only "Listen" and white space starts a Listen line; ListenBacklog is another directive.
    (b"ListenBacklog 511\nListen 0.0.0.0:8081\n", b"Listen 443\n", b"8081", b"443"),
    (b"Listen 80\nListen 81\n", b"Listen 443\nListen [::1]:9443 https\n", b"80", b"9443"),
    (b"#Listen 1\n listen 2\nListen\t127.0.0.1:8082  \r\n", b"Listen 0.0.0.0:8443\n", b"8082", b"8443"),
    # Very long and non-ASCII lines are read in pieces without harm.
    (b"# " + b"\xe9\xff" * 100000 + b"\nListen 8083\n", b"# caf\xc3\xa9\nListen 8444\n", b"8083", b"8444"),
])
def test_addresses_take_the_port_of_the_listen_text(httpd, httpd_lines, ssl_lines, server, locator_port):
    template = b"[%serverNamePort%][%locatorEndPoint%]"
    with replaced(httpd.path(TEMPLATE), template), \
            replaced(httpd.path("apache", "conf", "httpd.conf"), httpd_lines), \
            replaced(httpd.path("apache", "conf", "ssl.conf"), ssl_lines):
        r = httpd.get("/clientinstall/clientinstall.js")
    assert r.status_code == 200
    assert r.content == b"[127.0.0.1:" + server + b"][https://127.0.0.1:" + locator_port + b"/corvane/locator]"


def test_template_bytes_go_out_unchanged_apart_from_the_placeholders(httpd):
    template = bytes(range(256)) + b"\0\0%serverNamePort%\0%SERVERNAMEPORT%\r\n" + bytes(range(255, -1, -1))
    with replaced(httpd.path(TEMPLATE), template):
        r = httpd.get("/clientinstall/clientinstall.js")
    assert r.content == expected_script(httpd, template)


def test_fifty_megabyte_template(httpd):
    piece = b"var x = '%serverNamePort%'; // " + b"y" * 990 + b"\n"
    template = b"%locatorEndPoint%\n" + piece * (50 * 1024 * 1024 // len(piece)) + b"%serverNamePort%"
    with replaced(httpd.path(TEMPLATE), template):
        r = httpd.get("/clientinstall/clientinstall.js", timeout=120)
    assert r.status_code == 200
    expected = expected_script(httpd, template)
    assert len(r.content) == len(expected)
    assert hashlib.sha256(r.content).digest() == hashlib.sha256(expected).digest()
    # The child is still there and serving.
    assert httpd.get("/clientinstall/clientinstall.js").status_code == 200
