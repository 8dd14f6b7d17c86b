"""Drives the Junos responder with ncclient's Junos operations, a client we did not write:
lock, load (set format), compare, commit, a commit confirmed seen in the commit history with the
router's time, its confirming commit, get-config, unlock. Prints what it saw as one JSON
line. Arguments: port user password host-key-base64 set-line. Exit status 0 only when every
step worked."""
import json
import sys

from ncclient import manager


def main():
    port, user, password, host_key, line = sys.argv[1:6]
    with manager.connect(host="127.0.0.1", port=int(port), username=user, password=password,
                         hostkey_verify=True, hostkey_b64=host_key, allow_agent=False,
                         look_for_keys=False, ssh_config=None, timeout=30,
                         device_params={"name": "junos"}) as m:
        m.lock(target="candidate")
        load = m.load_configuration(action="set", config=[line])
        compare = m.compare_configuration(rollback=0)
        m.commit()
        m.commit(confirmed=True, timeout="300")  # seconds, sent as minutes
        history = m.rpc("<get-commit-information/>")
        uptime = m.rpc("<get-system-uptime-information/>")
        m.commit()
        data = m.get_config(source="running")
        m.unlock(target="candidate")
        print(json.dumps({"load": load.tostring.decode(), "compare": compare.tostring.decode(),
                          "history": history.tostring.decode(),
                          "uptime": uptime.tostring.decode(), "data": data.tostring.decode()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
