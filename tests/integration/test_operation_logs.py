"""Which operation a request ran, in httpd's own access log and on /server-status: the request notes a LogFormat
names (the Body's first element or a REST method and path, the fault code, gSOAP's error, the time in soap_serve),
and the rows per operation of each library (requests, faults, time), where only operations the library answered
take a row of their own and made-up names all count in one other row."""
import os
import re
import time

import pytest

from harness import BUILD_DIR, SOURCE_DIR, Httpd, soap_envelope


def documented_log_format():
    """The LogFormat and CustomLog block of docs/operators.md, as the docs show it."""
    with open(os.path.join(SOURCE_DIR, "docs", "operators.md")) as f:
        text = f.read()
    block = re.search(r"```apache\n(LogFormat [^\n]*soap-operation[^\n]*\nCustomLog [^\n]*)\n```", text)
    assert block, "docs/operators.md shows no LogFormat with the operation notes"
    return block.group(1)


LOG_FORMAT = documented_log_format()
SECTIONS = LOG_FORMAT + """
<Location /rest>
    SOAPLibrary "@BUILD@/services/rest/rest.so"
    SOAPMethods POST GET PUT DELETE
</Location>
"""
CALCULATOR = BUILD_DIR + "/services/calculator/calculator.so"
REST = BUILD_DIR + "/services/rest/rest.so"
SOAP12 = "http://www.w3.org/2003/05/soap-envelope"


@pytest.fixture(scope="module")
def httpd():
    with Httpd("operation-logs", fragments=[SECTIONS]) as h:
        yield h
        h.assert_no_crash()


def post(httpd, body, path="/corvane/soap", content_type="text/xml; charset=utf-8"):
    return httpd.post(path, data=body, headers={"Content-Type": content_type})


def log_lines(httpd, count=0, seconds=5):
    """The access log's lines, once httpd has written at least count of them."""
    path = httpd.path("apache", "logs", "soap-operations.log")
    deadline = time.time() + seconds
    while True:
        lines = []
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.05)


LINE = re.compile(r'^\S+ \S+ \S+ \[[^]]+\] "[^"]*" (\d+) \S+ "(?P<operation>[^"]*)" (?P<fault>\S+) (?P<error>\S+) '
                  r'(?P<serve_us>\S+)$')


def fields(line):
    m = LINE.match(line)
    assert m, line
    return m.groupdict()


def operation_rows(httpd, library):
    """Operation -> (requests, faults, serve microseconds) of the library on /server-status?auto."""
    text = httpd.get("/server-status?auto").text
    index = re.search(r"^GSoapLibrary\[(\d+)\]Path: %s$" % re.escape(library), text, re.M).group(1)
    found = {}
    for m in re.finditer(r"^GSoapLibrary\[%s\]Operation\[([^\]]+)\](Requests|Faults|ServeMicroseconds): (\d+)$"
                         % index, text, re.M):
        found.setdefault(m.group(1), {})[m.group(2)] = int(m.group(3))
    return found


def test_access_log_names_operation_fault_error_and_time(httpd):
    before = len(log_lines(httpd))
    exchanges = [
        (post(httpd, soap_envelope("<tns:add><a>2</a><b>3</b></tns:add>")), "add", "-", "0"),
        (post(httpd, soap_envelope("<tns:divide><a>1</a><b>0</b></tns:divide>")), "divide", "SOAP-ENV:Client",
         "12"),
        (post(httpd, soap_envelope("<tns:nosuch/>")), "nosuch", "SOAP-ENV:Client", "13"),
        (post(httpd, soap_envelope("<tns:add><a>2</a><b>3</b></tns:add>").replace(
            b"http://schemas.xmlsoap.org/soap/envelope/", SOAP12.encode()), content_type="application/soap+xml"),
         "add", "-", "0"),
        (post(httpd, soap_envelope("<tns:divide><a>1</a><b>0</b></tns:divide>").replace(
            b"http://schemas.xmlsoap.org/soap/envelope/", SOAP12.encode()), content_type="application/soap+xml"),
         "divide", "SOAP-ENV:Sender", "12"),
        (httpd.get("/rest/items/alpha"), "GET /rest/items/alpha", "-", "1000"),
        (httpd.get("/rest/items/gamma"), "GET /rest/items/gamma", "SOAP-ENV:Client", "404"),
    ]
    lines = log_lines(httpd, before + len(exchanges))[before:]
    assert len(lines) == len(exchanges), lines
    for (response, operation, fault, error), line in zip(exchanges, lines):
        print(line)
        f = fields(line)
        assert str(response.status_code) in line
        assert (f["operation"], f["fault"], f["error"]) == (operation, fault, error), line
        assert int(f["serve_us"]) > 0
    # A request no library serves carries none of the notes.
    httpd.get("/corvane/log")
    last = fields(log_lines(httpd, before + len(exchanges) + 1)[-1])
    assert (last["operation"], last["fault"], last["error"], last["serve_us"]) == ("-", "-", "-", "-")


def test_status_rows_per_operation_are_bounded(httpd):
    for _ in range(3):
        post(httpd, soap_envelope("<tns:add><a>2</a><b>3</b></tns:add>"))
    post(httpd, soap_envelope("<tns:divide><a>1</a><b>0</b></tns:divide>"))
    before = operation_rows(httpd, CALCULATOR)
    # 200 made-up operation names: none gets a row, all count in the other row.
    for i in range(200):
        assert post(httpd, soap_envelope("<tns:made%d/>" % i)).status_code == 500
    after = operation_rows(httpd, CALCULATOR)
    print(sorted(after.items()))
    assert not any(name.startswith("made") for name in after)
    assert after["(other)"]["Requests"] - before.get("(other)", {}).get("Requests", 0) == 200
    assert after["(other)"]["Faults"] - before.get("(other)", {}).get("Faults", 0) == 200
    assert after["add"]["Requests"] >= 3 and after["add"]["Faults"] == 0 and after["add"]["ServeMicroseconds"] > 0
    # divide was answered (its successful call below), so its faults count on its own row
    post(httpd, soap_envelope("<tns:divide><a>4</a><b>2</b></tns:divide>"))
    post(httpd, soap_envelope("<tns:divide><a>1</a><b>0</b></tns:divide>"))
    divide = operation_rows(httpd, CALCULATOR)["divide"]
    assert divide["Requests"] == 2 and divide["Faults"] == 1
    assert len(operation_rows(httpd, CALCULATOR)) <= 16 + 1
    # REST requests count by method, whatever their paths
    rest_before = operation_rows(httpd, REST).get("GET", {"Requests": 0, "Faults": 0})
    for item in ("alpha", "beta", "gamma", "delta"):
        httpd.get("/rest/items/" + item)
    rest = operation_rows(httpd, REST)
    assert set(rest) == {"GET"}
    assert (rest["GET"]["Requests"] - rest_before["Requests"], rest["GET"]["Faults"] - rest_before["Faults"]) == (4, 2)


def test_status_page_shows_the_operations(httpd):
    post(httpd, soap_envelope("<tns:add><a>2</a><b>3</b></tns:add>"))
    html = httpd.get("/server-status").text
    assert "<h3>SOAP operations</h3>" in html
    assert re.search(r"<tr><td>%s</td><td>add</td><td>\d+</td><td>0</td>" % re.escape(CALCULATOR), html)
