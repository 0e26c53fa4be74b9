"""The benchmark's phases: the scenarios timed in interleaved rounds, the same at equal offered load, then
memory (echo sizes, a body past the limit, slow readers, a long run), the SOAP cycle without httpd and
an optional perf profile."""
import glob
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import time

from runner.load import UNITS, check_echo, cpu_split_seconds, wrk
from runner.report import PACED_ROWS, PACED_SHARES, figure
from runner.servers import Standalone, httpd_children, module_httpd, status_kib
from runner.settings import (BUILD_DIR, LEAK_REQUESTS, MEMORY_SIZES, MPMS, PROFILE_MPM, ROUNDS, SECONDS,
                             SHIPPED_MPM, WARMUP_SECONDS, CONNECTIONS, echo_body, log, suffix)


def throughput(scenarios, client_cpus, body_dir):
    """Interleaved rounds: every scenario at every connection count once per round. Beside each run, the
    CPU time its servers spent per request: a figure that other load on the machine disturbs less than
    requests/s."""
    samples = {}
    for round_number in range(ROUNDS):
        log("bench: round %d of %d" % (round_number + 1, ROUNDS))
        for connections in CONNECTIONS:
            for name, url, body, server_pids in scenarios:
                body_file = None
                if body is not None:
                    body_file = os.path.join(body_dir, name + ".xml")
                    if not os.path.exists(body_file):
                        with open(body_file, "wb") as f:
                            f.write(body)
                if WARMUP_SECONDS > 0:  # the same load, untimed: connections opened, the server warm
                    wrk(url, connections, WARMUP_SECONDS, body_file, client_cpus)
                pids = server_pids()
                before = cpu_split_seconds(pids)
                result = wrk(url, connections, SECONDS, body_file, client_cpus)
                after = cpu_split_seconds(pids)
                for key, spent in (("user_us", after[0] - before[0]), ("sys_us", after[1] - before[1])):
                    result[key] = spent / result["requests"] * 1e6 if result["requests"] else float("nan")
                result["cpu_us"] = result["user_us"] + result["sys_us"]
                samples.setdefault((name, connections), []).append(result)
    return samples


def paced_phase(table, scenarios, client_cpus, body_dir, connections=64):
    """p99 at equal offered load: every add row and the static file offered the same rate, 50% and 80% of
    the static file's requests/s at 64 connections under the same MPM, so that no row is compared
    saturated against one that is not. Returns {(mpm, share): {row: p99}}."""
    by_name = {name: (url, body) for name, url, body, _ in scenarios}
    out = {}
    for mpm in MPMS:
        peak = figure(table, "add:static" + suffix(mpm), connections)
        for share in PACED_SHARES:
            rate = peak * share
            p99 = {}
            for _ in range(ROUNDS):
                for row in PACED_ROWS:
                    url, body = by_name[row + suffix(mpm)]
                    body_file = os.path.join(body_dir, row + suffix(mpm) + ".xml") if body is not None else None
                    if WARMUP_SECONDS > 0:
                        wrk(url, connections, WARMUP_SECONDS, body_file, client_cpus, rate=rate)
                    result = wrk(url, connections, SECONDS, body_file, client_cpus, rate=rate)
                    p99.setdefault(row, []).append((result["p99"], result["rps"]))
            out[(mpm, share)] = {row: (statistics.median(p for p, _ in runs), statistics.median(r for _, r in runs))
                                 for row, runs in p99.items()}
            out[(mpm, share)]["rate"] = rate
    return out


def echo_on_one_connection(url, size, count):
    import requests
    body = echo_body(size)
    with requests.Session() as s:
        for _ in range(count):
            r = s.post(url, data=body, headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'},
                       timeout=120)
            check_echo(r, size)


def memory_phase():
    """Peak memory (VmHWM) of a fresh httpd child and of a fresh standalone server per echo size."""
    log("")
    log("peak memory while echoing (fresh server per size, 10 requests on one connection)")
    log("  %-8s %18s %18s" % ("text", "httpd child MiB", "standalone MiB"))
    peaks = {}
    for label, size in MEMORY_SIZES:
        h = module_httpd("bench-memory", servers=1, threads=256, mpm=SHIPPED_MPM)
        try:
            echo_on_one_connection(h.url("/corvane/soap"), size, 10)
            child = max(status_kib(p, "VmHWM") for p in httpd_children(h))
        finally:
            h.stop()
        s = Standalone()
        try:
            echo_on_one_connection(s.url(), size, 10)
            standalone = status_kib(s.process.pid, "VmHWM")
        finally:
            s.stop()
        peaks[label] = (child, standalone)
        log("  %-8s %18.1f %18.1f" % (label, child / 1024.0, standalone / 1024.0))
    child_growth = (peaks["10 MiB"][0] - peaks["1 KiB"][0]) / 1024.0
    gsoap_growth = (peaks["10 MiB"][1] - peaks["1 KiB"][1]) / 1024.0
    log("  10 MiB over 1 KiB: httpd child +%.1f MiB, standalone gSOAP +%.1f MiB (target: child within 2 MiB of "
        "gSOAP's own: %s)" % (child_growth, gsoap_growth, "met" if child_growth <= gsoap_growth + 2 else "NOT met"))
    over_limit_phase(peaks["1 KiB"][0])
    slow_readers_phase()


def slow_readers_phase(count=100):
    """count clients that post a 9 MiB echo and never read the answer, against the demo's MPM sizes with
    the shipped SOAPMaxRequestBytesInFlight and without it: the children's memory (PSS summed) and the
    adds answered meanwhile."""
    from harness import Httpd
    import test_request_budget as budget
    log("")
    log("%d slow readers (9 MiB echo each, answer never read), demo MPM sizes, adds meanwhile" % count)
    log("  %-24s %8s %8s %14s %14s %10s" % ("SOAPMaxRequestBytesInFlight", "served", "refused", "idle PSS MB",
                                            "peak PSS MB", "slowest add ms"))
    for label, fragments in (("256M (shipped)", []), ("0 (no bound)", ["SOAPMaxRequestBytesInFlight 0"])):
        h = Httpd("bench-slow-readers", servers=None, mpm=SHIPPED_MPM, fragments=fragments,
                  expected_log=[budget.REFUSED])
        h.start()
        try:
            idle, peak, statuses, adds = budget.hold_slow_readers(h, count=count)
        finally:
            h.stop()
        answered = [a for a in adds if a[0] == 200]
        log("  %-24s %8d %8d %14.0f %14.0f %10.0f%s" % (
            label, sum(1 for st, _ in statuses if st == "200"), sum(1 for st, _ in statuses if st == "503"),
            idle / 1e6, peak / 1e6, max(a[1] for a in adds) * 1000 if adds else float("nan"),
            "" if len(answered) == len(adds) else "  (%d of %d adds failed)" % (len(adds) - len(answered), len(adds))))


def over_limit_phase(small_peak_kib):
    """A 100 MiB echo body, past LimitRequestBody: the answer, and the child's peak memory."""
    h = module_httpd("bench-memory", servers=1, threads=256)
    try:
        echo_on_one_connection(h.url("/corvane/soap"), 1024, 10)
        size = 100 * 1024 * 1024
        started = time.time()
        with socket.create_connection(("127.0.0.1", h.port), timeout=60) as s:
            s.sendall(b"POST /corvane/soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                      b"Content-Length: %d\r\n\r\n" % size)
            piece = b"<" + b"y" * (1024 * 1024 - 1)
            try:
                for _ in range(size // len(piece)):
                    if select.select([s], [], [], 0)[0]:
                        break  # answered before the body was sent
                    s.sendall(piece)
            except OSError:
                pass
            answer = s.recv(65536)
        seconds = time.time() - started
        child = max(status_kib(p, "VmHWM") for p in httpd_children(h))
    finally:
        h.stop()
    status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "no answer"
    log("  %-8s %18.1f %18s   (answer %s after %.2f s; target: 413 and a peak within 2 MiB of the 1 KiB "
        "echo's: %s)" % ("100 MiB", child / 1024.0, "-", status, seconds,
                          "met" if status == "413" and child <= small_peak_kib + 2048 else "NOT met"))


def leak_phase(client_cpus, body_dir):
    if LEAK_REQUESTS <= 0:
        return
    log("")
    log("memory of one child over %d add requests (64 connections)" % LEAK_REQUESTS)
    h = module_httpd("bench-leak", servers=1, threads=256, mpm=SHIPPED_MPM)
    try:
        body_file = os.path.join(body_dir, "add:module.xml")
        url = h.url("/corvane/soap")
        # Warm-up, the first run with a connection per worker thread, since mpm_worker keeps each connection
        # on one thread: every thread has served (and has its context block, and its allocator has
        # settled) before the growth is measured over the requests that follow.
        warm_runs = [wrk(url, 256, 2, body_file, client_cpus), wrk(url, 64, 2, body_file, client_cpus)]
        rate = max(warm_runs[-1]["rps"], 1000.0)
        (child,) = httpd_children(h)
        before = status_kib(child, "VmRSS")
        warm_total = sum(r["requests"] for r in warm_runs)
        errors = sum(r["errors"] for r in warm_runs)
        log("  after %d requests (warm-up): child RSS %.1f MiB" % (warm_total, before / 1024.0))
        total = 0
        while total < LEAK_REQUESTS:
            run = wrk(url, 64, min(max((LEAK_REQUESTS - total) / rate / 4, 1.0), 60.0), body_file, client_cpus)
            total += run["requests"]
            errors += run["errors"]
            log("  after %d more: child RSS %.1f MiB" % (total, status_kib(child, "VmRSS") / 1024.0))
        after = status_kib(child, "VmRSS")
        log("  %d requests after the warm-up, %d errors; growth %+.2f MiB (target: at most 1 MiB: %s)" % (
            total, errors, (after - before) / 1024.0, "met" if after - before <= 1024 else "NOT met"))
    finally:
        h.stop()


def cycle_phase(server_cpus):
    """The SOAP cycle over memory, on one server CPU: the zero-filled block, the module's slot order and
    gSOAP's own kept-context loop (microseconds per request); then the same library built with other id
    table sizes, for an add and for an add that carries as many ids as SOAPMaxIds lets through (20,000).
    Returns the add's cycle as the module runs it (CPU microseconds)."""
    binary = os.path.join(BUILD_DIR, "bench_soap_cycle")
    pin = ["taskset", "-c", str(server_cpus[0])]
    out = subprocess.run(pin + [binary, "--benchmark_min_time=0.5"], capture_output=True, text=True,
                         timeout=600).stdout
    log("")
    log("the SOAP cycle without httpd, one thread (bench_soap_cycle; /N: echo of N bytes, /0: add, "
        "/-1: add with 20,000 ids)")
    cycle_us = None
    for line in out.splitlines():
        if line.startswith("BM_"):
            log("  " + " ".join(line.split()))
            fields = line.split()
            if fields[0] == "BM_ModuleCycle/0":
                cycle_us = float(fields[3]) * UNITS[fields[4]] * 1000.0
    log("")
    log("  id table entries (the kit's choice: GSOAP_ID_HASH in CMakeCache.txt; pointer tables of 32 but in "
        "the last row, gSOAP's own sizes): add us, 20,000 ids ms")
    variants = sorted(glob.glob(os.path.join(BUILD_DIR, "bench", "soap_cycle", "calculator_ids*.so")),
                      key=lambda p: int(re.search(r"ids(\d+)", p).group(1)))
    gsoap_tables = os.path.join(BUILD_DIR, "bench", "soap_cycle", "calculator_gsoap_tables.so")
    for library in [os.path.join(BUILD_DIR, "services", "calculator", "calculator.so")] + variants + [gsoap_tables]:
        out = subprocess.run(pin + [binary, "--library=" + library, "--benchmark_min_time=0.2",
                                    "--benchmark_filter=BM_ModuleCycle/(0|-1)$"],
                             capture_output=True, text=True, timeout=600).stdout
        times = {}
        for line in out.splitlines():
            fields = line.split()
            if fields and fields[0].startswith("BM_ModuleCycle/"):
                times[fields[0]] = float(fields[3]) * UNITS[fields[4]] * 1000.0
        m = re.search(r"ids(\d+)", library)
        label = m.group(1) if m else "1999/4096" if library == gsoap_tables else "kit"
        log("  %-10s %8.1f us %10.1f ms" % (label, times.get("BM_ModuleCycle/0", float("nan")),
                                            times.get("BM_ModuleCycle/-1", float("nan")) / 1000.0))
    return cycle_us


def profile_phase(client_cpus, body_dir):
    """perf record of the module's children during an add run; prints where the time goes."""
    if os.environ.get("BENCH_PROFILE") != "1":
        return
    if shutil.which("perf") is None:
        log("bench: perf is not installed; no profile")
        return
    h = module_httpd("bench-profile", servers=1, threads=256, mpm=PROFILE_MPM)
    try:
        (child,) = httpd_children(h)
        data = os.path.join(BUILD_DIR, "bench-profile.data")
        perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-o", data, "-p", str(child)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        wrk(h.url("/corvane/soap"), 64, 5, os.path.join(body_dir, "add:module.xml"), client_cpus)
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=60)
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                                 "-g", "none", "--percent-limit", "0.7"], capture_output=True, text=True).stdout
        log("")
        log("profile of the module's child during add (perf, self time):")
        for line in report.splitlines():
            if line.strip() and not line.startswith("#"):
                log("  " + " ".join(line.split()[:4]))
    finally:
        h.stop()
