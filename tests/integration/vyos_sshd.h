#pragma once

// A fake VyOS router behind OpenSSH's sshd, for the VyOS integration tests (header-only).
// sshd forces every session through a wrapper that leads the router paths (script template,
// config.boot, release file, the set-command reader) into the router's directory; the shell
// itself is a real bash running the fake router shell's script template (fake_vyos.h).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/fakevyos/fake_vyos.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::vyostest {

struct SshdRouter {
  std::string root;        // the router's directory (RouterShell layout)
  std::string keyFile;     // the client's private key (PEM)
  std::string knownHosts;  // the router's host key, for 127.0.0.1 on its port
  std::string user;        // the login: this process's user
  std::unique_ptr<testutil::SshdPeer> peer;

  // Prepares dir/router and starts sshd on loopback (port 0: the kernel's choice). Empty on
  // success, else what went wrong.
  std::string Start(const testutil::TempDir& dir, int port = 0) {
    using namespace testutil;
    if (access(kSshd, X_OK) != 0) return std::string(kSshd) + " is not installed";
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0 && mkdir("/run/sshd", 0755) != 0) {
      return "cannot make /run/sshd";
    }
    root = dir.path() + "/router";
    if (!fakevyos::RouterShell::Prepare(root)) return "cannot prepare the router shell";
    const std::string wrapper = dir.write("wrapper.sh", R"(#!/bin/bash
R=)" + root + R"SH(
export HOME=$R/home NB_ROOT=$R PATH=$R/bin:/usr/bin:/bin SHELL=/bin/bash
cd "$HOME" || exit 1
map() { sed -e "s#/opt/vyatta/etc/functions/script-template#$R/template.sh#g" \
            -e "s#/config/config.boot#$R/config.boot#g" -e "s#/etc/vyos/release#$R/release#g"; }
case "$SSH_ORIGINAL_COMMAND" in
  # A configure session detached from the connection: its script, on standard input, mapped.
  *'setsid /bin/sh -c '*)
    exec /bin/bash -c "$SSH_ORIGINAL_COMMAND" < <(map 2>/dev/null) ;;
  # The configure-session shell under the router's own bound (recorded on the router first,
  # or not): the same command, its script on standard input mapped.
  *'exec timeout -k '*' "$SHELL" -s')
    exec /bin/bash -c "$SSH_ORIGINAL_COMMAND" < <(map 2>/dev/null) ;;
  *vyos.configtree*) exec cat "$R/commands.txt" ;;
esac
exec /bin/bash -c "$(printf '%s' "$SSH_ORIGINAL_COMMAND" | map)"
)SH");
    if (chmod(wrapper.c_str(), 0755) != 0) return "chmod wrapper";
    const std::string hostKey = dir.file("host_key");
    keyFile = dir.file("client_key");
    if (RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", hostKey}).exit_code != 0 ||
        RunCommand({kKeygen, "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", keyFile})
                .exit_code != 0) {
      return "ssh-keygen failed";
    }
    std::error_code ec;
    std::filesystem::copy_file(keyFile + ".pub", dir.file("authorized_keys"), ec);
    if (ec) return "copy authorized_keys: " + ec.message();
    const std::string config = "HostKey " + hostKey + "\nAuthorizedKeysFile " +
                               dir.file("authorized_keys") + "\nForceCommand " + wrapper +
                               "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                               "PermitRootLogin prohibit-password\nPidFile none\n";
    peer = std::make_unique<SshdPeer>(dir.write("sshd_config", config), dir.file("sshd.log"),
                                      nullptr, port);
    if (peer->port() == 0) return "sshd peer could not listen";
    auto scan =
        RunCommand({kKeyscan, "-p", std::to_string(peer->port()), "-t", "ed25519", "127.0.0.1"},
                   testutil::Stderr::Inherit);
    if (scan.output.empty()) return "ssh-keyscan found no key";
    knownHosts = dir.write("known_hosts", scan.output);
    passwd* pw = getpwuid(geteuid());
    user = pw->pw_name;
    return "";
  }
};

}  // namespace nimbrook::vyostest
