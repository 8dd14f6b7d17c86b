#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and checks it the way systemd will read it: the
# unit verifies and runs the installed binary with the fixed configuration path, the sysusers
# entry makes the service user, the tmpfiles entry gives it the configuration and state
# directories.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

unit=$prefix/lib/systemd/system/nimbrook-agent.service
for f in "$prefix/bin/nimbrook-agent" "$unit" "$prefix/lib/sysusers.d/nimbrook-agent.conf" \
  "$prefix/lib/tmpfiles.d/nimbrook-agent.conf" "$prefix/share/doc/nimbrook-agent/README.md"; do
  [ -e "$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/nimbrook-agent" ] || fail "binary not executable"

grep -qx "ExecStart=$prefix/bin/nimbrook-agent -config /etc/nimbrook-agent/config.yaml" "$unit" ||
  fail "ExecStart does not name the installed binary: $(grep ExecStart= "$unit")"
grep -qx "RestartPreventExitStatus=78" "$unit" || fail "configuration errors would loop"
grep -qx "Documentation=file:$prefix/share/doc/nimbrook-agent/README.md" "$unit" ||
  fail "Documentation= does not name the installed README"

# systemd's own reading of the unit (no running manager needed).
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"

# The service user and its configuration directory, made inside a scratch root.
root=$work/root
mkdir -p "$root/etc"
systemd-sysusers --root="$root" "$prefix/lib/sysusers.d/nimbrook-agent.conf"
grep -q '^nimbrook-agent:x:[0-9]*:[0-9]*:Nimbrook Agent:/var/lib/nimbrook-agent:' "$root/etc/passwd" ||
  fail "sysusers made no service user: $(cat "$root/etc/passwd" 2>/dev/null)"
grep -q '^nimbrook-agent:' "$root/etc/group" || fail "sysusers made no group"
systemd-tmpfiles --create --root="$root" "$prefix/lib/tmpfiles.d/nimbrook-agent.conf"
uid=$(awk -F: '$1 == "nimbrook-agent" {print $3}' "$root/etc/passwd")
for d in /etc/nimbrook-agent /var/lib/nimbrook-agent; do
  [ "$(stat -c '%u %a' "$root$d")" = "$uid 700" ] ||
    fail "$d: $(stat -c '%u %a' "$root$d" 2>&1), want $uid 700"
done

# The help names the README as its documentation.
"$prefix/bin/nimbrook-agent" -h 2>&1 | grep -q '^Documentation: .*/share/doc/nimbrook-agent/README.md$' ||
  fail "help does not name the README"
echo "install_test: ok"
