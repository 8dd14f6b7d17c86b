"""Reads each IOS XR fixture through the fake router's responder behind sshd with ncclient, a
NETCONF client we did not write, using the driver's own filters. Arguments: port user key-file
host-key-base64 requests-json. Prints one JSON object: fixture file -> {ok, data}."""
import json
import sys

from ncclient import manager


def main():
    port, user, key_file, host_key, requests_file = sys.argv[1:6]
    with open(requests_file) as f:
        requests = json.load(f)
    out = {}
    with manager.connect(host="127.0.0.1", port=int(port), username=user, key_filename=key_file,
                         hostkey_verify=True, hostkey_b64=host_key, allow_agent=False,
                         look_for_keys=False, ssh_config=None, timeout=30) as m:
        for r in requests:
            if r["op"] == "get":
                reply = m.get(filter=("subtree", r["filter"]))
            else:
                reply = m.get_config(source="running", filter=("subtree", r["filter"]))
            out[r["file"]] = {"ok": reply.ok, "data": reply.data_xml}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
