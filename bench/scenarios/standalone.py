"""The Calculator as a multi-threaded standalone gSOAP server: add and the echoes."""
from runner.load import check_add, check_echo, post
from runner.settings import ADD, ECHO_SIZES, MPMS, echo_body


def rows(mpm, servers):
    if mpm != MPMS[0]:
        return []  # the standalone server has no MPM: its rows once
    standalone = servers.standalone
    check_add(post(standalone.url(), ADD))
    rows = [("add:standalone", standalone.url(), ADD, standalone.pids)]
    for name, size in ECHO_SIZES:
        check_echo(post(standalone.url(), echo_body(size)), size)
        rows.append((name + ":standalone", standalone.url(), echo_body(size), standalone.pids))
    return rows
