"""The shipped production settings (conf.d/10-production.conf) and the bounds of one SOAP exchange,
against a real httpd: TRACE refused, bodies past LimitRequestBody answered 413 before a service library
sees them, messages with too many attribute names, the time bound on slow parsing and slow bodies,
gSOAP's own limits from the configuration, and the directives' values httpd refuses."""
import re
import select
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import Httpd

TNS = "http://www.corvane.example/soap"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
HEAD = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:tns="%s">'
        '<SOAP-ENV:Body>' % (ENV, TNS))
TAIL = "</SOAP-ENV:Body></SOAP-ENV:Envelope>"
ADD = (HEAD + "<tns:add><a>1</a><b>2</b></tns:add>" + TAIL).encode()
LIMIT = 10 * 1024 * 1024  # the shipped LimitRequestBody
LIBRARY = "services/calculator/calculator.so"
# The lines the tests cause on purpose.
BOUND_PASSED = pytest.mark.error_log(harness.SOAP_BOUND_PASSED)


def envelope(body):
    return (HEAD + body + TAIL).encode()


def echo(text, extra=""):
    return envelope("<tns:echo><text>%s</text>%s</tns:echo>" % (text, extra))


def many_attributes(count):
    """The issue's envelope: one element with count attributes of distinct names."""
    attributes = " ".join('a%d="%d"' % (i, i) for i in range(count))
    return echo("x", "<x %s/>" % attributes)


def fault_string(response):
    assert response.status_code == 500, response.text[:500]
    fault = ET.fromstring(response.content).find(".//{%s}Fault" % ENV)
    assert fault is not None, response.text[:500]
    return fault.findtext("faultstring")


def add_answered_at_once(httpd):
    started = time.time()
    r = httpd.post("/corvane/soap", data=ADD, timeout=10)
    assert r.status_code == 200 and b"<result>3</result>" in r.content
    return time.time() - started


def raw_exchange(httpd, head, body_pieces=(), pause=0.0, timeout=30):
    """Sends head, then each body piece after pause seconds; returns (answer, seconds until it came)."""
    with socket.create_connection(("127.0.0.1", httpd.port), timeout=timeout) as s:
        started = time.time()
        s.sendall(head)
        try:
            for piece in body_pieces:
                # Stop sending once the server has answered.
                if select.select([s], [], [], pause)[0]:
                    break
                s.sendall(piece)
        except OSError:
            pass  # the server answered and closed while the client was still sending
        answer = harness.read_until_closed(s)
        return answer, time.time() - started


# -- the shipped configuration --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def shipped():
    with Httpd("production-shipped") as h:
        yield h
        h.assert_no_crash()


def test_trace_is_refused_and_the_server_names_only_itself(shipped):
    r = shipped.request("TRACE", "/", headers={"Cookie": "session=secret"})
    assert r.status_code == 405
    assert b"session=secret" not in r.content
    # ServerTokens OS, as Debian ships it: product, version and system, no module list.
    assert re.fullmatch(r"Apache/[\d.]+ \(Debian\)", r.headers["Server"]), r.headers["Server"]


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_body_past_the_limit_gets_413_before_the_library(shipped, chunked):
    offset = shipped.error_log_size()
    piece = b"<" + b"y" * (1024 * 1024 - 1)
    if chunked:
        head = (b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        pieces = [b"%x\r\n%s\r\n" % (len(piece), piece)] * 12 + [b"0\r\n\r\n"]
    else:
        # 100 MiB announced; the answer comes before more than a little of it is sent.
        head = (b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                b"Content-Length: %d\r\n\r\n" % (100 * 1024 * 1024))
        pieces = [piece] * 2
    answer, seconds = raw_exchange(shipped, head, pieces)
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:300]
    assert b"Fault" not in answer  # gSOAP never answered: it saw no byte past the limit
    assert seconds < 10
    log = shipped.error_log_since(offset)
    assert "[vtl:warn]" not in log, log  # httpd's own line says why
    assert add_answered_at_once(shipped) < 2


# The envelope declares two names of its own (xmlns:SOAP-ENV, xmlns:tns).
@pytest.mark.parametrize("names,count_per_name,status", [
    (98, 1, 200),       # 100 in all: the bound itself
    pytest.param(99, 1, 500, marks=BOUND_PASSED),       # one more
    pytest.param(100000, 1, 500, marks=BOUND_PASSED),   # the envelope
    (10, 2000, 200),    # many attributes of few names: normal, fast for gSOAP
], ids=["100-names", "101-names", "100000-names", "20000-of-10-names"])
def test_distinct_attribute_names_are_bounded(shipped, names, count_per_name, status):
    elements = "".join("<x %s/>" % " ".join('n%d="1"' % i for i in range(names)) for _ in range(count_per_name))
    offset = shipped.error_log_size()
    started = time.time()
    r = shipped.post("/corvane/soap", data=echo("kept", elements), timeout=60)
    seconds = time.time() - started
    assert seconds < 5, seconds
    if status == 200:
        assert r.status_code == 200 and b"<text>kept</text>" in r.content, r.text[:300]
        return
    assert fault_string(r) == "The message carries more than 100 distinct attribute names"
    shipped.wait_for_log(r"SOAPMaxAttributeNames of 100 passed: POST /corvane/soap from 127\.0\.0\.1 ended with a "
                         r"SOAP fault \(service library [^)]*%s\)" % re.escape(LIBRARY), offset)
    assert add_answered_at_once(shipped) < 2


@BOUND_PASSED
def test_soap12_request_past_a_bound_gets_a_soap12_fault(shipped):
    env12 = "http://www.w3.org/2003/05/soap-envelope"
    names = " ".join('n%d="1"' % i for i in range(1001))
    body = ('<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="%s" xmlns:tns="%s"><e:Body>'
            '<tns:echo><text>x</text><x %s/></tns:echo></e:Body></e:Envelope>' % (env12, TNS, names)).encode()
    r = shipped.post("/corvane/soap", data=body, headers={"Content-Type": "application/soap+xml"})
    assert r.status_code == 500
    assert r.headers["Content-Type"].startswith("application/soap+xml")
    fault = ET.fromstring(r.content).find(".//{%s}Fault" % env12)
    assert fault is not None, r.text[:500]
    assert fault.findtext("{%s}Code/{%s}Value" % (env12, env12)) == "SOAP-ENV:Sender"
    assert fault.findtext("{%s}Reason/{%s}Text" % (env12, env12)) == \
        "The message carries more than 100 distinct attribute names"


XSI = ('xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" ')


def encoded(body):
    """An envelope that declares the XML Schema instance and type namespaces, for SOAP-encoded parts."""
    return (HEAD.replace("xmlns:tns", XSI + "xmlns:tns") + body + TAIL).encode()


def add_with_ids(ids):
    """An add whose first part refers to the last of `ids` independent elements with ids."""
    return encoded('<tns:add><a href="#n%d"/><b>3.5</b></tns:add>' % (ids - 1) +
                   "".join('<n id="n%d" xsi:type="xsd:double">2</n>' % i for i in range(ids)))


@pytest.mark.parametrize("ids,status", [
    # The shipped bound itself: twice the ids of a multi-reference SOAP-encoded array of 10,000 items.
    (20000, 200),
    pytest.param(20001, 500, marks=BOUND_PASSED),
    pytest.param(100000, 500, marks=BOUND_PASSED),
], ids=["20000-ids", "20001-ids", "100000-ids"])
def test_ids_are_bounded(shipped, ids, status):
    offset = shipped.error_log_size()
    started = time.time()
    r = shipped.post("/corvane/soap", data=add_with_ids(ids), timeout=60)
    seconds = time.time() - started
    assert seconds < 2, seconds
    if status == 200:
        assert r.status_code == 200 and b"<result>5.5</result>" in r.content, r.text[:300]
        return
    assert fault_string(r) == "The message carries more than 20000 ids and references"
    shipped.wait_for_log(r"SOAPMaxIds of 20000 passed: POST /corvane/soap from 127\.0\.0\.1 ended with a "
                         r"SOAP fault \(service library [^)]*%s\)" % re.escape(LIBRARY), offset)
    assert add_answered_at_once(shipped) < 2


def names(count, blank=" ", value="=''"):
    return blank.join("a%d%s" % (i, value) for i in range(count))


# Envelopes whose 100,000 attribute names gSOAP reads where a scan of the bytes by XML's rules would
# see none: gSOAP takes every byte up to 0x20 as a blank, nests < > inside <!...> and <?...?>, ends a
# comment at its first "--" and then nests, reads on past the > that ends an unquoted value, and skips
# an unknown element without regard to quotes. The bound counts the names where gSOAP keeps them.
HOSTILE = [
    ("x01-blanks", "<x\x01%s/>" % names(100000, "\x01")),
    ("x0b-blanks", "<x\x0b%s/>" % names(100000, "\x0b")),
    ("nested-declaration", "<!X <y> <z b='>><x %s/>" % names(100000, value='="1"')),
    ("nested-instruction", "<?p?<z b='>><x %s/>" % names(100000)),
    ("comment-ended-by-dashes", "<!-- -- <z b='> ><x %s/>" % names(100000)),
    ("unquoted-value-before-gt", "<x v=1> %s/>" % names(100000, value="")),
    ("quote-in-a-comment-in-a-value", "<x v=\"<!--\"-->\" %s/>" % names(100000)),
    ("skipped-element-quotes", "<u><x a=\"</u></u><y %s/>\"/></u>" % names(100000)),
]


@BOUND_PASSED
@pytest.mark.parametrize("extra", [h[1] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_names_gsoap_reads_are_bounded_however_they_are_written(shipped, extra):
    offset = shipped.error_log_size()
    started = time.time()
    r = shipped.post("/corvane/soap", data=echo("kept", extra), timeout=90)
    seconds = time.time() - started
    assert fault_string(r) == "The message carries more than 100 distinct attribute names"
    assert seconds < 2, seconds
    shipped.wait_for_log(r"SOAPMaxAttributeNames of 100 passed: POST /corvane/soap", offset)
    assert add_answered_at_once(shipped) < 2


def test_names_inside_comments_values_and_cdata_are_not_attributes(shipped):
    # 3,000 would-be names that are text of a comment, a CDATA section, an attribute value and a
    # processing instruction: none of them counts.
    fake = " ".join('f%d="1"' % i for i in range(3000))
    extra = ('<!-- <y %s/> --><x v="&lt;y %s/&gt;"/><?pi %s?>' % (fake, fake.replace('"', "'"), fake))
    r = shipped.post("/corvane/soap", data=echo("<![CDATA[<y %s/>]]>" % fake, extra), timeout=30)
    assert r.status_code == 200, r.text[:300]


# -- small bounds, for a quick test -------------------------------------------------------------------

BOUNDS = """
SOAPRequestTimeout 2
SOAPMaxAttributeNames 0
SOAPMaxLevel 20
RequestReadTimeout body=0
<Location "/corvane/soap">
    SOAPMaxLength 100
</Location>
<Location "/corvane/shallow">
    SOAPMaxLevel 3
</Location>
"""


@pytest.fixture(scope="module")
def bounded():
    with Httpd("production-bounds", fragments=[BOUNDS], timeout=30, servers=1, threads=4) as h:
        yield h
        h.assert_no_crash()


def expect_timeout_fault(httpd, offset):
    httpd.wait_for_log(r"SOAPRequestTimeout of 2000 ms passed: POST /corvane/soap from 127\.0\.0\.1 ended with a "
                       r"SOAP fault \(service library [^)]*%s\)" % re.escape(LIBRARY), offset)
    log = httpd.error_log_since(offset)
    assert len(re.findall(r"\[vtl:warn\]", log)) == 1, log


@BOUND_PASSED
def test_slow_parse_ends_at_the_time_bound(bounded):
    # Without the attribute bound, gSOAP spends some 25 s on this envelope; the bound ends it.
    offset = bounded.error_log_size()
    started = time.time()
    r = bounded.post("/corvane/soap", data=many_attributes(100000), timeout=60)
    seconds = time.time() - started
    assert fault_string(r) == "The request was not served within 2000 ms"
    assert 1.9 <= seconds < 8, seconds  # the socket clock may end the wait some ms early
    expect_timeout_fault(bounded, offset)
    assert add_answered_at_once(bounded) < 2


@BOUND_PASSED
def test_time_bound_ends_a_slow_parse_within_a_second(bounded):
    """80,000 names, then nearly 10 MiB of empty elements: gSOAP walks its list of names for every tag,
    so each piece of the body costs it time; the time bound is checked between pieces of at most 8 KB
    and ends the exchange within a second of the bound (with 64 KB pieces it overshot by 1.4 s)."""
    names = "<x %s/>" % " ".join("a%d" % i for i in range(80000))
    body = echo("x", names + "<y/>" * ((9 << 20) // 4))
    assert len(body) < LIMIT
    offset = bounded.error_log_size()
    started = time.time()
    r = bounded.post("/corvane/soap", data=body, timeout=60)
    seconds = time.time() - started
    assert fault_string(r) == "The request was not served within 2000 ms"
    assert 1.9 <= seconds < 3, seconds
    expect_timeout_fault(bounded, offset)


@BOUND_PASSED
@pytest.mark.parametrize("pause,pieces", [(0.1, 100), (5.0, 1)], ids=["trickle", "stall"])
def test_slow_body_ends_at_the_time_bound(bounded, pause, pieces):
    """A body that trickles (10 bytes/s, allowed by httpd's own limits here) or stops: the time bound
    ends it, not httpd's Timeout of 30 s."""
    body = echo("y" * 50)
    offset = bounded.error_log_size()
    head = (b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    answer, seconds = raw_exchange(bounded, head + body[:20], [body[20 + i:21 + i] for i in range(pieces)],
                                   pause=pause)
    assert answer.startswith(b"HTTP/1.1 500 "), answer[:300]
    assert b"The request was not served within 2000 ms" in answer
    assert b"Connection: close" in answer
    assert 1.9 <= seconds < 8, seconds  # the socket clock may end the wait some ms early
    expect_timeout_fault(bounded, offset)
    assert add_answered_at_once(bounded) < 2


# gSOAP counts the levels of the elements it reads (Envelope, Body, echo, text: 4), not of those it skips.
@pytest.mark.parametrize("path,body,fault", [
    ("/corvane/soap", echo("y" * 100), None),
    ("/corvane/soap", echo("y" * 101), "Validation constraint violation"),
    ("/corvane/soap", echo("deep", "<x>" * 30 + "</x>" * 30), None),
    # Level 3 stops the request's text element, and gSOAP's own fault too (it is four levels deep).
    ("/corvane/shallow", echo("deep"), ""),
], ids=["length-at-bound", "length-past", "skipped-nesting", "level-past-in-a-section"])
def test_gsoap_limits_come_from_the_configuration(bounded, path, body, fault):
    r = bounded.post(path, data=body)
    if fault is None:
        assert r.status_code == 200 and b"echoResponse" in r.content, r.text[:300]
    elif fault == "":
        assert r.status_code == 500 and b"echoResponse" not in r.content, r.text[:300]
    else:
        assert fault in (fault_string(r) or ""), r.text[:500]


# -- values httpd refuses at start-up -------------------------------------------------------------------

@pytest.mark.parametrize("text,message", [
    ("SOAPRequestTimeout abc", "SOAPRequestTimeout takes a time above 0"),
    ("SOAPRequestTimeout 0", "SOAPRequestTimeout takes a time above 0"),
    ("SOAPRequestTimeout 5x", "SOAPRequestTimeout takes a time above 0"),
    ("SOAPMaxLevel -1", "SOAPMaxLevel takes a whole number from 0 to"),
    ("SOAPMaxOccurs 12x", "SOAPMaxOccurs takes a whole number from 0 to"),
    ("<Location /x>\n SOAPMaxAttributeNames many\n</Location>", "SOAPMaxAttributeNames takes a whole number"),
    ("<Location /x>\n SOAPMaxIds -5\n</Location>", "SOAPMaxIds takes a whole number"),
    ("SOAPMaxRequestBytesInFlight 12X", "SOAPMaxRequestBytesInFlight takes bytes"),
    ("SOAPMaxRequestBytesInFlight -1M", "SOAPMaxRequestBytesInFlight takes bytes"),
    # One budget per child: a section cannot have one of its own.
    ("<Location /x>\n SOAPMaxRequestBytesInFlight 1M\n</Location>", "SOAPMaxRequestBytesInFlight not allowed in <Location> context"),
    ("SOAPBodyMinRate 10 0", "SOAPBodyMinRate takes bytes per second above 0"),
    ("SOAPBodyMinRate ten 500", "SOAPBodyMinRate takes a time"),
    ("SOAPBodyMinRate 10", "SOAPBodyMinRate takes two arguments"),
], ids=["timeout-text", "timeout-zero", "timeout-unit", "level-negative", "occurs-text", "names-in-section",
        "ids-negative", "budget-unit", "budget-negative", "budget-in-section", "rate-zero", "rate-time-text", "rate-one-argument"])
def test_bad_limit_refused_at_start_up(text, message):
    h = Httpd("production_refused", fragments=[text], default_fragments=False)
    conf = h.layout()
    result = subprocess.run([harness.APACHE2, "-t", "-d", h.path("apache"), "-f", conf],
                            env=h.environment(), capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert message in result.stderr + result.stdout, result.stderr


# -- settings the module cannot use as written ---------------------------------------------------------

@pytest.mark.parametrize("settings,lines", [
    ({"COR_MAXCPUS": "abc", "COR_HTTP_TIMEOUT_MS": "abc"},
     ["COR_MAXCPUS=abc is not a whole number above 0: the children run on every CPU",
      "COR_HTTP_TIMEOUT_MS=abc is not a number of milliseconds above 0: 30000 is used"]),
    ({"COR_MAXCPUS": "0", "COR_HTTP_CONNECT_TIMEOUT_MS": "1.5"},
     ["COR_MAXCPUS=0 is not a whole number above 0: the children run on every CPU",
      "COR_HTTP_CONNECT_TIMEOUT_MS=1.5 is not a number of milliseconds above 0: 5000 is used"]),
    ({"COR_MAXCPUS": "-1", "COR_HTTP_TIMEOUT_MS": "-5"},
     ["COR_MAXCPUS=-1 is not a whole number above 0: the children run on every CPU",
      "COR_HTTP_TIMEOUT_MS=-5 is not a number of milliseconds above 0: 30000 is used"]),
    ({"COR_MAXCPUS": "2abc"}, ["COR_MAXCPUS=2abc is not a whole number above 0: each child is limited to 2 CPUs"]),
    ({"COR_MAXCPUS": "2", "COR_HTTP_TIMEOUT_MS": "1000", "COR_HTTP_CONNECT_TIMEOUT_MS": "500"}, []),
], ids=["text", "zero", "negative", "trailing-text", "usable"])
@pytest.mark.error_log(harness.UNUSABLE_SETTING)
def test_unusable_setting_reported_once_at_start_up(settings, lines):
    with Httpd("production-settings", settings=settings, servers=2) as h:
        assert add_answered_at_once(h) < 2
        time.sleep(0.3)
        log = h.error_log()
    reported = re.findall(r"\[vtl:warn\] \[[^]]*\] (COR_[A-Z_]+=.*)", log)
    # Once, from httpd's parent, though two children start.
    assert reported == lines, log


@pytest.mark.error_log(harness.BODY_READ_FAILED)
def test_mod_reqtimeout_ending_a_body_is_the_clients_failure():
    """mod_reqtimeout's body time-out (1 s here) ends a stalled body long before the SOAP bound (30 s):
    the warnings of the client's failure (frecv's and the reader's), and no line about the bound."""
    with Httpd("production-reqtimeout", fragments=["RequestReadTimeout body=1\nSOAPRequestTimeout 30\n"],
               timeout=30) as h:
        offset = h.error_log_size()
        body = echo("y" * 50)
        head = (b"POST /corvane/soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        answer, seconds = raw_exchange(h, head + body[:20], [body[20:]], pause=5)
        assert seconds < 5, seconds
        h.wait_for_log(r"ap_get_client_block_ex: ap_get_brigade failed, result = \d+ \([^)]+\), "
                       r"client 127\.0\.0\.1, path /corvane/soap", offset)
        time.sleep(0.3)
        log = h.error_log_since(offset)
        assert "SOAPRequestTimeout" not in log, log
        warnings = re.findall(r".*\[vtl:warn\].*", log)
        assert len(warnings) == 2 and re.search(harness.FRECV_FAILED, warnings[0]), log
