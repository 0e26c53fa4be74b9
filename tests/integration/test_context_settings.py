"""What a standalone server's main() sets before serving, exported as apache_configure_soap_context and run by
the module on each request's context (tests/fixtures/contextsettings): the output modes it sets give the
standalone build's answer byte for byte; transport callbacks it replaces are put back; an error it answers
is a 500 with one log line."""
import os
import signal
import subprocess

import pytest

from harness import BUILD_DIR, Httpd, free_port
from test_plain_library import exchange_at

FIXTURE = os.path.join(BUILD_DIR, "tests", "fixtures", "contextsettings")
NS = "urn:corvane-example-settings"
MODES = ["plain", "indent", "canonical", "utfstring"]
SECTIONS = "".join("""
<Location /settings/%s>
    SOAPLibrary "@BUILD@/tests/fixtures/contextsettings/settings-%s.so"
</Location>
""" % (name, name) for name in MODES + ["replacing", "failing"])
REPLACED = r'library ".*settings-replacing\.so" replaced a transport callback'
FAILED = r'library ".*settings-failing\.so" answered error 20 from apache_configure_soap_context'


def echo(text):
    entries = "".join("<entry><name>n%d</name><value>%d</value><value>%d</value><note>%s</note></entry>"
                      % (i, i, i * 7, text) for i in range(3))
    return ('<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:s="%s"><e:Body><s:echo><text>%s</text>%s</s:echo></e:Body></e:Envelope>'
            % (NS, text, entries)).encode()


# ASCII, Latin-1 and beyond (U+2603, U+1F600): what SOAP_C_UTFSTRING changes.
REQUEST = echo("caf\u00e9 \u2603 \U0001F600 &amp; <![CDATA[x]]>")


@pytest.fixture(scope="module")
def httpd():
    with Httpd("context-settings", fragments=[SECTIONS], expected_log=[REPLACED, FAILED]) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture(scope="module")
def standalones():
    ports, processes = {}, []
    for name in MODES:
        port = free_port()
        process = subprocess.Popen([os.path.join(FIXTURE, "settings-standalone-" + name), str(port)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        processes.append(process)
        assert process.stdout.readline().startswith(b"ready")
        ports[name] = port
    yield ports
    for process in processes:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)


@pytest.mark.parametrize("mode", MODES)
def test_mode_set_in_main_gives_the_standalone_answer(httpd, standalones, mode):
    status, headers, body, _ = exchange_at(httpd.port, "/settings/" + mode, REQUEST)
    alone_status, alone_headers, alone_body, _ = exchange_at(standalones[mode], "/settings/" + mode, REQUEST)
    print("%s: module %d, %d bytes; standalone %d, %d bytes (%s)" % (mode, status, len(body), alone_status,
                                                                    len(alone_body),
                                                                    alone_headers.get("transfer-encoding", "length")))
    assert (status, body) == (alone_status, alone_body)
    assert status == 200
    assert headers["content-type"] == alone_headers["content-type"]
    assert headers["content-length"] == str(len(body))  # the module's transport: buffered, with its length


def test_modes_differ_from_each_other(httpd):
    """Each mode changes the answer, so that the comparison above compares the setting and not gSOAP's default."""
    bodies = {mode: exchange_at(httpd.port, "/settings/" + mode, REQUEST)[2] for mode in MODES}
    assert len(set(bodies.values())) == len(MODES)
    assert b"\n\t" in bodies["indent"] and b"\n\t" not in bodies["plain"]
    assert "\u2603".encode() in bodies["utfstring"] and "\u2603".encode() not in bodies["plain"]


def test_replaced_transport_callbacks_are_put_back(httpd, standalones):
    offset = httpd.error_log_size()
    for _ in range(3):
        status, _, body, _ = exchange_at(httpd.port, "/settings/replacing", REQUEST)
        assert status == 200
        assert body == exchange_at(standalones["indent"], "/settings/indent", REQUEST)[2]
    lines = [line for line in httpd.error_log_since(offset).splitlines() if "replaced a transport callback" in line]
    assert len(lines) <= 1  # once per process
    httpd.wait_for_log(REPLACED)


def test_settings_that_answer_an_error_are_not_served(httpd):
    offset = httpd.error_log_size()
    status, _, body, _ = exchange_at(httpd.port, "/settings/failing", REQUEST)
    assert status == 500
    assert b"<s:echoResponse" not in body
    httpd.wait_for_log(FAILED, offset)
