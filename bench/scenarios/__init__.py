"""The benchmark's scenarios, one small file each.

A scenario is a function rows(mpm, servers), called once per MPM (runner.settings.MPMS) before anything is
timed. It checks one correct answer of what it measures, then returns its rows: (name, url, body or None
for a GET, a function giving the pids whose CPU time counts). Names end in suffix(mpm), so that a row is
timed and printed per MPM; return no rows for an MPM that does not apply. The servers it may use:
servers.module[mpm] (httpd with the module), servers.plain[mpm] (the same httpd without it: static file,
floor handler, mod_proxy_http), servers.standalone (the standalone gSOAP server), or servers of its own,
started once with servers.own(key, start) and stopped with the others.

To add a scenario: a file here with its rows(), its module in SCENARIOS below, and a line in the list of
scenarios at the top of bench/run. Its rows then appear in every table at every connection count.
"""
from scenarios import fastcgi, gsoap_tables, module, plain, standalone

# In the order of the report's rows.
SCENARIOS = [module.rows, plain.rows, standalone.rows, fastcgi.rows, gsoap_tables.rows]
