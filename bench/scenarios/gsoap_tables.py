"""The add served by a library with gSOAP's default hash tables: what the kit's smaller ones save."""
from runner.load import check_add, post
from runner.servers import httpd_children
from runner.settings import ADD, suffix


def rows(mpm, servers):
    module = servers.module[mpm]
    url = module.url("/gsoap-tables/soap")
    check_add(post(url, ADD))
    return [("add:gsoap-tables" + suffix(mpm), url, ADD, lambda: httpd_children(module))]
