"""httpd with the module's settings and without the module: the add answer as a static file, the floor
handler, and mod_proxy_http in front of the standalone gSOAP server."""
from runner.load import check_add, post
from runner.servers import httpd_children
from runner.settings import ADD, suffix


def rows(mpm, servers):
    plain, standalone = servers.plain[mpm], servers.standalone
    pids = lambda: httpd_children(plain)  # noqa: E731
    check_add(post(plain.url("/corvane/soap"), ADD))
    floor = post(plain.url("/floor"), ADD)
    assert floor.status_code == 200 and floor.content == plain.add_answer, "floor handler differs"
    return [("add:static" + suffix(mpm), plain.url("/add.xml"), None, pids),
            ("add:floor" + suffix(mpm), plain.url("/floor"), ADD, pids),
            ("add:proxy" + suffix(mpm), plain.url("/corvane/soap"), ADD, lambda: pids() + standalone.pids())]
