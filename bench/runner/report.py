"""The benchmark's report: the medians of the rounds, the tables per connection count, the ratios, and the
last lines (one per MPM, the shipped one last)."""
import statistics

from runner.settings import CONNECTIONS, MPMS, SHIPPED_MPM, log, suffix


def summarise(samples):
    table = {}
    for key, runs in samples.items():
        table[key] = {
            "rps": statistics.median(r["rps"] for r in runs),
            "mean": statistics.median(r["mean"] for r in runs),
            "p50": statistics.median(r["p50"] for r in runs),
            "p99": statistics.median(r["p99"] for r in runs),
            "cpu_us": statistics.median(r["cpu_us"] for r in runs),
            "user_us": statistics.median(r["user_us"] for r in runs),
            "sys_us": statistics.median(r["sys_us"] for r in runs),
            "errors": sum(r["errors"] for r in runs),
        }
    return table


def latency_share(row, connections):
    """The share of each connection's time that wrk's latencies cover (mean latency x requests/s /
    connections, Little's law). Near 1 the server is the limit; well below it the requests also wait
    inside wrk, and that wait is in no latency figure of the row."""
    return row["mean"] * 1e-3 * row["rps"] / connections


def ratio(a, b):
    return a / b if b else float("nan")


def print_table(table, names):
    for connections in CONNECTIONS:
        log("")
        log("%d connections" % connections)
        log("  %-22s %12s %10s %10s %8s %12s %12s %11s" % ("scenario", "requests/s", "p50 ms", "p99 ms", "errors",
                                                             "user CPU us", "sys CPU us", "in latency"))
        for name in names:
            row = table.get((name, connections))
            if row:
                log("  %-22s %12.0f %10.2f %10.2f %8d %12.1f %12.1f %11.2f" % (
                    name, row["rps"], row["p50"], row["p99"], row["errors"], row["user_us"], row["sys_us"],
                    latency_share(row, connections)))
        for mpm in MPMS:
            log("  %s: %s" % (mpm, ratio_text(table, connections, mpm, None)))


def figure(table, name, connections, key="rps"):
    row = table.get((name, connections))
    return row[key] if row else float("nan")


def ratios(table, connections, mpm, cycle_us):
    """The goals' figures for one MPM. limit: what httpd would reach if the only work beyond its floor
    were gSOAP's cycle (the module's own cost beyond both is counted in instructions by bench/instructions)."""
    t = lambda name, key="rps": figure(table, name + suffix(mpm), connections, key)  # noqa: E731
    floor_cpu = t("add:floor", "cpu_us")
    out = {}
    if cycle_us is not None:
        limit = t("add:floor") * floor_cpu / (floor_cpu + cycle_us)
        out["add/limit"] = ratio(t("add:module"), limit)
    out["add/proxy"] = ratio(t("add:module"), t("add:proxy"))
    out["add/fcgi"] = ratio(t("add:module"), t("add:fcgi"))
    out["echo64k/standalone"] = ratio(t("echo64k:module"), figure(table, "echo64k:standalone", connections))
    out["p99/static"] = ratio(t("add:module", "p99"), t("add:static", "p99"))
    out["cpu/static"] = ratio(t("add:module", "cpu_us"), t("add:static", "cpu_us"))
    out["add/static"] = ratio(t("add:module"), t("add:static"))
    out["add/floor"] = ratio(t("add:module"), t("add:floor"))
    out["add/standalone"] = ratio(t("add:module"), figure(table, "add:standalone", connections))
    # User CPU per add against the standalone server's.
    out["cpu/standalone"] = ratio(t("add:module", "user_us"), figure(table, "add:standalone", connections, "user_us"))
    return out


def ratio_text(table, connections, mpm, cycle_us, keys=None):
    values = ratios(table, connections, mpm, cycle_us)
    keys = keys or list(values)
    return " ".join("%s=%.2f" % (k, values[k]) for k in keys if k in values)


PACED_SHARES = (0.5, 0.8)


PACED_ROWS = ["add:static", "add:floor", "add:module", "add:proxy"]


def print_paced(paced, connections=64):
    log("")
    log("p99 at equal offered load, %d connections (requests/s offered: a share of the static file's peak)" %
        connections)
    log("  %-8s %6s %10s %s" % ("mpm", "share", "offered", "  ".join("%-22s" % r for r in PACED_ROWS)))
    for (mpm, share), rows in sorted(paced.items()):
        cells = "  ".join("%-22s" % ("%.2f ms @ %.0f/s" % rows[r]) for r in PACED_ROWS)
        log("  %-8s %5.0f%% %10.0f %s" % (mpm, share * 100, rows["rate"], cells))


def paced_text(paced, mpm):
    return " ".join("p99@%.0f%%/static=%.2f" % (share * 100, ratio(paced[(mpm, share)]["add:module"][0],
                                                                    paced[(mpm, share)]["add:static"][0]))
                    for share in PACED_SHARES if (mpm, share) in paced)


def print_last_lines(table, paced, cycle_us):
    """The shipped MPM's tail and CPU against the static file's, then one ratios@64 line per MPM, the
    shipped one last."""
    log("")
    shipped = lambda key: " ".join("%d=%.2f" % (c, ratios(table, c, SHIPPED_MPM, None)[key])  # noqa: E731
                                   for c in CONNECTIONS)
    log("add p99 against the static file's under mpm_%s (goal: at most 1.5): %s" % (SHIPPED_MPM, shipped("p99/static")))
    # Where both rows keep the server busy, their latencies stand in about the ratio of their CPU time.
    log("add CPU per request against the static file's under mpm_%s: %s" % (SHIPPED_MPM, shipped("cpu/static")))
    keys = ["add/limit", "add/floor", "add/proxy", "add/fcgi", "echo64k/standalone", "p99/static", "add/static",
            "add/standalone", "cpu/standalone"]
    for mpm in sorted(MPMS, key=lambda m: m == SHIPPED_MPM):
        log("ratios@64: mpm=%s %s %s" % (mpm, ratio_text(table, 64, mpm, cycle_us, keys), paced_text(paced, mpm)))
