"""Configuration directives and library loading in a real httpd, with the fixture libraries of the build.

A request is answered (a greeting page under the service prefixes) only when the libraries of the
sections that apply to it loaded; otherwise the module declines it and httpd answers 404. With
CONFIG_FIXTURE_TRACE set, each fixture library writes one line to the error log when its entry point
is called, which shows the order of loading.
"""
import os
import re
import subprocess

import pytest

import harness
from harness import Httpd
from test_config_load import sanitizer_env

FIXTURES = "@BUILD@/fixtures/configlibs"
LONG_PATH = "/tmp/" + "l" * 5000 + ".so"

SECTIONS = """
<Location /corvane/service/one>
    SOAPLibrary "{fix}/libconfigfix_x.so"
    SOAPLibrary "{fix}/libconfigfix_x.so"
    IsPrimaryNode yes
    PrimaryNode node-a
</Location>
<Location /corvane/service/order>
    SOAPLibrary "{fix}/libconfigfix_a.so"
    SOAPLibrary "{fix}/libconfigfix_b.so"
</Location>
<Location /corvane/service/nested>
    SOAPLibrary "{fix}/libconfigfix_x.so"
</Location>
<Location /corvane/service/nested/inner>
    SOAPLibrary "{fix}/libconfigfix_y.so"
    SOAPLibrary "{fix}/libconfigfix_x.so"
</Location>
<Location /corvane/service/missing>
    SOAPLibrary "/nonexistent/config-tests/libmissing.so"
</Location>
<Location /corvane/service/noentry>
    SOAPLibrary "{fix}/libconfigfix_noentry.so"
</Location>
<Location /corvane/service/directory>
    SOAPLibrary "{fix}"
</Location>
<Location /corvane/service/notalib>
    SOAPLibrary "@HOME@/apache/htdocs/index.html"
</Location>
<Location /corvane/service/long>
    SOAPLibrary "{long}"
</Location>
# A library that cannot load declines even the greeting and administrative paths.
<LocationMatch "^/corvane/(log|view_mirrorerrorlog|toggle_mirrorerrorlog|spawndaemon)$">
    SOAPLibrary "/nonexistent/config-tests/libmissing.so"
</LocationMatch>
""".format(fix=FIXTURES, long=LONG_PATH)


@pytest.fixture(scope="module")
def httpd():
    # The sections' failing libraries are reported once at start (the start-up check).
    with Httpd("config_sections", fragments=[SECTIONS], default_fragments=False,
               env=dict(sanitizer_env(), CONFIG_FIXTURE_TRACE="1"),
               expected_log=[harness.LIBRARY_CHECKED_AT_START]) as h:
        yield h
        h.assert_no_crash()


def fixture_path(httpd, name):
    return os.path.join(harness.BUILD_DIR, "fixtures", "configlibs", "libconfigfix_%s.so" % name)


def traced_inits(log):
    return re.findall(r"config fixture (\w+): apache_init_soap_interface", log)


def test_dependent_library_loads_after_its_dependency(httpd):
    # The first request of the one child: B is not in the process yet, so A fails once and loads in
    # the sweep after B's.
    offset = httpd.error_log_size()
    r = httpd.get("/corvane/service/order/calc")
    assert r.status_code == 200, r.text
    assert "Hello from the /corvane/service/order/calc" in r.text
    assert traced_inits(httpd.wait_for_log(r"fixture a:", offset)) == ["b", "a"]


def test_outer_section_libraries_load_first(httpd):
    offset = httpd.error_log_size()
    r = httpd.get("/corvane/service/nested/inner/calc")
    assert r.status_code == 200
    assert traced_inits(httpd.wait_for_log(r"fixture y:", offset)) == ["x", "y"]


def test_each_request_loads_its_own_merged_list(httpd):
    offset = httpd.error_log_size()
    for _ in range(3):
        assert httpd.get("/corvane/service/one/calc").status_code == 200
    httpd.wait_for_log(r"(fixture x:.*\n.*){3}", offset)
    assert traced_inits(httpd.error_log_since(offset)) == ["x", "x", "x"]


@pytest.mark.parametrize("path,library,reason", [
    ("/corvane/service/missing/calc", "/nonexistent/config-tests/libmissing.so", "No such file or directory"),
    ("/corvane/service/directory/calc", FIXTURES, "Is a directory"),
    ("/corvane/service/notalib/calc", "@HOME@/apache/htdocs/index.html", "invalid ELF header"),
    ("/corvane/service/long/calc", LONG_PATH, "too long"),
], ids=["missing", "directory", "not-a-library", "very-long-path"])
@pytest.mark.error_log(harness.LIBRARY_NOT_LOADED)
def test_library_that_does_not_load_declines_with_one_log_line(httpd, path, library, reason):
    library = library.replace("@BUILD@", harness.BUILD_DIR).replace("@HOME@", httpd.home)
    offset = httpd.error_log_size()
    r = httpd.get(path)
    assert r.status_code == 404
    assert "Hello from" not in r.text
    pattern = r"Apache2GSoapModule: Error -?\d+ loading library " + re.escape(library)
    log = httpd.wait_for_log(pattern, offset)
    lines = [line for line in log.splitlines() if re.search(pattern, line)]
    assert len(lines) == 1, log
    assert reason in lines[0][lines[0].index(library) + len(library):], lines[0]


@pytest.mark.error_log(harness.NO_ENTRY_POINT)
def test_library_without_entry_point_declines_with_its_text(httpd):
    library = fixture_path(httpd, "noentry")
    offset = httpd.error_log_size()
    r = httpd.get("/corvane/service/noentry/calc")
    assert r.status_code == 404
    httpd.wait_for_log(re.escape('gsoap: load library "%s" success, but failed to find the '
                                 '"apache_init_soap_interface" entry point' % library), offset)


NOT_LOADED = pytest.mark.error_log(harness.LIBRARY_NOT_LOADED)  # the section with the missing library


@pytest.mark.parametrize("method,path", [
    pytest.param("GET", "/corvane/log", marks=NOT_LOADED),
    ("GET", "/CORVANE/LOG"),
    pytest.param("GET", "/corvane/view_mirrorerrorlog", marks=NOT_LOADED),
    pytest.param("GET", "/corvane/toggle_mirrorerrorlog", marks=NOT_LOADED),
    pytest.param("GET", "/corvane/spawndaemon?abcdefgh", marks=NOT_LOADED),
    pytest.param("POST", "/corvane/log", marks=NOT_LOADED),
])
def test_failed_load_declines_every_route(httpd, method, path):
    # /CORVANE/LOG matches no section (httpd compares case), so it is greeted.
    r = httpd.request(method, path, data=b"<x/>" if method == "POST" else None)
    if path == "/CORVANE/LOG":
        assert r.status_code == 200 and "Hello from the /CORVANE/LOG" in r.text
    else:
        assert r.status_code in (404, 405), (r.status_code, r.text)
        assert "Corvane Apache SOAP Server" not in r.text


def test_no_section_and_header_only_requests_still_answered(httpd):
    assert httpd.get("/corvane/file").status_code == 200
    assert httpd.request("HEAD", "/corvane/log").status_code == 200


# -- directives httpd refuses at start-up -------------------------------------------------------------

SOAP_HELP = "SOAP shared Library that will be dynamically loaded. - 1 argument (path)"
NODE_HELP = "additional library that must be dynamically loaded - 1 argument (path)"


@pytest.mark.parametrize("text,message", [
    ("<Location /x>\n SOAPLibrary\n</Location>", "SOAPLibrary takes one argument, " + SOAP_HELP),
    ("<Location /x>\n SOAPLibrary a.so b.so\n</Location>", "SOAPLibrary takes one argument, " + SOAP_HELP),
    ('<Location /x>\n SOAPLibrary ""\n</Location>', "SOAPLibrary takes one argument, " + SOAP_HELP),
    ("<Location /x>\n IsPrimaryNode\n</Location>", "IsPrimaryNode takes one argument, " + NODE_HELP),
    ("<Location /x>\n PrimaryNode a b\n</Location>", "PrimaryNode takes one argument, " + NODE_HELP),
    ("SOAPLibrary a.so", "SOAPLibrary not allowed here"),
    ("<Location /x>\n SOAPMethods\n</Location>", "SOAPMethods names at least one method"),
    ("<Location /x>\n SOAPMethods POST get\n</Location>", 'SOAPMethods: "get" is none of POST GET PUT PATCH DELETE'),
    ("<Location /x>\n SOAPMethods POST TRACE\n</Location>", 'SOAPMethods: "TRACE" is none of'),
], ids=["none", "two", "empty", "flag-none", "node-two", "server-level", "methods-none", "methods-lower-case",
        "methods-trace"])
def test_bad_directive_refused_at_start_up(text, message):
    h = Httpd("config_refused", fragments=[text], default_fragments=False, env=sanitizer_env())
    conf = h.layout()
    result = subprocess.run([harness.APACHE2, "-t", "-d", h.path("apache"), "-f", conf],
                            env=h.environment(), capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert message in result.stderr + result.stdout, result.stderr
