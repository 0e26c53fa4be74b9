"""A standalone service's definition and operations, its main() left out, built by gsoap_service_library with
the entry points it writes itself (tests/fixtures/generatedentry: the slots, the namespace table and the
registration of the plugins named in PLUGINS, the context settings of CONTEXT_MODE, CONTEXT_CLEAR_MODE and
CONTEXT_SETTINGS): the Plugged sample answers exactly as the same sample with its hand-written entry file does
(statuses, headers, bytes), its plugins at work (WS-Addressing, httpda's Digest, gSOAP's Basic); the Settings
service of test_context_settings, its main()'s settings given as options, answers byte for byte as its
hand-written library and its standalone build. The C sample is compared in test_c_service."""
import contextlib
import os
import re
import socket

import pytest

from harness import Httpd, read_until_closed, standalone_server
from test_context_settings import FIXTURE as SETTINGS_FIXTURE, MODES, REQUEST
from test_plain_library import exchange_at
from test_plugins import BASIC, USER, addressed_echo, digest_authorization, echo, whoami

SECTIONS = """
<Location /plugged>
    SOAPLibrary "@BUILD@/services/plugged/plugged.so"
</Location>
<Location /generated>
    SOAPLibrary "@BUILD@/tests/fixtures/generatedentry/plugged_generated.so"
</Location>
""" + "".join("""
<Location /settings/%s>
    SOAPLibrary "@BUILD@/tests/fixtures/contextsettings/settings-%s.so"
</Location>
<Location /generated-settings/%s>
    SOAPLibrary "@BUILD@/tests/fixtures/generatedentry/settings_generated_%s.so"
</Location>
""" % (mode, mode, mode, mode) for mode in MODES)
# What differs between any two answers: WS-Addressing's new MessageID, httpda's nonce and opaque.
VARYING = [(rb"urn:uuid:[0-9a-f-]{36}", b"urn:uuid:*"), (rb'(nonce|opaque)="[^"]*"', rb'\1="*"')]
COMPARED_HEADERS = ("content-type", "content-length", "www-authenticate", "connection")


@pytest.fixture(scope="module")
def httpd():
    # One child, so that httpda's nonce of a challenge serves the answer to it.
    with Httpd("generated-entry", fragments=[SECTIONS], mpm="worker", servers=1, threads=8) as h:
        yield h
        h.assert_no_crash()


def exchange(port, path, body, headers=b""):
    head = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml; charset=utf-8\r\n"
            b"Content-Length: %d\r\n%sConnection: close\r\n\r\n" % (path.encode(), port, len(body), headers))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head + body)
        data = read_until_closed(s)
    answer_head, _, answer_body = data.partition(b"\r\n\r\n")
    lines = answer_head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower().decode()] = value.strip()
    return int(lines[0].split(b" ")[1]), fields, answer_body


def masked(data):
    for pattern, replacement in VARYING:
        data = re.sub(pattern, replacement, data)
    return data


EXCHANGES = [
    # name, body, request headers, status
    ("echo", echo("h\u00e9llo \U0001f600"), b"", 200),
    ("echo 300 KB", echo("x" * 300000), b"", 200),
    ("addressed", addressed_echo("hi", "urn:uuid:11111111-2222-3333-4444-555555555555"), b"", 200),
    ("no user", whoami("basic"), b"", 401),
    ("basic", whoami("basic"), BASIC, 200),
    ("wrong basic", whoami("basic"), b"Authorization: Basic YWxpY2U6bm8=\r\n", 401),
    ("digest challenge", whoami("digest"), b"", 401),
    ("unknown operation", echo("x").replace(b"n:echo", b"n:shout"), b"", 500),
    ("not XML", b"<a", b"", 500),
]


@pytest.mark.parametrize("name,body,headers,status", EXCHANGES, ids=[e[0] for e in EXCHANGES])
def test_answers_as_the_hand_written_library(httpd, name, body, headers, status):
    hand = exchange(httpd.port, "/plugged", body, headers)
    generated = exchange(httpd.port, "/generated", body, headers)
    assert hand[0] == generated[0] == status
    for header in COMPARED_HEADERS:
        assert masked(generated[1].get(header, b"")) == masked(hand[1].get(header, b"")), header
    assert masked(generated[2]) == masked(hand[2])


def test_httpda_digest_through_the_registered_plugin(httpd):
    """The digest plugin that the generated registration put in place challenges and verifies."""
    for path in ("/plugged", "/generated"):
        status, fields, _ = exchange(httpd.port, path, whoami("digest"))
        assert status == 401
        challenge = fields["www-authenticate"].decode()
        status, _, answer = exchange(httpd.port, path, whoami("digest"),
                                     digest_authorization(challenge, 1, uri=path))
        assert status == 200 and b"<user>%s</user>" % USER.encode() in answer, answer
        wrong = digest_authorization(challenge, 2, uri=path).replace(b'response="', b'response="0')
        assert exchange(httpd.port, path, whoami("digest"), wrong)[0] == 401


@pytest.fixture(scope="module")
def settings_standalones():
    with contextlib.ExitStack() as stack:
        yield {mode: stack.enter_context(standalone_server(os.path.join(SETTINGS_FIXTURE, "settings-standalone-" + mode)))
               for mode in MODES}


@pytest.mark.parametrize("mode", MODES)
def test_context_settings_from_options_answer_as_main_sets_them(httpd, settings_standalones, mode):
    generated = exchange_at(httpd.port, "/generated-settings/" + mode, REQUEST)
    hand = exchange_at(httpd.port, "/settings/" + mode, REQUEST)
    alone = exchange_at(settings_standalones[mode], "/settings/" + mode, REQUEST)
    assert generated[0] == hand[0] == alone[0] == 200
    assert generated[2] == hand[2] == alone[2]
    assert generated[1]["content-type"] == hand[1]["content-type"] == alone[1]["content-type"]
    assert generated[1]["content-length"] == hand[1]["content-length"] == str(len(generated[2]))
