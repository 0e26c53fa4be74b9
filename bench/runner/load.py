"""What the benchmark sends: single requests with their checks, wrk runs and their figures, and the CPU
time that processes spent."""
import os
import re
import subprocess
import xml.etree.ElementTree as ET

from runner.settings import BENCH_DIR, TNS, echo_text, log


def post(url, body, timeout=60):
    import requests
    return requests.post(url, data=body, headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'},
                         timeout=timeout)


def check_add(response):
    assert response.status_code == 200, (response.status_code, response.text[:500])
    result = ET.fromstring(response.content).find(".//result")
    assert result is not None and float(result.text) == 5.5, response.text[:500]


def check_echo(response, size):
    assert response.status_code == 200, (response.status_code, response.text[:500])
    text = ET.fromstring(response.content).find(".//{%s}echoResponse/text" % TNS)
    if text is None:
        text = ET.fromstring(response.content).find(".//text")
    assert text is not None and text.text == echo_text(size), "echo answer differs"


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def wrk(url, connections, seconds, body_file=None, client_cpus=None, rate=None):
    """One wrk run: dict with rps, p50 and p99 (ms), requests, errors. With a rate, the requests are
    offered at that many per second (bench/paced.lua) rather than as fast as the server answers."""
    threads = min(len(client_cpus) if client_cpus else 4, connections)
    command = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % max(1, int(round(seconds))),
               "--latency", "--timeout", "10s"]
    env = dict(os.environ)
    if rate is not None:
        command += ["-s", os.path.join(BENCH_DIR, "paced.lua")]
        env["WRK_BODY_FILE"] = body_file or ""
        env["WRK_RATE"] = "%d" % rate
        env["WRK_THREADS"] = "%d" % threads
    elif body_file:
        command += ["-s", os.path.join(BENCH_DIR, "post.lua")]
        env["WRK_BODY_FILE"] = body_file
    command.append(url)
    if client_cpus:
        command = ["taskset", "-c", ",".join(str(c) for c in client_cpus)] + command
    out = subprocess.run(command, capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    return parse_wrk(out, connections, url)


def parse_wrk(out, connections, url):
    """wrk's output as a dict with rps, p50 and p99 (ms), requests, errors."""
    result = {"rps": 0.0, "mean": float("nan"), "p50": float("nan"), "p99": float("nan"), "requests": 0, "errors": 0}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        result["rps"] = float(m.group(1))
    m = re.search(r"^\s+Latency\s+(\S+)", out, re.M)
    if m:
        result["mean"] = parse_latency(m.group(1))
    for key, pct in (("p50", "50%"), ("p99", "99%")):
        m = re.search(r"^\s+%s\s+(\S+)" % re.escape(pct), out, re.M)
        if m:
            result[key] = parse_latency(m.group(1))
    m = re.search(r"(\d+) requests in", out)
    if m:
        result["requests"] = int(m.group(1))
    kinds = []
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        result["errors"] += sum(int(g) for g in m.groups())
        kinds += ["%s %s" % (k, v) for k, v in zip(("connect", "read", "write", "timeout"), m.groups()) if v != "0"]
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        result["errors"] += int(m.group(1))
        kinds.append("non-2xx %s" % m.group(1))
    if kinds:
        log("bench: %d connections to %s: %s" % (connections, url, ", ".join(kinds)))
    if result["requests"] == 0:
        result["errors"] += 1
        log("bench: wrk gave no result for %s:\n%s" % (url, out))
    return result


def cpu_split_seconds(pids):
    """(user, system) CPU time of the processes (all their threads), in seconds."""
    user = system = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    tick = os.sysconf("SC_CLK_TCK")
    return user / tick, system / tick


def cpu_seconds(pids):
    """User and system CPU time of the processes (all their threads), in seconds."""
    return sum(cpu_split_seconds(pids))
