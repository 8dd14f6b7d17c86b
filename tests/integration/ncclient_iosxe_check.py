"""Reads the IOS XE responder's fixtures with ncclient, a client we did not write: a get with
the bgp-state-data subtree filter and a get-config of the running datastore, plus a lock and an
edit-config of command-line text. Prints what it saw as one JSON line. Arguments: port user
password host-key-base64. Exit status 0 only when every step worked."""
import json
import sys

from ncclient import manager

BGP_FILTER = """<bgp-state-data xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper">
  <neighbors><neighbor><neighbor-id/><session-state/></neighbor></neighbors>
</bgp-state-data>"""

CLI_CONFIG = """<config><cli-config-data-block xmlns="http://cisco.com/yang/cisco-ia">hostname nc
</cli-config-data-block></config>"""


def main():
    port, user, password, host_key = sys.argv[1:5]
    with manager.connect(host="127.0.0.1", port=int(port), username=user, password=password,
                         hostkey_verify=True, hostkey_b64=host_key, allow_agent=False,
                         look_for_keys=False, ssh_config=None, timeout=30,
                         device_params={"name": "iosxe"}) as m:
        bgp = m.get(filter=("subtree", BGP_FILTER))
        running = m.get_config(source="running")
        m.lock(target="candidate")
        m.edit_config(target="candidate", config=CLI_CONFIG)
        m.commit()
        m.unlock(target="candidate")
        caps = list(m.server_capabilities)
        print(json.dumps({"bgp": bgp.data_xml, "running": running.data_xml, "caps": caps}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
