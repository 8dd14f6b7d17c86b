"""Drives the fake router's IOS-like CLI with Debian's netmiko (cisco_ios), a client we did not
write, and prints what it saw as JSON.

usage: netmiko_check.py PORT USER PASSWORD KNOWN_HOSTS
"""
import json
import sys

from netmiko import ConnectHandler


def main():
    port, user, password, known_hosts = sys.argv[1:5]
    conn = ConnectHandler(
        device_type="cisco_ios",
        host="127.0.0.1",
        port=int(port),
        username=user,
        password=password,
        ssh_strict=True,
        system_host_keys=False,
        alt_host_keys=True,
        alt_key_file=known_hosts,
        allow_agent=False,
        use_keys=False,
        timeout=20,
    )
    out = {"prompt": conn.find_prompt()}
    out["version"] = conn.send_command("show version")
    out["config"] = conn.send_config_set(
        ["router bgp 65000", "neighbor 10.0.0.2 remote-as 65001"])
    # A line the router refuses and one it takes with a warning: netmiko shows both answers
    # where the line was typed.
    out["answers"] = conn.send_config_set(
        ["router bgp 65000", "neighbor 10.0.0.2 route-map RM-IN in",
         "neighbor 10.0.0.2 description edge"])
    # Sub-modes whose prompts hold no "config": netmiko stays in configuration mode through
    # them, as it does on a router.
    out["submodes"] = conn.send_config_set(
        ["ip dhcp pool NB58", "network 10.58.0.0 255.255.255.0", "call-home",
         "profile P1", "active"])
    out["save"] = conn.save_config()
    out["running"] = conn.send_command("show running-config")
    conn.disconnect()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
