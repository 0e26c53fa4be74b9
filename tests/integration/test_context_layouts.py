"""Service libraries whose struct soap differs from the module's in more than the hash tables: gSOAP's
buffer of 8 KiB (every field after it lies elsewhere) and WITH_LEAN (the struct changes throughout).
A library that reports where its fields lie is served as any other; one that reports nothing is
checked on a block its own soap_init has run on and, when that is not gSOAP's default build, refused
with one line at start-up that says what differs, and its section's requests are declined: never
read at a guessed offset."""
import os
import re
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import BUILD_DIR, Httpd, soap_envelope as envelope

FIXTURES = os.path.join(BUILD_DIR, "tests", "fixtures", "contextblock")
VARIANTS = ["buflen", "buflen_nolayout", "lean", "lean_nolayout"]
SECTIONS = "".join("""
<Location /%(v)s>
    SOAPLibrary "%(f)s/blockcheck_%(v)s.so"
</Location>
""" % {"v": v, "f": FIXTURES} for v in VARIANTS)

# What the check says of each build that reports nothing.
DIFFERS = {
    "buflen_nolayout": "the fields after gSOAP's buffer are not at their place",
    "lean_nolayout": "the fields after gSOAP's buffer are not at their place",
}


@pytest.fixture(scope="module")
def httpd():
    with Httpd("context-layouts", fragments=[SECTIONS],
               expected_log=[harness.LIBRARY_CHECKED_AT_START, harness.LAYOUT_REFUSED]) as h:
        yield h
        h.assert_no_crash()


def test_each_build_that_reports_nothing_gets_one_start_up_line_saying_what_differs(httpd):
    lines = re.findall(r'SOAPLibrary "[^"]*blockcheck_(\w+)\.so" was built with a struct soap the module cannot '
                       r'serve: (.*)', httpd.error_log())
    assert sorted(v for v, _ in lines) == sorted(DIFFERS), lines
    for variant, text in lines:
        assert DIFFERS[variant] in text, (variant, text)


@pytest.mark.parametrize("variant", ["buflen", "lean"])
def test_a_build_that_reports_its_fields_is_served_where_it_keeps_them(httpd, variant):
    path = "/%s/soap" % variant
    r = httpd.post(path, data=envelope("<tns:add><a>20</a><b>22</b></tns:add>"))
    assert r.status_code == 200, r.text
    assert float(ET.fromstring(r.content).find(".//result").text) == 42
    r = httpd.post(path, data=envelope("<tns:inspect><tag>t</tag></tns:inspect>"),
                   headers={"Host": "layout.example:8123", "SOAPAction": '"urn:x"'})
    assert r.status_code == 200, r.text
    view = {child.tag: child.text or "" for child in ET.fromstring(r.content).find(".//view")}
    assert view["endpoint"] == "http://layout.example:8123" + path
    assert (view["host"], view["path"], view["port"]) == ("layout.example", path, "8123")
    # An answer larger than the library's buffer goes out in full; the fault keeps gSOAP's status.
    text = "y" * 100000
    r = httpd.post(path, data=envelope("<tns:echo><text>%s</text></tns:echo>" % text))
    assert r.status_code == 200 and ET.fromstring(r.content).find(".//text").text == text
    fault = httpd.post(path, data=envelope("<tns:divide><a>1</a><b>0</b></tns:divide>"))
    assert fault.status_code == 500 and b"Fault" in fault.content


@pytest.mark.parametrize("variant", sorted(DIFFERS))
def test_a_build_the_module_cannot_confirm_is_declined_with_the_line(httpd, variant):
    offset = httpd.error_log_size()
    r = httpd.post("/%s/soap" % variant, data=envelope("<tns:add><a>1</a><b>2</b></tns:add>"))
    assert r.status_code == 404, r.text
    log = httpd.wait_for_log(harness.LAYOUT_REFUSED, offset)
    assert "blockcheck_%s.so" % variant in log and DIFFERS[variant] in log, log
