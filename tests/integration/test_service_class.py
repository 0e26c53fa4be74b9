"""A service written as soapcpp2 -j's C++ class (CalculatorService, its operations as methods) built with
gsoap_service_library and served by the module, called by the generated client and by zeep."""
import os
import subprocess

import pytest
import zeep

from harness import BUILD_DIR, Httpd

TNS = "http://www.corvane.example/soap"
CLIENT = os.path.join(BUILD_DIR, "tests", "fixtures", "soapclient", "calculator-client")
WSDL = os.path.join(BUILD_DIR, "wsdl", "Calculator.wsdl")
SECTION = """
<Location /classes>
    SOAPLibrary "@BUILD@/tests/fixtures/serviceclass/calculator_class.so"
</Location>
"""


@pytest.fixture(scope="module")
def httpd():
    with Httpd("service-class", fragments=[SECTION]) as h:
        yield h
        h.assert_no_crash()


def run_client(httpd, *args):
    return subprocess.run([CLIENT, httpd.url("/classes/calc")] + [str(a) for a in args], capture_output=True,
                          timeout=60)


@pytest.mark.parametrize("operation,a,b,answer", [("add", 2, 3.5, 5.5), ("subtract", 10, 4, 6), ("divide", 7, 2, 3.5)])
def test_generated_client(httpd, operation, a, b, answer):
    done = run_client(httpd, operation, a, b)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == answer


def test_fault_from_a_method(httpd):
    done = run_client(httpd, "divide", 1, 0)
    assert done.returncode == 2 and b"Division by zero" in done.stderr


def test_zeep(httpd, tmp_path):
    # soapcpp2 declares xmlns:tns twice when the service prefix is tns; zeep refuses that.
    with open(WSDL, encoding="utf-8") as f:
        text = f.read()
    declaration = 'xmlns:tns="%s"' % TNS
    first = text.index(declaration) + len(declaration)
    path = tmp_path / "Calculator.wsdl"
    path.write_text(text[:first] + text[first:].replace("\n  " + declaration, "", 1), encoding="utf-8")
    service = zeep.Client(str(path)).create_service("{%s}Calculator" % TNS, httpd.url("/classes/calc"))
    assert service.add(a=40, b=2) == 42
    assert service.echo(text="class \u00e9 \U0001f600") == "class \u00e9 \U0001f600"
    assert service.inspect(tag="t")["path"] == "/classes/calc"
