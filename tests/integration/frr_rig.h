#pragma once

// The FRR rig of the integration tests: two FRR routers in namespaces (frr_rig.sh) and
// OpenSSH's sshd in front of r1. The sshd children enter r1's network namespace (its
// interfaces) and its mount namespace, where /etc/frr and /var/run/frr are r1's, and a private
// one on top where root's home is a scratch directory. Needs root.

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/drivers/frr/driver.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::frrrig {

inline std::string rootWithHome(const std::string& home) {
  std::ifstream in("/etc/passwd");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("root:")) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, ':');) f.push_back(x);
      if (f.size() >= 7) {
        f[5] = home;
        line.clear();
        for (size_t i = 0; i < f.size(); ++i) line += (i ? ":" : "") + f[i];
      }
    }
    out += line + "\n";
  }
  return out;
}

class Rig {
 public:
  Rig() = default;

  // Empty when the rig can run here; otherwise why not (the test skips).
  static std::string Missing() {
    if (geteuid() != 0) return "needs root for namespaces";
    for (const char* p :
         {"/usr/lib/frr/zebra", "/usr/lib/frr/bgpd", "/usr/lib/frr/staticd", "/usr/bin/vtysh",
          "/usr/bin/sudo", "/usr/bin/unshare", "/usr/bin/nsenter", testutil::kSshd}) {
      if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    return "";
  }

  // Starts both routers and sshd; an error text on failure.
  std::string Start() {
    // The daemons daemonise; as their subreaper this process reaps them when they end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (access("/run/sshd", F_OK) != 0) mkdir("/run/sshd", 0755);
    rig_ = dir_.file("rig");
    mkdir(rig_.c_str(), 0755);
    auto started = testutil::RunCommand({"/bin/bash", NB_FRR_RIG, "start", rig_});
    started_ = true;
    if (started.exit_code != 0) return "rig start: " + started.output;
    bgpdPid_ = dir_.read("rig/r1/run/bgpd.pid");
    std::erase(bgpdPid_, '\n');
    home_ = dir_.file("home");
    mkdir(home_.c_str(), 0700);
    const std::string hostKey = dir_.file("host_key");
    keyFile_ = dir_.file("client_key");
    for (const auto& k : {hostKey, keyFile_}) {
      if (testutil::RunCommand({testutil::kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", k})
              .exit_code != 0) {
        return "ssh-keygen failed";
      }
    }
    std::filesystem::copy_file(keyFile_ + ".pub", dir_.file("authorized_keys"));
    const std::string passwd = dir_.write("passwd", rootWithHome(home_));
    const std::string config = "HostKey " + hostKey + "\nAuthorizedKeysFile " +
                               dir_.file("authorized_keys") +
                               "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPermitRootLogin "
                               "prohibit-password\nPidFile none\nLogLevel VERBOSE\n";
    std::string nsPid = dir_.read("rig/r1/ns.pid");
    std::erase(nsPid, '\n');
    const std::string ns = "/proc/" + nsPid + "/ns/mnt";
    // The router's own interfaces, as `ip` shows them to a login on it.
    const std::string netns = "/proc/" + nsPid + "/ns/net";
    // sudo looks in /usr/local/sbin first (its secure_path): the wrapper goes there.
    const std::string sbin = dir_.file("sbin");
    mkdir(sbin.c_str(), 0755);
    const std::string wrapper =
        dir_.write("sbin/vtysh", fmt::format(R"SH(#!/bin/sh
# The rig's vtysh: a load starts as late as {0} says ("SECONDS [LOADS TO LET PASS FIRST]"),
# once, with {2} there while it waits; a save fails once when {1} is there.
case " $* " in
*" -f "*) if [ -s '{0}' ]; then
    read -r d a <'{0}'
    if [ "${{a:-0}}" -gt 0 ]; then
      echo "$d $((a - 1))" >'{0}'
    else
      rm -f '{0}'
      : >'{2}'
      sleep "$d"
      rm -f '{2}'
    fi
  fi ;;
*" write memory "*) if [ -e '{1}' ]; then
    rm -f '{1}'
    echo "% Can't open configuration file /etc/frr/frr.conf.XXXXXX."
    exit 1
  fi ;;
esac
exec /usr/bin/vtysh "$@"
)SH",
                                             lateFile(), failSaveFile(), lateWaitingFile()));
    chmod(wrapper.c_str(), 0755);
    peer_ = std::make_unique<testutil::SshdPeer>(
        dir_.write("sshd_config", config), dir_.file("sshd.log"), [ns, netns, passwd, sbin] {
          int net = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
          int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
          return net >= 0 && setns(net, CLONE_NEWNET) == 0 && fd >= 0 &&
                 setns(fd, CLONE_NEWNS) == 0 && unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
                 mount(sbin.c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) == 0;
        });
    if (peer_->port() == 0) return "sshd listener failed";
    auto scan = testutil::RunCommand(
        {testutil::kKeyscan, "-p", std::to_string(peer_->port()), "-t", "ed25519", "127.0.0.1"},
        testutil::Stderr::Inherit);
    knownHosts_ = dir_.write("known_hosts", scan.output);
    return "";
  }

  ~Rig() {
    peer_.reset();
    // By-hand runs keep r1's daemon logs (a crash leaves its backtrace there): NB_FRR_RIG_KEEP
    // names a directory.
    if (const char* keep = getenv("NB_FRR_RIG_KEEP"); keep != nullptr && started_) {
      std::error_code ec;
      std::filesystem::copy(
          rig_ + "/r1", std::string(keep) + "/r1-" + std::to_string(getpid()),
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_symlinks,
          ec);
    }
    if (started_) testutil::RunCommand({"/bin/bash", NB_FRR_RIG, "stop", rig_});
    // Reap the daemons that were re-parented to this process.
    for (int i = 0; i < 100; ++i) {
      pid_t p = waitpid(-1, nullptr, WNOHANG);
      if (p < 0) break;
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The next load through sudo, after `after` loads, starts this late on the router.
  void SetLateLoad(int seconds, int after = 0) {
    dir_.write("late-load", fmt::format("{} {}", seconds, after));
  }
  // Whether a load made late is waiting to start on the router.
  bool LateLoadWaiting() const { return access(lateWaitingFile().c_str(), F_OK) == 0; }
  // The next "write memory" through sudo fails, as on a router whose /etc/frr is not writable.
  void FailNextSave() { dir_.write("fail-save", ""); }
  // r1's vtysh with these arguments, as root on the router (not through sshd): the output and
  // the exit status.
  testutil::CommandResult Vtysh(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/bin/bash", NB_FRR_RIG, "vtysh", rig_});
    return testutil::RunCommand(args);
  }
  // A command as root inside r1's namespaces.
  testutil::CommandResult Exec(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/bin/bash", NB_FRR_RIG, "exec", rig_});
    return testutil::RunCommand(args);
  }
  // Loads text into r1 with vtysh -f and saves it: the router as its operator left it.
  std::string Provision(const std::string& text) const {
    const std::string file = dir_.write("provision.conf", text);
    auto load = Vtysh({"-f", file});
    if (load.exit_code != 0) return "provision: " + load.output;
    auto save = Vtysh({"-c", "write memory"});
    return save.exit_code == 0 ? "" : "provision save: " + save.output;
  }
  // Whether anything of a load of one of the agent's load files still runs on the router: sudo,
  // timeout, the wrapper, vtysh.
  bool LoadRunning() const {
    const std::string file = home_ + "/.nimbrook/nimbrook-frr-config-";
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = testutil::ReadAll(e.path().string() + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(file) != std::string::npos && cmd.find("vtysh -f ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Every SSH connection to r1 is cut at once (Sshd's CutConnections).
  void CutConnections() {
    if (peer_) peer_->CutConnections();
  }

  void StopBgpd() { testutil::RunCommand({"/bin/bash", NB_FRR_RIG, "stop-bgpd", rig_}); }
  // r1 asks r2 for its routes again and again, so that UPDATEs arrive while configuration loads.
  bool StartRouteRefreshes() {
    return testutil::RunCommand({"/bin/bash", NB_FRR_RIG, "refresh-start", rig_}).exit_code == 0;
  }
  void StopRouteRefreshes() {
    testutil::RunCommand({"/bin/bash", NB_FRR_RIG, "refresh-stop", rig_});
  }

  // Whether r1's bgpd, as started by the rig, still runs (a crashed one may linger as a zombie
  // of this process until reaped).
  bool BgpdAlive() const {
    if (bgpdPid_.empty()) return false;
    const std::string stat = testutil::ReadAll("/proc/" + bgpdPid_ + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.find("(bgpd)") != std::string::npos && paren + 2 < stat.size() &&
           stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
  }

  int port() const { return peer_ ? peer_->port() : 0; }
  const std::string& keyFile() const { return keyFile_; }
  const std::string& knownHosts() const { return knownHosts_; }
  const std::string& home() const { return home_; }
  const testutil::TempDir& dir() const { return dir_; }
  // r1's saved configuration.
  std::string savedConfig() const { return dir_.read("rig/r1/etc/frr.conf"); }
  std::string logs() const {
    return dir_.read("sshd.log") + "\n" + dir_.read("rig/r1/daemons.log") + "\n" +
           dir_.read("rig/r1/log/bgpd.log");
  }

 private:
  std::string lateFile() const { return dir_.file("late-load"); }
  std::string failSaveFile() const { return dir_.file("fail-save"); }
  std::string lateWaitingFile() const { return dir_.file("late-waiting"); }

  testutil::TempDir dir_;
  std::string rig_, home_, keyFile_, knownHosts_;
  bool started_ = false;
  std::string bgpdPid_;  // r1's bgpd as the rig started it
  std::unique_ptr<testutil::SshdPeer> peer_;
};

// Until r1's session with r2 is Established and has received a prefix.
inline bool AwaitEstablished(frr::Driver& d) {
  return testutil::Eventually(
      [&] {
        auto st = d.CollectState(base::Context::Background(), {});
        if (!st || !st->BGPNeighbors) return false;
        for (const auto& n : *st->BGPNeighbors) {
          if (n.PeerIP == "198.51.100.2" && n.State == "Established" && n.ReceivedPrefixes > 0) {
            return true;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(60));
}

// Lines of a running configuration without the header vtysh prints, sorted: FRR lists objects
// in an order of its own, and a reload may change it.
inline std::multiset<std::string> ConfigLines(const std::string& cfg) {
  std::multiset<std::string> out;
  std::stringstream ss(cfg);
  bool body = false;
  for (std::string line; std::getline(ss, line);) {
    if (line.starts_with("!")) body = true;
    if (body && line != "!") out.insert(line);
  }
  return out;
}

}  // namespace nimbrook::frrrig
