"""The front of demo/nodes (mod_proxy_balancer) over one node and over two, and a node killed under load."""
import datetime
import os
import re
import statistics
import subprocess
import time

from runner.load import check_add, cpu_seconds, parse_wrk, post, wrk
from runner.report import ratio
from runner.servers import httpd_children
from runner.settings import ADD, BENCH_DIR, ROUNDS, SECONDS, WARMUP_SECONDS, log


def nodes_phase(server_cpus, client_cpus, body_dir, connections=64):
    """The front (demo/nodes, mod_proxy_balancer) over one node against the front over two, each node
    pinned to its own half of the nodes' CPUs. The front stands in for a machine of its own: it runs on
    CPUs that no node shares (proxying a request costs it more than the add costs a node, so on shared
    CPUs the ratio would show the front's limit). Prints the ratio (goal: 2 nodes / 1 node >= 1.8)."""
    import nodes
    from harness import Front, Httpd
    quarter = max(1, len(server_cpus) // 4)
    halves = [server_cpus[:quarter], server_cpus[quarter:2 * quarter] or server_cpus[:quarter]]
    front_cpus = server_cpus[2 * quarter:] or server_cpus
    started = []
    try:
        node_servers = []
        for i, cpus in enumerate(halves):
            os.sched_setaffinity(0, cpus)  # inherited by the node's httpd
            # The nodes as the demo ships them (the front's max= counts on their sizes).
            n = Httpd("bench-node%d" % (i + 1), fragments=[nodes.node_conf("127.0.0.1")], servers=None,
                      mpm=nodes.SHIPPED_MPM, extra_conf=[os.path.join(BENCH_DIR, "conf", "common.conf")])
            n.start()
            started.append(n)
            node_servers.append(n)
        os.sched_setaffinity(0, front_cpus)
        fronts = []
        for name, members in (("1 node", node_servers[:1]), ("2 nodes", node_servers)):
            f = Front("bench-front-%d" % len(members), members)
            f.start()
            started.append(f)
            check_add(post(f.url("/corvane/soap"), ADD))
            fronts.append((name, f))
        body_file = os.path.join(body_dir, "add-front.xml")
        with open(body_file, "wb") as out:
            out.write(ADD)
        runs = {}
        for _ in range(ROUNDS):
            for name, f in fronts:
                if WARMUP_SECONDS > 0:
                    wrk(f.url("/corvane/soap"), connections, WARMUP_SECONDS, body_file, client_cpus)
                # CPU time per request of the front and of the nodes: where the requests/s go.
                front_pids = httpd_children(f)
                node_pids = [pid for n in f.nodes for pid in httpd_children(n)]
                front_before, nodes_before = cpu_seconds(front_pids), cpu_seconds(node_pids)
                result = wrk(f.url("/corvane/soap"), connections, SECONDS, body_file, client_cpus)
                count = result["requests"] or 1
                result["front_us"] = (cpu_seconds(front_pids) - front_before) / count * 1e6
                result["nodes_us"] = (cpu_seconds(node_pids) - nodes_before) / count * 1e6
                runs.setdefault(name, []).append(result)
        two = fronts[1][1]
        for clients in (64, 500):
            runs["2 nodes@%d" % clients] = [wrk(two.url("/corvane/soap"), clients, SECONDS, body_file, client_cpus)]
        killed = {}
        for clients in (64, 500):
            killed[clients] = node_killed_run(two, node_servers[1], body_file, client_cpus, clients)
            node_servers[1].start()
            check_add(post(two.url("/corvane/soap"), ADD))
            time.sleep(11)  # the front tries a node it has marked failed again after retry=10
        for n in node_servers:
            n.assert_no_crash()
    finally:
        os.sched_setaffinity(0, server_cpus)
        for server in reversed(started):
            server.stop()
    log("")
    log("the front over nodes (add, %d connections; front on CPUs %s, node 1 on %s, node 2 on %s)" % (
        connections, ",".join(map(str, front_cpus)), ",".join(map(str, halves[0])),
        ",".join(map(str, halves[1]))))
    log("  %-11s %12s %9s %9s %7s %13s %13s" % ("front over", "requests/s", "p50 ms", "p99 ms", "errors",
                                                "front CPU us", "nodes CPU us"))
    rps = {}
    for name, results in runs.items():
        rps[name] = statistics.median(r["rps"] for r in results)
        log("  %-11s %12.0f %9.2f %9.2f %7d %13.1f %13.1f" % (
            name, rps[name], statistics.median(r["p50"] for r in results), statistics.median(r["p99"] for r in results),
            sum(r["errors"] for r in results), statistics.median(r.get("front_us", float("nan")) for r in results),
            statistics.median(r.get("nodes_us", float("nan")) for r in results)))
    for clients, k in killed.items():
        log("  %-11s %12.0f %9.2f %9.2f %7d  (node 2 killed mid-run at %d clients: %d requests the front had sent "
            "it, its lines from %+.0f to %+.0f ms of the kill)" % (
                "node kill", k["rps"], k["p50"], k["p99"], k["errors"], clients, k["lost"], k["first_ms"], k["last_ms"]))
    log("nodes@%d: 2 nodes/1 node=%.2f (goal >= 1.8); errors with both nodes at 64 and 500 clients: %d, %d (goal 0); "
        "node killed: %s (goal: failed <= sent)" % (
            connections, ratio(rps["2 nodes"], rps["1 node"]), runs["2 nodes@64"][0]["errors"],
            runs["2 nodes@500"][0]["errors"],
            ", ".join("%d failed of %d sent to it as it died at %d clients, within %+.0f..%+.0f ms" % (
                k["errors"], k["lost"], clients, k["first_ms"], k["last_ms"]) for clients, k in killed.items())))


# What the front logs for a request it had sent to a node that died before answering it.
LOST_ON_NODE = re.compile(r"\[proxy(_http)?:error\] .*(AH01102: error reading status line|AH00898: )")


def node_killed_run(front, victim, body_file, client_cpus, connections=64):
    """wrk through the front while the victim node is killed (SIGKILL to all its processes) halfway: wrk's
    failures beside the requests the front lost on the node (its error log has a line for each)."""
    log_offset = front.error_log_size()
    seconds = max(2, int(round(SECONDS)))
    threads = len(client_cpus) if client_cpus else 4
    command = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "10s",
               "-s", os.path.join(BENCH_DIR, "post.lua"), front.url("/corvane/soap")]
    if client_cpus:
        command = ["taskset", "-c", ",".join(str(c) for c in client_cpus)] + command
    load = subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, WRK_BODY_FILE=body_file))
    time.sleep(seconds / 2.0)
    killed_at = time.time()
    victim.kill()
    out = load.communicate(timeout=seconds + 60)[0]
    result = parse_wrk(out, connections, front.url("/corvane/soap"))
    lost = [line for line in front.error_log_since(log_offset).splitlines() if LOST_ON_NODE.search(line)]
    result["lost"] = len(lost)
    # When the front saw each of them, from the kill (its log's stamps are microseconds).
    after = [(log_time(line) - killed_at) * 1000 for line in lost] or [float("nan")]
    result["first_ms"], result["last_ms"] = min(after), max(after)
    return result


def log_time(line):
    """The time of an error log line ([Fri Dec 25 04:34:41.884123 2026] ...) as a Unix time."""
    stamp = re.match(r"\[(\w+ \w+ +\d+ [\d:]+\.\d+ \d+)\]", line).group(1)
    return datetime.datetime.strptime(stamp, "%a %b %d %H:%M:%S.%f %Y").timestamp()
