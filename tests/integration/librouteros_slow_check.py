#!/usr/bin/python3
# Speaks with Debian's librouteros to a RouterOS fake started with
#   --late /system/resource/print=1500 --drop-off /system/identity/print
#   librouteros_slow_check.py PORT USER PASSWORD
# Prints one JSON object: what a client with a 0.5 s time-out saw of the late answer, what a new
# connection read next, and how the router dropping off looked from the client.
import json
import sys

from librouteros import connect
from librouteros.exceptions import LibRouterosError

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def dial(timeout):
    return connect(host="127.0.0.1", port=port, username=user, password=password,
                   timeout=timeout)


out = {}
slow = dial(0.5)
try:
    tuple(slow("/system/resource/print"))
    out["late"] = "answered in time"
except OSError as e:  # socket time-out
    out["late"] = type(e).__name__
api = dial(10)
out["next"] = [dict(r) for r in api("/system/clock/print")]
try:
    tuple(api("/system/identity/print"))
    out["dropped"] = "answered"
except LibRouterosError as e:
    out["dropped"] = str(e)
try:
    dial(10)
    out["redial"] = "connected"
except OSError as e:
    out["redial"] = type(e).__name__
print(json.dumps(out, sort_keys=True))
