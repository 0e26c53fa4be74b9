"""The module behind mod_http2: SOAP, WSDL and the pages answer over h2 (TLS, ALPN) and h2c (prior
knowledge) exactly as over HTTP/1.1 on the same port, with the demo's shipped configuration; and the
bounds of the body hold for h2 streams as for HTTP/1.1 connections (pace, 413, many slow streams).

The server of most tests paces bodies at 1 s (SOAPBodyMinRate, H2StreamTimeout) so that they do not wait
out the shipped 10 s; one test holds the shipped values on a server of their own."""
import os
import subprocess
import tempfile
import threading
import time

import pytest

import harness
from h2client import H2Client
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


# The demo's configuration with a pace of 1 s in place of the shipped 10 s for a body's first bytes, and
# mod_http2's wait for a stream that sends nothing of 2 s in place of 10: longer than the second between
# the bytes of a slow body, so that the pace, not that wait, is what ends one.
PACE_SECONDS = 1
STREAM_TIMEOUT_SECONDS = 2
FAST_PACE = """SOAPBodyMinRate %d 500
<IfModule http2_module>
    H2StreamTimeout %d
</IfModule>
""" % (PACE_SECONDS, STREAM_TIMEOUT_SECONDS)


@pytest.fixture(scope="module")
def httpd():
    with Httpd("http2", servers=2, threads=16, fragments=[FAST_PACE]) as h:
        yield h
        h.assert_no_crash()


@pytest.fixture(scope="module")
def shipped():
    """The demo's configuration as it ships: SOAPBodyMinRate 10 500, H2StreamTimeout 10."""
    with Httpd("http2-shipped", servers=1, threads=16) as h:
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


# -- the body's bounds over h2 ------------------------------------------------------------------------

TLS_IDS = ["h2c", "h2-tls"]
ADD = envelope("<tns:add><a>2</a><b>3</b></tns:add>")
BODY_TOO_SLOW_PATTERN = r"\[vtl:warn\] .*SOAPBodyMinRate of 500 bytes/s after %d ms passed: POST /corvane/soap"
BODY_TOO_SLOW = BODY_TOO_SLOW_PATTERN % (PACE_SECONDS * 1000)
SHIPPED_BODY_TOO_SLOW = BODY_TOO_SLOW_PATTERN % 10000


def connect(httpd, tls):
    return H2Client(httpd.ssl_port if tls else httpd.port, tls=tls,
                    cafile=httpd.path("apache", "conf", "ssl", "ca.crt"))


def trickle(client, streams, body, seconds):
    """Sends body a byte a second on each stream until it is answered or `seconds` pass."""
    started = time.time()
    sent = 0
    while time.time() - started < seconds and not client.closed:
        if all(client.streams[s].answered_at for s in streams):
            break
        if sent < len(body):
            for s in streams:
                if client.streams[s].answered_at is None and client.streams[s].reset is None:
                    client.send(s, body[sent:sent + 1])
            sent += 1
        client.read(1.0)
    return started


def over_h2c_and_h2(one, seconds):
    """Runs one(tls) over h2c and over h2 at once and waits up to `seconds` for both."""
    threads = [threading.Thread(target=one, args=(tls,)) for tls in (False, True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=seconds)


def slow_body(httpd, tls):
    """A POST whose body comes a byte a second: (its stream once answered, when it started)."""
    client = connect(httpd, tls)
    stream = client.post("/corvane/soap", end=False, content_length=len(ADD))
    started = trickle(client, [stream], ADD, 30)
    client.read(1.0)
    client.close()
    return client.streams[stream], started


def stalled_body(httpd, tls):
    """A POST that sends 50 bytes of its body, then nothing: (its stream once answered, when it started)."""
    client = connect(httpd, tls)
    stream = client.post("/corvane/soap", body=ADD[:50], end=False, content_length=len(ADD))
    started = time.time()
    while client.streams[stream].answered_at is None and not client.closed and time.time() - started < 30:
        client.read(1.0)
    client.close()
    return client.streams[stream], started


@pytest.mark.error_log(BODY_TOO_SLOW)
def test_a_body_at_one_byte_a_second_ends_at_the_pace(httpd):
    # mod_reqtimeout ends such a body at its pace over HTTP/1.1: over h2c and h2 it held the stream until
    # the 60 s bound; now the module's pace ends it, PACE_SECONDS and a little after the first byte.
    results = {}

    def one(tls):
        results[tls] = slow_body(httpd, tls)

    over_h2c_and_h2(one, 60)
    for tls, (stream, started) in results.items():
        assert stream.status == 500 and b"Fault" in stream.data, (tls, stream.status, stream.data[:300])
        assert PACE_SECONDS <= stream.answered_at - started <= PACE_SECONDS + 3.0, (tls, stream.answered_at - started)
    assert len(results) == 2


@pytest.mark.error_log(SHIPPED_BODY_TOO_SLOW, harness.BODY_READ_FAILED)
def test_the_shipped_pace_ends_slow_and_stalled_bodies_after_some_10_s_as_over_http11(shipped):
    # The shipped values (SOAPBodyMinRate 10 500, H2StreamTimeout 10) give h2 streams what
    # RequestReadTimeout body=10,minrate=500 gives HTTP/1.1 connections: a body at 1 byte/s ends after
    # some 11 s, a stalled one after 10 s; both held the stream until the 60 s bound before. All four
    # (slow and stalled, over h2c and h2) at once.
    results = {}

    def one(case):
        kind, tls = case
        results[case] = (slow_body if kind == "slow" else stalled_body)(shipped, tls)

    cases = [(kind, tls) for kind in ("slow", "stalled") for tls in (False, True)]
    threads = [threading.Thread(target=one, args=(case,)) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert sorted(results) == sorted(cases)
    for (kind, tls), (stream, started) in results.items():
        assert stream.answered_at is not None, (kind, tls)
        took = stream.answered_at - started
        if kind == "slow":
            assert stream.status == 500 and b"Fault" in stream.data, (tls, stream.status, stream.data[:300])
            assert 10.0 <= took <= 14.0, (kind, tls, took)
        else:
            assert stream.status == 500 or stream.reset is not None, (tls, stream.status, stream.reset)
            assert 9.0 <= took <= 13.0, (kind, tls, took)


@pytest.mark.error_log(BODY_TOO_SLOW)
def test_a_body_a_little_faster_than_the_pace_is_served(httpd):
    # 600 bytes/s against the pace's 500: an echo of some 7 KB in 300-byte pieces every half second, and
    # the time before the pace starts to count is not a deadline for a body that keeps coming.
    body = envelope("<tns:echo><text>%s</text></tns:echo>" % ("p" * 7000))
    client = connect(httpd, False)
    stream = client.post("/corvane/soap", end=False, content_length=len(body))
    for i in range(0, len(body), 300):
        client.send(stream, body[i:i + 300], end=i + 300 >= len(body))
        client.read(0.5)
    client.read(5.0)
    answer = client.streams[stream]
    client.close()
    assert answer.status == 200 and b"p" * 7000 in answer.data


@pytest.mark.error_log(BODY_TOO_SLOW, harness.BODY_READ_FAILED)
def test_one_connection_with_100_slow_streams_gets_every_one_answered(httpd):
    # mod_http2 serves a few streams of one connection at a time: with the pace each slow one ends soon
    # after PACE_SECONDS, so all of them are answered (without it they were 6 of 100 at 70 s), over h2c
    # and h2 at once.
    results = {}

    def one(tls):
        client = connect(httpd, tls)
        streams = [client.post("/corvane/soap", end=False, content_length=len(ADD)) for _ in range(100)]
        # Some seconds on an idle machine; the bound leaves room for a loaded one.
        trickle(client, streams, ADD, 150)
        results[tls] = [client.streams[s] for s in streams]
        client.close()

    over_h2c_and_h2(one, 200)
    for tls, streams in results.items():
        answered = [s for s in streams if s.answered_at is not None]
        assert len(answered) == 100, (tls, len(answered))
        assert all(s.status == 500 or s.reset is not None for s in answered)
    assert len(results) == 2
    # Meanwhile and afterwards another client is served at once.
    r = httpd.post("/corvane/soap", data=ADD, headers={"Content-Type": "text/xml"})
    assert r.status_code == 200


@pytest.mark.parametrize("declared", [True, False], ids=["content-length", "no-length"])
@pytest.mark.parametrize("tls", [False, True], ids=TLS_IDS)
def test_a_100_mib_post_gets_413_over_h2(httpd, tls, declared):
    # A whole 413 answer, then RST_STREAM with NO_ERROR so the client stops sending (RFC 9113, 8.1: a
    # server may answer before the request is complete). curl 7.88 drops the answer when that reset
    # comes before its upload is done; python3-h2 keeps it, as the RFC asks.
    total = 100 * 1024 * 1024
    prefix = envelope("<tns:echo><text>X</text></tns:echo>").split(b"X")[0]
    client = connect(httpd, tls)
    stream = client.post("/corvane/soap", body=prefix, end=False, content_length=total if declared else None)
    piece = b"a" * 65536
    sent, started = len(prefix), time.time()
    answer = client.streams[stream]
    while sent < total and answer.status is None and answer.reset is None and time.time() - started < 60:
        n = client.send(stream, piece[:total - sent])
        sent += n
        client.read(0.0005 if n else 0.05)
    client.read(2.0)
    client.close()
    assert answer.status == 413 and answer.ended, (answer.status, answer.reset, sent)
    # httpd's own 413 page, or (the length known before a byte is read) the module's message page.
    assert b"Request Entity Too Large" in answer.data or b"Corvane Apache Soap Handler" in answer.data
    assert answer.reset in (None, 0)  # NO_ERROR only
    # With a Content-Length the answer comes before the body: what went out is the first window only.
    assert sent <= (70000 if declared else 10 * 1024 * 1024 + 1024 * 1024)


@pytest.mark.error_log(harness.BODY_READ_FAILED)
@pytest.mark.parametrize("tls", [False, True], ids=TLS_IDS)
def test_a_stalled_h2_body_ends_at_the_stream_timeout(httpd, tls):
    # No byte after the first: mod_http2's wait (H2StreamTimeout) ends it, as mod_reqtimeout's body=
    # ends a stalled HTTP/1.1 body; it held the stream until the 60 s bound.
    answer, started = stalled_body(httpd, tls)
    assert answer.answered_at is not None, "no answer within 30 s"
    took = answer.answered_at - started
    assert STREAM_TIMEOUT_SECONDS - 0.5 <= took <= STREAM_TIMEOUT_SECONDS + 3.0, took
    assert answer.status == 500 or answer.reset is not None
