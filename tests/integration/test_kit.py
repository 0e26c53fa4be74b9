"""The installable kit: `cmake --install` into a temporary prefix puts the module (finding its own
libraries through $ORIGIN), a2enmod's .load and .conf, the WSDL generator with a2enconf's snippet,
service.h, gsoap_service_library with gSOAP's runtime source and the package file in place; a service
author's project in a folder outside the checkout builds with find_package(Apache2GSoap) and is served
by the installed module, its WSDL by the installed generator."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest
import requests
import zeep

from harness import BUILD_DIR, SOURCE_DIR, Httpd

AUTHOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kit_author")
GREETER = "urn:corvane-example-greeter"


def run(*args, **kw):
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=300, **kw)
    return done


def source_tree_state():
    return run("git", "status", "--porcelain", "--ignored", cwd=SOURCE_DIR).stdout


@pytest.fixture(scope="module")
def outside():
    """A folder outside the checkout that httpd's children (another user) can read."""
    d = tempfile.mkdtemp(prefix="apache2gsoap-kit-", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def kit(outside):
    before = source_tree_state()
    prefix = os.path.join(outside, "prefix")
    done = run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
    assert done.returncode == 0, done.stdout + done.stderr
    assert source_tree_state() == before  # installing writes nothing into the checkout
    return prefix


def author_project(outside, kit, name, *defines):
    source = os.path.join(outside, name)
    shutil.copytree(AUTHOR_SOURCE, source)
    build = os.path.join(source, "build")
    configure = run("cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + kit, *defines)
    return source, build, configure


@pytest.fixture(scope="module")
def greeter(outside, kit):
    source, build, configure = author_project(outside, kit, "greeter")
    assert configure.returncode == 0, configure.stdout + configure.stderr
    done = run("cmake", "--build", build, "-j", "4")
    assert done.returncode == 0, done.stdout + done.stderr
    return build


def test_installed_layout(kit):
    for path in ("lib/apache2/modules/mod_apache2gsoap.so", "include/apache2gsoap/service.h",
                 "lib/cmake/Apache2GSoap/Apache2GSoapConfig.cmake", "share/apache2gsoap/cmake/GsoapService.cmake",
                 "share/apache2gsoap/gsoap/stdsoap2.cpp", "share/apache2gsoap/support/ServiceSupport.cpp",
                 "etc/apache2/mods-available/apache2gsoap.conf", "lib/apache2gsoap/wsdl-generator",
                 "etc/apache2/conf-available/apache2gsoap-wsdl.conf", "share/apache2gsoap/gsoap/dom.cpp",
                 "share/apache2gsoap/support/ServiceSupportC.c", "share/apache2gsoap/support/ServiceSupportC.h",
                 "etc/apache2/conf-available/apache2gsoap-production.conf"):
        assert os.path.isfile(os.path.join(kit, path)), path
    assert os.access(os.path.join(kit, "lib/apache2gsoap/wsdl-generator"), os.X_OK)
    assert os.path.isdir(os.path.join(kit, "share/apache2gsoap/wsdl"))
    with open(os.path.join(kit, "etc/apache2/mods-available/apache2gsoap.load")) as f:
        assert f.read() == "LoadModule apache2gsoapmodule %s/lib/apache2/modules/mod_apache2gsoap.so\n" % kit


def test_debian_layout_for_a2enmod(outside):
    """Installed for /usr (into a staging folder): a2enmod's files in /etc, the module where Debian keeps them."""
    stage = os.path.join(outside, "stage")
    done = run("cmake", "--install", BUILD_DIR, "--prefix", "/usr", env=dict(os.environ, DESTDIR=stage))
    assert done.returncode == 0, done.stdout + done.stderr
    mods = os.path.join(stage, "etc/apache2/mods-available")
    assert sorted(os.listdir(mods)) == ["apache2gsoap.conf", "apache2gsoap.load"]
    with open(os.path.join(mods, "apache2gsoap.load")) as f:
        assert f.read() == "LoadModule apache2gsoapmodule /usr/lib/apache2/modules/mod_apache2gsoap.so\n"
    assert os.path.isfile(os.path.join(stage, "usr/lib/apache2/modules/mod_apache2gsoap.so"))
    assert os.path.isfile(os.path.join(stage, "usr/lib/cmake/Apache2GSoap/Apache2GSoapConfig.cmake"))
    confs = os.path.join(stage, "etc/apache2/conf-available")
    assert sorted(os.listdir(confs)) == ["apache2gsoap-production.conf", "apache2gsoap-wsdl.conf"]
    with open(os.path.join(confs, "apache2gsoap-wsdl.conf")) as f:
        snippet = f.read()
    assert 'ScriptAlias /wsdl/protocol "/usr/lib/apache2gsoap/wsdl-generator"' in snippet
    assert 'SetEnv WSDL_DIR "/usr/share/apache2gsoap/wsdl"' in snippet
    assert os.access(os.path.join(stage, "usr/lib/apache2gsoap/wsdl-generator"), os.X_OK)


def test_removing_what_the_manifest_lists_leaves_no_file(outside):
    """install_manifest.txt lists every file the install wrote, those written at install time too."""
    prefix = os.path.join(outside, "manifest")
    done = run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
        listed = f.read().splitlines()
    for written in ("mods-available/apache2gsoap.load", "conf-available/apache2gsoap-wsdl.conf",
                    "conf-available/apache2gsoap-production.conf"):
        assert os.path.join(prefix, "etc/apache2", written) in listed
    for path in listed:
        os.unlink(path)
    assert [os.path.join(root, name) for root, _, files in os.walk(prefix) for name in files] == []


def test_a_copied_kit_loads_its_own_libraries(kit, outside):
    copy = os.path.join(outside, "copy")
    shutil.copytree(kit, copy, symlinks=True)
    ldd = run("ldd", os.path.join(copy, "lib/apache2/modules/mod_apache2gsoap.so")).stdout
    for name in ("libvtlCore.so", "libvtl.so", "libvccore.so", "libvcbase.so"):
        m = re.search(r"%s => (\S+)" % re.escape(name), ldd)
        assert m and os.path.realpath(m.group(1)).startswith(os.path.realpath(copy) + "/"), ldd
    assert BUILD_DIR not in ldd


def test_outside_project_is_served_by_the_installed_module(kit, greeter):
    library = os.path.join(greeter, "greeter.so")
    assert os.path.isfile(library) and os.path.isfile(os.path.join(greeter, "wsdl", "Greeter.wsdl"))
    h = Httpd("kit", fragments=['<Location /greeter>\n    SOAPLibrary "%s"\n</Location>\n' % library])
    installed_module_conf(h, kit)
    with h:
        body = ('<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/" xmlns:n="%s">'
                '<e:Body><n:greet><name>author</name></n:greet></e:Body></e:Envelope>' % GREETER)
        r = h.post("/greeter", data=body, headers={"Content-Type": "text/xml", "X-Greeter": "the kit"})
        assert r.status_code == 200, r.text
        assert b"Hello, author via the kit" in r.content
        h.assert_no_crash()


def installed_module_conf(h, kit):
    """Lays h out and points its LoadModule at the installed module."""
    conf = h.layout()
    with open(conf) as f:
        text = f.read()
    installed = os.path.join(kit, "lib/apache2/modules/mod_apache2gsoap.so")
    text, count = re.subn(r"(?m)^LoadModule apache2gsoapmodule .*$", "LoadModule apache2gsoapmodule " + installed, text)
    assert count == 1
    with open(conf, "w") as f:
        f.write(text)


def test_installed_generator_answers_the_endpoints_wsdl_at_a_path_only_location(outside, kit):
    """The author's definition names only a path; the installed snippet (a2enconf's, with the author's WSDL
    folder) serves GET <endpoint>?wsdl with that path, and zeep builds its client from it."""
    source = os.path.join(outside, "orders")
    shutil.copytree(AUTHOR_SOURCE, source)
    with open(os.path.join(source, "greeter.h")) as f:
        definition = f.read()
    with open(os.path.join(source, "greeter.h"), "w") as f:
        f.write(definition.replace("http://localhost/greeter", "/orders/soap"))
    build = os.path.join(source, "build")
    done = run("cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + kit)
    assert done.returncode == 0, done.stdout + done.stderr
    done = run("cmake", "--build", build, "-j", "4")
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(kit, "etc/apache2/conf-available/apache2gsoap-wsdl.conf")) as f:
        snippet = f.read()
    snippet, count = re.subn(r'SetEnv WSDL_DIR "[^"]*"', 'SetEnv WSDL_DIR "%s"' % os.path.join(build, "wsdl"),
                             snippet)
    assert count == 1
    sections = ("<IfModule !cgid_module>\n    LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so\n"
                "</IfModule>\n<Location /orders>\n    SOAPLibrary \"%s\"\n</Location>\n"
                % os.path.join(build, "greeter.so"))
    h = Httpd("kit-wsdl", fragments=[sections, snippet], default_fragments=False)
    installed_module_conf(h, kit)
    ca = os.path.join(BUILD_DIR, "demo", "apache", "conf", "ssl", "ca.crt")
    with h:
        for ssl in (False, True):
            r = requests.get(h.url("/orders/soap?wsdl", ssl=ssl), verify=ca, timeout=30)
            assert r.status_code == 200, r.text
            assert b'location="%s"' % h.url("/orders/soap", ssl=ssl).encode() in r.content
        assert requests.get(h.url("/orders/other?wsdl"), timeout=30).status_code == 404
        client = zeep.Client(h.url("/orders/soap?wsdl"))
        assert client.service.greet(name="zeep") == "Hello, zeep"
        h.assert_no_crash()


def test_service_classes_with_their_own_context_are_refused(outside, kit):
    _, _, configure = author_project(outside, kit, "greeter-i", "-DGREETER_SOAPCPP2_FLAGS=-i")
    assert configure.returncode != 0
    assert "use -j" in configure.stderr


def test_c_project_builds_a_c_service_with_the_kit(outside, kit):
    """A project in C alone (no C++ compiler enabled) builds services/abacus's C sources with
    gsoap_service_library(LANGUAGE C) from the installed kit; the library needs no C++ runtime and is served."""
    source = os.path.join(outside, "abacus")
    shutil.copytree(os.path.join(SOURCE_DIR, "services", "abacus"), source)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.16)\nproject(abacus LANGUAGES C)\n"
                "find_package(Apache2GSoap 1.0 REQUIRED)\n"
                "gsoap_service_library(NAME abacus LANGUAGE C DEFINITION ${CMAKE_CURRENT_SOURCE_DIR}/abacus.h\n"
                "                      SERVICE_NAME Abacus SOURCES abacus.c operations.c)\n")
    build = os.path.join(source, "build")
    done = run("cmake", "-S", source, "-B", build, "-DCMAKE_PREFIX_PATH=" + kit)
    assert done.returncode == 0, done.stdout + done.stderr
    done = run("cmake", "--build", build, "-j", "4")
    assert done.returncode == 0, done.stdout + done.stderr
    library = os.path.join(build, "abacus.so")
    assert "libstdc++" not in run("ldd", library).stdout
    h = Httpd("kit-c", fragments=['<Location /abacus>\n    SOAPLibrary "%s"\n</Location>\n' % library])
    installed_module_conf(h, kit)
    with h:
        body = ('<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/" '
                'xmlns:ab="http://www.corvane.example/abacus"><e:Body><ab:divide><a>7</a><b>2</b></ab:divide>'
                '</e:Body></e:Envelope>')
        r = h.post("/abacus", data=body, headers={"Content-Type": "text/xml"})
        assert r.status_code == 200, r.text
        assert b"<result>3.5</result>" in r.content
        h.assert_no_crash()
