#!/usr/bin/python3
# Speaks to the RouterOS fake with Debian's librouteros, a client we did not write:
#   librouteros_check.py PORT USER PASSWORD plain|token
# Prints one JSON object with what the fake answered; a refused login prints {"login_error": ...}.
# The fake runs with a generated /interface table and without the /routing/isis menu.
import json
import sys

from librouteros import connect
from librouteros.exceptions import TrapError
from librouteros.login import plain, token

port, user, password, method = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
try:
    api = connect(host="127.0.0.1", port=port, username=user, password=password,
                  login_method=plain if method == "plain" else token, timeout=10)
except TrapError as e:
    print(json.dumps({"login_error": str(e)}))
    sys.exit(0)

lists = api.path("ip", "firewall", "address-list")
first = lists.add(list="edge", address="10.0.0.1", comment="nimbrook")
second = lists.add(list="core", address="10.0.0.2")
printed = [dict(r) for r in lists]
lists.remove(first)
after = [dict(r) for r in lists]
queried = [dict(r) for r in api.rawCmd("/ip/firewall/address-list/print", "?list=core")]
try:
    tuple(api("/nope/verb"))
    trap = None
except TrapError as e:
    trap = str(e)
try:
    tuple(api("/routing/isis/instance/print"))
    missing = None
except TrapError as e:
    missing = str(e)
# An ordered menu: place-before puts a row in front of another; an unknown row is refused.
rules = api.path("routing", "filter", "rule")
last = rules.add(chain="in", rule="accept")
rules.add(chain="in", rule="reject", **{"place-before": last})
ordered = [r["rule"] for r in rules]
try:
    rules.add(chain="in", rule="drop", **{"place-before": "*FFFF"})
    misplaced = None
except TrapError as e:
    misplaced = str(e)
# A BGP session's route refresh and resend: the session by .id and one address family, under
# the argument name of the router's version (none seeded: afi, as since 7.19).
session = api.path("routing", "bgp", "session").add(name="p-1", **{"remote.address": "127.0.0.2"})
refreshed = [tuple(api.rawCmd("/routing/bgp/session/" + verb, "=.id=" + session, "=afi=ip"))
             for verb in ("refresh", "resend")]
try:
    tuple(api.rawCmd("/routing/bgp/session/refresh", "=.id=" + session, "=address-family=ip"))
    refresh_old = None
except TrapError as e:
    refresh_old = str(e)
# The fake's generated table, read by a client that keeps every row.
generated = [dict(r) for r in api.path("interface")]
api.close()
print(json.dumps({"ids": [first, second], "printed": printed, "after": after,
                  "queried": queried, "trap": trap, "missing": missing,
                  "ordered": ordered, "misplaced": misplaced,
                  "refreshed": [list(r) for r in refreshed], "refresh_old": refresh_old,
                  "generated": {"count": len(generated), "first": generated[0],
                                "last": generated[-1]}}, sort_keys=True))
