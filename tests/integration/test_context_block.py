"""The context block under libraries of three struct soap layouts in one httpd: the kit's tables, a
19-entry id table, and gSOAP's default tables from a library that reports no layout. Blocks are
reused from request to request and zero-filled only where soap_init sets nothing, so the checking libraries
compare every block after soap_init with the one soap_init leaves in a fully zero-filled block: it must be the
same byte for byte but for gSOAP's buffer, whatever the block served before (other layouts included),
soap_init must run once per request, and the answers must be right with a buffer an earlier request
filled."""
import concurrent.futures
import os
import re
import xml.etree.ElementTree as ET

import pytest

from harness import BUILD_DIR, Httpd, sized_for, soap_envelope as envelope

FIXTURES = os.path.join(BUILD_DIR, "tests", "fixtures", "contextblock")

SECTIONS = """
<Location /small>
    SOAPLibrary "%(fixtures)s/blockcheck_small.so"
</Location>
<Location /defaults>
    SOAPLibrary "%(fixtures)s/blockcheck_defaults.so"
</Location>
""" % {"fixtures": FIXTURES}

PATHS = ["/corvane/soap", "/small/soap", "/defaults/soap"]
CLIENTS = 16  # requests at once


@pytest.fixture(scope="module")
def httpd():
    # One child, so that the init counts of each library are those of one process.
    with Httpd("context-block", fragments=[SECTIONS], **sized_for(CLIENTS, servers=1, connection_per_request=True)) as h:
        yield h
        h.assert_no_crash()


def add(httpd, path, a, b):
    r = httpd.post(path, data=envelope("<tns:add><a>%d</a><b>%d</b></tns:add>" % (a, b)))
    assert r.status_code == 200, r.text
    return float(ET.fromstring(r.content).find(".//result").text)


def inspect(httpd, path):
    r = httpd.post(path, data=envelope("<tns:inspect><tag>t</tag></tns:inspect>"),
                   headers={"Host": "layout.example:8123", "SOAPAction": '"urn:x"'})
    assert r.status_code == 200, r.text
    return {child.tag: child.text or "" for child in ET.fromstring(r.content).find(".//view")}


def echo(httpd, path, text):
    r = httpd.post(path, data=envelope("<tns:echo><text>%s</text></tns:echo>" % text))
    assert r.status_code == 200, r.text
    return ET.fromstring(r.content).find(".//text").text


@pytest.mark.parametrize("path", PATHS)
def test_every_layout_sees_the_request_where_it_keeps_its_fields(httpd, path):
    """The module writes the callbacks, user, the address texts and reads error at the library's offsets."""
    assert add(httpd, path, 20, 22) == 42
    view = inspect(httpd, path)
    assert view["endpoint"] == "http://layout.example:8123" + path
    assert (view["host"], view["path"], view["port"]) == ("layout.example", path, "8123")
    assert (view["clientIp"], view["serverIp"], view["soapAction"]) == ("127.0.0.1", "127.0.0.1", "urn:x")
    fault = httpd.post(path, data=envelope("<tns:divide><a>1</a><b>0</b></tns:divide>"))
    assert fault.status_code == 500 and b"Fault" in fault.content


def test_blocks_after_soap_init_match_a_zeroed_blocks_and_init_runs_once_per_request_under_mixed_load(httpd):
    offset = httpd.error_log_size()
    # Large echoes fill gSOAP's buffers in the threads' blocks; every layout on every thread.
    big = "x" * 200000

    def job(i):
        path = PATHS[i % 3]
        if i % 4 == 0:
            return echo(httpd, path, big) == big
        return add(httpd, path, i, 1) == i + 1

    requests_per_path = {path: 0 for path in PATHS}
    count = 600
    for i in range(count):
        requests_per_path[PATHS[i % 3]] += 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
        assert all(pool.map(job, range(count)))

    log = httpd.error_log_since(offset)
    assert "differs at" not in log, log[:2000]
    assert "buffer kept" in log, "no block was reused: the test proved nothing"
    for name, path in (("small", "/small/soap"), ("defaults", "/defaults/soap")):
        inits = re.findall(r"blockcheck %s: init (\d+)" % name, log)
        assert len(inits) == requests_per_path[path], (name, len(inits))
