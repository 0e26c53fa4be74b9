"""The module serving the Calculator library: add, echo 64 KiB (and 1 KiB, 1 MiB under mpm_event)."""
from runner.load import check_add, check_echo, post
from runner.servers import httpd_children
from runner.settings import ADD, ECHO_SIZES, echo_body, suffix


def rows(mpm, servers):
    module = servers.module[mpm]
    url = module.url("/corvane/soap")
    pids = lambda: httpd_children(module)  # noqa: E731
    check_add(post(url, ADD))
    rows = [("add:module" + suffix(mpm), url, ADD, pids)]
    for name, size in ECHO_SIZES if mpm == "event" else [("echo64k", 64 * 1024)]:
        check_echo(post(url, echo_body(size)), size)
        rows.append((name + ":module" + suffix(mpm), url, echo_body(size), pids))
    return rows
