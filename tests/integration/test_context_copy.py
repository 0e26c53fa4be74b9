"""A service that calls gSOAP's transport through copies of its context (soap_copy), on its own thread
and on a thread of its own: the module answers a copy as a closed connection (fposthdr and fsend
SOAP_EOF, frecv no bytes), says so in one warning, touches no memory outside the copy (the
AddressSanitizer build runs this too) and still answers the request itself."""
import os
import re
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import BUILD_DIR, Httpd, soap_envelope as envelope

LIBRARY = os.path.join(BUILD_DIR, "tests", "fixtures", "contextcopy", "contextcopy.so")
SECTION = """
<Location /copy>
    SOAPLibrary "%s"
</Location>
""" % LIBRARY
SOAP_EOF = -1


@pytest.fixture(scope="module")
def httpd():
    with Httpd("context-copy", fragments=[SECTION], expected_log=[harness.FOREIGN_CONTEXT]) as h:
        yield h
        h.assert_no_crash()


def copy_call(httpd, rounds):
    r = httpd.post("/copy/soap", data=envelope("<tns:copyCall><rounds>%d</rounds></tns:copyCall>" % rounds))
    assert r.status_code == 200, r.text
    answer = ET.fromstring(r.content).find(".//{http://www.corvane.example/soap}copyCallResponse")
    return {child.tag: int(child.text) for child in answer}


def test_calls_through_a_copy_are_answered_as_a_closed_connection_with_one_warning(httpd):
    offset = httpd.error_log_size()
    seen = copy_call(httpd, 3)
    assert seen == {"fposthdr": SOAP_EOF, "fsend": SOAP_EOF, "frecv": 0,
                    "threadFposthdr": SOAP_EOF, "threadFsend": SOAP_EOF, "threadFrecv": 0}
    log = httpd.wait_for_log(harness.FOREIGN_CONTEXT, offset)
    lines = re.findall(harness.FOREIGN_CONTEXT, log)
    # Once for the request's own thread, at most once for the threads the service started.
    assert 1 <= len(lines) <= 2, log
    # The request's own answer and the next requests are untouched.
    for _ in range(5):
        assert copy_call(httpd, 1)["fsend"] == SOAP_EOF
