"""Talks to the fake router's "netconf" subsystem with ncclient, a NETCONF client we did not
write, and prints what it saw as one JSON line. Arguments: port user password host-key-base64.
Exit status 0 only when the hello, a get-config and the close-session all worked."""
import json
import sys

from ncclient import manager


def main():
    port, user, password, host_key = sys.argv[1:5]
    with manager.connect(host="127.0.0.1", port=int(port), username=user, password=password,
                         hostkey_verify=True, hostkey_b64=host_key, allow_agent=False,
                         look_for_keys=False, ssh_config=None, timeout=30) as m:
        caps = sorted(m.server_capabilities)
        reply = m.get_config(source="running")
        print(json.dumps({"session_id": m.session_id, "capabilities": caps, "ok": reply.ok,
                          "data": reply.data_xml}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
