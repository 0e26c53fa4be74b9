"""Every httpd configuration the docs show loads into a real httpd with the module.

The fenced blocks of README.md and docs/*.md are read in order. A block marked ```apache is configuration:
it goes through `apache2 -t` (Syntax OK, and no warning of any module), and when its mark carries a check it
is also served:
    check=add:/PATH              POST the Calculator's add to /PATH; the answer holds the sum
    check=GET:/PATH:STATUS       GET /PATH answers STATUS
A block that loads the module itself (LoadModule apache2gsoapmodule) goes into a bare httpd.conf that holds
only what every httpd.conf has (BARE_CONF); any other block goes into conf.d of the harness's httpd, which
loads the module, without the demo's own fragments. Other marks (sh, ini, cmake, cpp, c) are not loaded; a
block without a mark, or with one not listed here, fails, so that no configuration goes untested.
"""
import glob
import os
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

import harness
from harness import Httpd, soap_envelope

# The paths the docs write as placeholders, and what this build has in their place.
PLACEHOLDERS = {
    "/path/to/build/": harness.BUILD_DIR + "/",
    "/path/to/your/service/library.so": os.path.join(harness.BUILD_DIR, "services", "calculator", "calculator.so"),
}

CONFIG_MARKS = {"apache"}
OTHER_MARKS = {"sh", "ini", "cmake", "cpp", "c"}

DOCS = [os.path.join(harness.SOURCE_DIR, "README.md")] + sorted(glob.glob(os.path.join(harness.SOURCE_DIR, "docs",
                                                                                         "*.md")))

FENCE = re.compile(r"^(?P<indent> *)```(?P<mark>[^\s`]*)(?P<info>.*)$")


def fenced_blocks():
    """(where, mark, info, text) of every fenced block, its text taken out of any list indentation."""
    blocks = []
    for path in DOCS:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        i = 0
        while i < len(lines):
            opening = FENCE.match(lines[i])
            if not opening:
                i += 1
                continue
            indent = opening.group("indent")
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
                i += 1
            where = "%s:%d" % (os.path.relpath(path, harness.SOURCE_DIR), i - len(body))
            blocks.append((where, opening.group("mark"), opening.group("info").strip(), "\n".join(body) + "\n"))
            i += 1
    return blocks


BLOCKS = fenced_blocks()
SNIPPETS = [b for b in BLOCKS if b[1] in CONFIG_MARKS]


def filled(text):
    for placeholder, value in PLACEHOLDERS.items():
        text = text.replace(placeholder, value)
    if harness.WITHOUT_HTTP2:
        text = "\n".join(line for line in text.splitlines() if "mod_http2.so" not in line) + "\n"
    return text


# What every httpd.conf has, for a snippet that loads the module itself.
BARE_CONF = """ServerRoot "{home}/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile "{home}/apache/run/httpd.pid"
DefaultRuntimeDir "{home}/apache/run"
Mutex file:{home}/apache/run default
{user}
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
ErrorLog "{home}/apache/logs/error_log"
LogLevel warn
DocumentRoot "{home}/apache/htdocs"
"""


class BareHttpd(Httpd):
    """An httpd whose configuration is BARE_CONF and the snippet, nothing of the demo's."""

    def __init__(self, name, snippet):
        super().__init__(name, default_fragments=False)
        self.snippet = snippet

    def layout(self):
        conf = super().layout()
        text = BARE_CONF.format(home=self.home, port=self.port, modules=harness._layout.MODULES_DIR,
                                user=harness._layout.user_directives(harness._layout.httpd_user()))
        with open(conf, "w", encoding="utf-8") as f:
            f.write(text + self.snippet)
        return conf


def server_for(where, text):
    name = "docs-" + re.sub(r"[^A-Za-z0-9]+", "-", where).strip("-").lower()
    if re.search(r"^\s*LoadModule\s+apache2gsoapmodule\s", text, re.M):
        return BareHttpd(name, text)
    return Httpd(name, fragments=[text], default_fragments=False)


def configtest(httpd):
    conf = httpd.layout()
    result = subprocess.run([harness.APACHE2, "-t", "-d", os.path.join(httpd.home, "apache"), "-f", conf],
                            env=httpd.environment(), capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout + result.stderr


def test_every_fenced_block_says_what_it_is():
    unmarked = [(where, mark) for where, mark, _, _ in BLOCKS if mark not in CONFIG_MARKS | OTHER_MARKS]
    assert not unmarked, "blocks without a known mark (%s): %s" % (sorted(CONFIG_MARKS | OTHER_MARKS), unmarked)
    assert len(SNIPPETS) >= 10, "the docs' configuration snippets were not found: %s" % DOCS


def test_checks_name_what_they_check():
    for where, _, info, _ in SNIPPETS:
        for check in re.findall(r"check=(\S+)", info):
            assert re.fullmatch(r"add:/\S*|GET:/\S*:\d{3}", check), (where, check)


@pytest.mark.parametrize("where,info,text", [(w, i, t) for w, _, i, t in SNIPPETS], ids=[b[0] for b in SNIPPETS])
def test_snippet_loads_into_httpd_with_the_module(where, info, text):
    httpd = server_for(where, filled(text))
    status, output = configtest(httpd)
    assert status == 0 and "Syntax OK" in output, "%s:\n%s\n%s" % (where, text, output)
    warnings = [line for line in output.splitlines() if harness.UNEXPECTED_LOG_PATTERN.search(line)
                and not any(re.search(p, line) for p in harness.MACHINE_LOG)]
    assert not warnings, "%s:\n%s" % (where, "\n".join(warnings))

    checks = re.findall(r"check=(\S+)", info)
    if not checks:
        return
    with httpd:
        for check in checks:
            kind, path = check.split(":", 1)
            if kind == "add":
                r = httpd.post(path, data=soap_envelope("<tns:add><a>20</a><b>22</b></tns:add>"),
                               headers={"Content-Type": "text/xml; charset=utf-8"})
                assert r.status_code == 200, (where, r.status_code, r.text)
                assert float(ET.fromstring(r.content).find(".//result").text) == 42, (where, r.text)
            else:
                path, expected = path.rsplit(":", 1)
                r = httpd.get(path)
                assert r.status_code == int(expected), (where, path, r.status_code, r.text[:2000])


# Where httpd allows a directive (apache2 -L) and how the table of docs/directives.md says it.
CONTEXTS = {"Allowed in *.conf anywhere": "server, section",
            "Allowed in *.conf only inside <Directory>, <Files>, <Location>, or <If>": "section",
            "Allowed in *.conf only outside <Directory>, <Files>, <Location>, or <If>": "server only"}


def module_directives():
    """{name: context} of the directives the module registers, as the httpd that loads it lists them."""
    httpd = Httpd("docs-directives", default_fragments=False)
    conf = httpd.layout()
    listing = subprocess.run([harness.APACHE2, "-L", "-d", os.path.join(httpd.home, "apache"), "-f", conf],
                             env=httpd.environment(), capture_output=True, text=True, timeout=60).stdout
    entries = re.findall(r"^(\S+) \((\S+)\)\n\t.*\n\t(.*)$", listing, re.M)
    source = {name: file for name, file, _ in entries}.get("SOAPLibrary")
    assert source, listing[-2000:]
    return {name: CONTEXTS.get(where, where) for name, file, where in entries if file == source}


def test_the_directive_table_lists_every_directive_of_the_module_where_httpd_allows_it():
    with open(os.path.join(harness.SOURCE_DIR, "docs", "directives.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| \[`(\w+)`\]\([^)]*\)[^|]*\| ([^|]+?) \|", f.read(), re.M)
    assert dict(rows) == module_directives()
