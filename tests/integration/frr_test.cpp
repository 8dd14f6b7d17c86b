// The FRR driver against real FRR 8.4: r1 (zebra, bgpd, staticd) reached over OpenSSH's sshd
// with `sudo vtysh`, and r2 (a second bgpd) as its BGP peer (frr_rig.h). Needs root (as in
// CI); skipped otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/sshcmd/work.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/files.h"
#include "tests/integration/frr_rig.h"

namespace nimbrook {
namespace {

using base::Context;
using namespace std::chrono_literals;

constexpr char kPeer[] = "198.51.100.2";

// Waits at most 200 ms: the daemon check's waits cost little time here, and a load of the
// agent still running on the router is looked at again and again until it ends.
class NoWaitClock : public base::Clock {
 public:
  base::WallTime Now() const override { return std::chrono::system_clock::now(); }
  base::MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, base::Duration d) override {
    std::this_thread::sleep_for(std::min<base::Duration>(d, 200ms));
    return !ctx.Done();
  }
};

class FRRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = frrrig::Rig::Missing(); !why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<frrrig::Rig>();
    auto err = rig_->Start();
    ASSERT_EQ(err, "") << rig_->logs();
  }

  // loadLimit: the router-side bound of each load, when not the driver's own.
  std::unique_ptr<frr::Driver> connect(std::optional<base::Duration> loadLimit = std::nullopt) {
    frr::Driver::Options o;
    o.clock = &noWait_;
    o.ssh.Gate = gate_.get();
    o.tag = nextTag();
    if (loadLimit) o.loadLimit = *loadLimit;
    auto d = std::make_unique<frr::Driver>(o);
    auto s = d->Connect(
        Context::Background(),
        {.RouterID = "r1", .Host = "127.0.0.1", .Port = rig_->port(), .Platform = "frr"},
        {.Username = "root", .SSHKeyFile = rig_->keyFile(), .SSHKnownHosts = rig_->knownHosts()});
    EXPECT_TRUE(s) << s.error().message() << "\n" << rig_->logs();
    return s ? std::move(d) : nullptr;
  }

  std::string running(frr::Driver& d) {
    auto r = d.GetRunningConfig(Context::Background(), {});
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or("");
  }

  void awaitEstablished(frr::Driver& d) {
    ASSERT_TRUE(frrrig::AwaitEstablished(d)) << rig_->logs();
  }

  client::Artifact artifact(std::string text) {
    return {.ID = "a1", .Platform = "frr", .ConfigText = std::move(text)};
  }

  std::unique_ptr<frrrig::Rig> rig_;
  std::unique_ptr<drivers::DialGate> gate_ = drivers::NewDialGate();
  // Each driver a job of its own, as the worker makes them: nothing is shared between them but
  // the router.
  std::string nextTag() { return lastTag_ = fmt::format("j{}", ++jobs_); }
  // A file of the last job in the router's private directory.
  std::string jobFile(const std::string& prefix, const std::string& suffix) const {
    return rig_->home() + "/.nimbrook/" + prefix + lastTag_ + suffix;
  }
  int jobs_ = 0;
  std::string lastTag_;
  NoWaitClock noWait_;
};

const char kNewPolicy[] =
    "ip prefix-list PL-NEW seq 5 permit 10.99.0.0/16\n"
    "route-map RM-NEW permit 10\n"
    " match ip address prefix-list PL-NEW\n"
    "exit\n"
    "router bgp 65001\n"
    " address-family ipv4 unicast\n"
    "  neighbor 198.51.100.2 route-map RM-NEW out\n"
    " exit-address-family\n"
    "exit\n";

TEST_F(FRRTest, StateQueriesAndReset) {
  auto d = connect();
  ASSERT_NE(d, nullptr);
  awaitEstablished(*d);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->RouterFacts->at("version").starts_with("FRRouting 8.4"))
      << st->RouterFacts->at("version");
  EXPECT_FALSE(st->DomainErrors);
  bool eth1 = false;
  for (const auto& i : *st->Interfaces) eth1 = eth1 || (i.Name == "eth1" && !i.IPv4.empty());
  EXPECT_TRUE(eth1);
  EXPECT_EQ(st->ObservedConfig.size(), 16u);
  EXPECT_EQ(st->ObservedConfig.at("policies"), drivers::Json({"RM-OLD", "LOCAL-MAP"}));

  auto rx = d->GetReceivedPrefixes(Context::Background(), kPeer);
  ASSERT_TRUE(rx) << rx.error().message();
  EXPECT_EQ(*rx, std::vector<std::string>{"203.0.113.0/24"});
  auto tx = d->GetAdvertisedPrefixes(Context::Background(), kPeer);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(*tx, std::vector<std::string>{"10.99.0.0/16"});
  // FRR answers an unknown neighbour with a warning and exit 0: the peer is not present.
  for (const char* peer : {"198.51.100.77", "2001:db8::2"}) {
    auto none = d->GetReceivedPrefixes(Context::Background(), peer);
    ASSERT_FALSE(none) << peer;
    EXPECT_NE(none.error().message().find("peer not present"), std::string::npos)
        << none.error().message();
    EXPECT_FALSE(d->GetAdvertisedPrefixes(Context::Background(), peer)) << peer;
  }

  auto detail = d->GetNeighborDetail(Context::Background(), kPeer);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->State, "Established");
  EXPECT_EQ(detail->PeerASN, "65002");
  auto unknown = d->GetNeighborDetail(Context::Background(), "198.51.100.77");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().payload<drivers::DriverError>()->Category, "unsupported");

  auto reset = d->ResetSession(Context::Background(), kPeer, "soft");
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(reset->Logs, std::vector<std::string>{"FRR `clear bgp 198.51.100.2 soft` issued"});
  EXPECT_TRUE(reset->Warnings.empty()) << reset->Warnings[0];
  // FRR refuses a reset of a neighbour it does not have, and vtysh exits 0: a failed reset
  // that says the peer is not present, FRR's words after it.
  auto stranger = d->ResetSession(Context::Background(), "198.51.100.77", "hard");
  ASSERT_FALSE(stranger);
  EXPECT_NE(stranger.error().message().find("peer not present"), std::string::npos)
      << stranger.error().message();
  EXPECT_NE(stranger.error().message().find("198.51.100.77"), std::string::npos);

  auto h = d->HealthCheck(Context::Background());
  EXPECT_TRUE(h->Healthy);
  auto pulled = d->PullConfig(Context::Background());
  ASSERT_TRUE(pulled);
  ASSERT_FALSE(pulled->Neighbors->empty());
  EXPECT_EQ((*pulled->Neighbors)[0].PeerIP, kPeer);
  EXPECT_TRUE(d->Disconnect(Context::Background()));
}

// A vtysh command reaches vtysh as one word, whatever it holds.
TEST_F(FRRTest, VtyshCommandArrivesUnchanged) {
  sshcmd::Options o;
  o.Gate = gate_.get();
  auto conn = sshcmd::dialKey(Context::Background(), "127.0.0.1", rig_->port(), "root",
                              rig_->dir().read("client_key"), rig_->knownHosts(), o);
  ASSERT_TRUE(conn) << conn.error().message();
  frr::sshTransport t(std::move(*conn));
  const std::string odd = "show it's $(id); `id` \"x\" \\ *";
  auto out = t.vtysh(Context::Background(), odd);
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.Text.find("% Unknown command: " + odd), std::string::npos) << out.Text;
  auto version = t.vtysh(Context::Background(), "show version");
  EXPECT_TRUE(version.Text.starts_with("FRRouting 8.4")) << version.Text;
}

TEST_F(FRRTest, DeployValidateCommit) {
  auto d = connect();
  ASSERT_NE(d, nullptr);
  awaitEstablished(*d);
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewPolicy), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "success") << testing::PrintToString(r->Errors)
                                  << testing::PrintToString(r->Logs);
  EXPECT_TRUE(r->NeedsConfirm);
  // The load's file and its record went with its end; the backup stays until the job's end.
  for (const auto& e : std::filesystem::directory_iterator(rig_->home() + "/.nimbrook")) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "nimbrook-frr-backup-" + lastTag_ + ".conf") << name;
  }
  const std::string backup = jobFile("nimbrook-frr-backup-", ".conf");
  struct stat st {};
  ASSERT_EQ(stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto v = d->ValidatePostDeploy(Context::Background(), artifact(kNewPolicy));
  EXPECT_EQ(v->Status, "success") << testing::PrintToString(v->Errors);
  auto c = d->Commit(Context::Background());
  EXPECT_EQ(c->Status, "success") << testing::PrintToString(c->Errors);
  const std::string saved = rig_->savedConfig();
  EXPECT_NE(saved.find("route-map RM-NEW permit 10"), std::string::npos) << saved;
  EXPECT_NE(saved.find("neighbor 198.51.100.2 route-map RM-NEW out"), std::string::npos);
  EXPECT_EQ(saved.find("route-map RM-OLD"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("PL-OLD"), std::string::npos);
  EXPECT_NE(saved.find("route-map LOCAL-MAP permit 10"), std::string::npos);
  EXPECT_NE(saved.find("ip prefix-list LOCAL-KEEP"), std::string::npos);
  EXPECT_TRUE(d->Disconnect(Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(backup)) << "a job's files go when it ends";
}

// What writes cut short and jobs stopped halfway left in the private directory goes before the
// next backup, through the router's own shell and sudo; names of the operator's, even like ones,
// and a link stay.
TEST_F(FRRTest, WhatCutWritesLeftGoesBeforeTheNextBackup) {
  const std::string dir = rig_->home() + "/.nimbrook";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    bool gone;
  } cases[] = {
      {"nimbrook-frr-config-c1-1.tmp.tmp", true},  // a load file's write, cut
      {"nimbrook-frr-config-c1-2.tmp", true},      // its job stopped before its load started
      {"nimbrook-frr-work-c1-3.tmp", true},        // a record's write, cut
      {"nimbrook-frr-backup-c1.conf.keep.tmp", true},
      {"nimbrook-frr-backup-c1.conf.tmp", true},  // the backup's own, as before
      {"nimbrook-frr-config-c1-1.tmp.tmp.old", false},
      {"nimbrook-frr-config-a b-1.tmp.tmp", false},
      {"nimbrook-frr-config-x.y.tmp", false},
      {"operator.tmp", false},
  };
  for (const auto& c : cases) std::ofstream(dir + "/" + c.name) << "route-map RM-CUT permit";
  std::ofstream(rig_->home() + "/operator-file") << "the operator's";
  std::filesystem::create_symlink(rig_->home() + "/operator-file",
                                  dir + "/nimbrook-frr-config-l1-1.tmp.tmp");
  auto d = connect();
  ASSERT_NE(d, nullptr);
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewPolicy), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "success") << testing::PrintToString(r->Errors);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir + "/" + c.name), !c.gone) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/nimbrook-frr-config-l1-1.tmp.tmp"));
  EXPECT_TRUE(std::filesystem::exists(rig_->home() + "/operator-file"));
  EXPECT_TRUE(d->Disconnect(Context::Background()));
}

// As an operator might write it: set before match, the lists after the route maps that use
// them, no sequence numbers, communities in no order, a prefix with host bits, continue.
const char kGuarded[] =
    "route-map RM-NEW permit 10\n"
    " set local-preference 200\n"
    " set community 65001:9 65001:8 additive\n"
    " match ip address prefix-list PL-NEW\n"
    " continue 20\n"
    "exit\n"
    "route-map RM-NEW permit 20\n"
    " match community CL-NEW\n"
    " match as-path AS-NEW\n"
    "exit\n"
    "bgp community-list standard CL-NEW permit 65001:9 65001:8\n"
    "bgp large-community-list standard CL-BIGNEW permit 65001:3:2 65001:1:2\n"
    "bgp as-path access-list AS-NEW permit ^65002_\n"
    "bgp as-path access-list AS-NEW permit ^65003_\n"
    "ip prefix-list PL-NEW permit 10.99.1.0/16 le 24\n"
    "ip prefix-list PL-NEW deny any\n"
    "ipv6 prefix-list PL-NEW6 permit 2001:DB8::/32 le 48\n"
    "router bgp 65001\n"
    " address-family ipv4 unicast\n"
    "  neighbor 198.51.100.2 route-map RM-NEW out\n"
    " exit-address-family\n"
    "exit\n";

// The guard before a cancel-rollback, against kGuarded deployed and then changed by hand: the
// revert's purge removes every managed object the router holds, so any managed object added,
// removed or changed since is drift, and nothing else is.
TEST_F(FRRTest, CancelRollbackGuardSeesWhatARevertWouldRemove) {
  struct Case {
    const char* name;
    std::vector<std::string> byHand;  // configuration lines, typed after kGuarded's deploy
    bool diff;
    std::string summary;
  } cases[] = {
      {"as deployed", {}, false, "no drift: 7 managed objects compared with the cancelled deploy"},
      {"objects gone, the marker in a description",
       {"router bgp 65001", "neighbor 198.51.100.2 description ! Nimbrook managed", "exit",
        "no ip prefix-list PL-NEW", "no route-map RM-NEW permit 10"},
       true,
       "missing on the router: route-map RM-NEW permit 10, ip prefix-list PL-NEW"},
      {"managed objects added",
       {"ip prefix-list PL-IN permit 203.0.113.0/24", "route-map RM-IN permit 10",
        "set local-preference 300", "exit"},
       true,
       "on the router, not in the cancelled deploy: ip prefix-list PL-IN, route-map RM-IN permit "
       "10"},
      {"entries changed",
       {"ip prefix-list PL-NEW permit 0.0.0.0/0 le 32", "route-map RM-NEW permit 20",
        "set local-preference 50", "exit"},
       true,
       "changed on the router: route-map RM-NEW permit 20, ip prefix-list PL-NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = connect();
    ASSERT_NE(d, nullptr);
    auto a = d->ApplyConfig(Context::Background(), artifact(kGuarded), {});
    ASSERT_EQ(a->Status, "success") << testing::PrintToString(a->Errors);
    ASSERT_EQ(d->Commit(Context::Background())->Status, "success");
    if (!c.byHand.empty()) {
      std::vector<std::string> args = {"-c", "configure terminal"};
      for (const auto& l : c.byHand) args.insert(args.end(), {"-c", l});
      auto typed = rig_->Vtysh(args);
      ASSERT_EQ(typed.exit_code, 0) << typed.output;
    }
    auto guard = d->DiffAgainstArtifact(Context::Background(), artifact(kGuarded), {});
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(guard->HasDiff, c.diff) << guard->Summary << "\n" << running(*d);
    EXPECT_EQ(guard->Summary, c.summary);
  }
  auto d = connect();
  ASSERT_NE(d, nullptr);
  EXPECT_NE(running(*d).find("description ! Nimbrook managed"), std::string::npos)
      << "the marker was typed where an operator can type it";
}

// A peer group's members that take their AS from it are neighbours of their own in discovery
// and in the observed configuration; an unnumbered neighbour carries no address and is in
// neither.
TEST_F(FRRTest, DiscoveryListsPeerGroupMembers) {
  auto typed = rig_->Vtysh({"-c", "configure terminal",
                            "-c", "router bgp 65001",
                            "-c", "neighbor TRANSIT peer-group",
                            "-c", "neighbor TRANSIT remote-as 65010",
                            "-c", "neighbor EXT peer-group",
                            "-c", "neighbor EXT remote-as external",
                            "-c", "neighbor 198.51.100.20 peer-group TRANSIT",
                            "-c", "neighbor 198.51.100.21 peer-group TRANSIT",
                            "-c", "neighbor 198.51.100.30 peer-group EXT",
                            "-c", "neighbor eth1 interface peer-group EXT"});
  ASSERT_EQ(typed.exit_code, 0) << typed.output;
  auto d = connect();
  ASSERT_NE(d, nullptr);
  auto pulled = d->PullConfig(Context::Background());
  ASSERT_TRUE(pulled) << pulled.error().message();
  std::map<std::string, drivers::DiscoveredNeighbor> byIP;
  for (const auto& n : *pulled->Neighbors) byIP[n.PeerIP] = n;
  EXPECT_EQ(byIP.size(), 4u) << running(*d);
  EXPECT_FALSE(byIP.contains("eth1"));
  ASSERT_TRUE(byIP.contains("198.51.100.20"));
  EXPECT_EQ(byIP["198.51.100.20"].Group, "TRANSIT");
  EXPECT_EQ(byIP["198.51.100.20"].PeerASN, 65010);
  EXPECT_EQ(byIP["198.51.100.21"].PeerASN, 65010);
  EXPECT_EQ(byIP["198.51.100.30"].Group, "EXT");
  EXPECT_EQ(byIP["198.51.100.30"].PeerASN, 0);  // remote-as external is no number
  EXPECT_EQ(byIP[kPeer].PeerASN, 65002);
  for (const auto& g : *pulled->PeerGroups) {
    if (g.Name == "TRANSIT") {
      EXPECT_EQ(g.NeighborCount, 2);
    } else if (g.Name == "EXT") {
      EXPECT_EQ(g.NeighborCount, 1);
    }
  }
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ObservedConfig.at("bgp_neighbors_configured"),
            drivers::Json({"198.51.100.2", "198.51.100.20", "198.51.100.21", "198.51.100.30"}));
}

TEST_F(FRRTest, RejectedArtifactLeavesThePreApplyConfiguration) {
  auto d = connect();
  ASSERT_NE(d, nullptr);
  const std::string before = running(*d);
  auto r = d->ApplyConfig(Context::Background(),
                          artifact(std::string(kNewPolicy) + "this is not a command\n"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "failed");
  ASSERT_FALSE(r->Errors.empty());
  EXPECT_TRUE(r->Errors[0].starts_with("vtysh apply failed: ")) << r->Errors[0];
  EXPECT_EQ(r->Logs.back(), "restored pre-apply config") << testing::PrintToString(r->Logs);
  EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
}

// vtysh -f exits 0 when a daemon refuses a transaction of the file or a single command: the
// output says so. Every form FRR 8.4 prints for a line that did not take fails the apply,
// whatever the exit status, and the restore puts the pre-apply configuration back; a notice of
// a line that took is a warning.
TEST_F(FRRTest, EveryRefusalFailsTheApplyWhateverTheExitStatus) {
  struct Case {
    const char* name;
    std::string text;
    std::string says;  // in the apply's error; empty: the apply succeeds
  } cases[] = {
      {"a transaction refused, a valid line of it dropped (exit 0)",
       "ip route 10.202.0.0/16 blackhole nexthop-vrf CUST\nip route 10.203.0.0/16 blackhole\n",
       "vtysh -f exited 0 but FRR refused part of the load:\n% Configuration failed."},
      {"a route map whose call and goto bgpd refuses (exit 0)",
       "route-map RM-Z permit 10\n call RM-NOTTHERE\n on-match goto 5\nexit\n",
       "% Configuration failed."},
      {"a prefix range refused (exit 0)", "ip prefix-list PL-B seq 5 permit 10.0.0.0/8 ge 4\n",
       "% Configuration failed."},
      {"one command refused by bgpd (exit 0)",
       "route-map RM-Z permit 10\n set local-preference abc\nexit\n",
       "% [BGP] Argument form is unsupported or malformed."},
      {"an unknown command (exit 2)", "this is not a command\n", "Process exited with status 2"},
      {"a daemon refuses a command (exit 13)",
       "bgp community-list standard CL-A seq 5 permit 65001:x\n", "Process exited with status 13"},
      {"a notice",
       "router bgp 65001\n address-family ipv4 unicast\n  aggregate-address "
       "10.0.0.0/8\n  aggregate-address 10.0.0.0/8\n exit-address-family\nexit\n",
       ""},
  };
  auto d = connect();
  ASSERT_NE(d, nullptr);
  const std::string before = running(*d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d->ApplyConfig(Context::Background(), artifact(std::string(kNewPolicy) + c.text), {});
    ASSERT_TRUE(r);
    if (c.says.empty()) {
      EXPECT_EQ(r->Status, "success") << testing::PrintToString(r->Errors);
      EXPECT_EQ(r->Warnings, std::vector<std::string>{
                                 "vtysh -f notices: There is already same aggregate network."});
      auto rb = d->Rollback(Context::Background());
      EXPECT_EQ(rb->Status, "partial") << testing::PrintToString(rb->Errors);
      // The aggregate is no managed object: the rollback names it, the operator removes it.
      EXPECT_TRUE(rb->Restore.starts_with("rollback partial: ")) << rb->Restore;
      EXPECT_TRUE(rb->RouterOutput.ends_with(
          "left on the router: router bgp 65001 > address-family ipv4 unicast > "
          "aggregate-address 10.0.0.0/8"))
          << rb->RouterOutput;
      ASSERT_TRUE(
          rig_->Vtysh({"-c", "conf t", "-c", "router bgp 65001", "-c",
                       "address-family ipv4 unicast", "-c", "no aggregate-address 10.0.0.0/8"})
              .exit_code == 0);
    } else {
      EXPECT_EQ(r->Status, "failed");
      EXPECT_FALSE(r->NeedsConfirm);
      ASSERT_FALSE(r->Errors.empty());
      EXPECT_TRUE(r->Errors[0].starts_with("vtysh apply failed: ")) << r->Errors[0];
      // The agent's words, then what FRR said.
      const std::string said = r->Errors[0] + "\n" + r->RouterOutput;
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      EXPECT_EQ(r->Restore, "restored the pre-apply configuration");
      EXPECT_EQ(r->Logs.back(), "restored pre-apply config") << testing::PrintToString(r->Errors);
    }
    EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
  }
}

// Real FRR salts the vty passwords once per daemon under `service password-encryption`: the
// restore after a failed apply and a rollback that reload the password (an artifact changed
// it) leave one form of it, which is the same password.
TEST_F(FRRTest, SaltedPasswordsAreRestoredNotPartial) {
  ASSERT_EQ(rig_->Provision("service password-encryption\npassword nb-vty-1\nenable password "
                            "nb-enable-1\n"),
            "");
  auto d = connect();
  ASSERT_NE(d, nullptr);
  const std::string before = running(*d);
  size_t forms = 0;
  for (size_t at = 0; (at = before.find("\npassword 8 ", at)) != std::string::npos; ++at) ++forms;
  ASSERT_GE(forms, 2u) << before;
  const std::string changePassword = "password nb-vty-2\nenable password nb-enable-2\n";
  auto r = d->ApplyConfig(Context::Background(),
                          artifact(changePassword + kNewPolicy + "this is not a command\n"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Errors.size(), 1u) << testing::PrintToString(r->Errors);
  EXPECT_EQ(r->Logs.back(), "restored pre-apply config") << testing::PrintToString(r->Logs);
  // The reload left one form of each password where there were several.
  const std::string restored = running(*d);
  size_t left = 0;
  for (size_t at = 0; (at = restored.find("\npassword 8 ", at)) != std::string::npos; ++at) ++left;
  EXPECT_EQ(left, 1u) << restored;
  EXPECT_TRUE(frr::compareConfigs(before, restored).empty()) << restored;

  auto a = d->ApplyConfig(Context::Background(), artifact(changePassword + kNewPolicy), {});
  ASSERT_EQ(a->Status, "success") << testing::PrintToString(a->Errors);
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "success") << testing::PrintToString(rb->Errors);
  EXPECT_TRUE(frr::compareConfigs(before, running(*d)).empty());
  EXPECT_TRUE(frr::compareConfigs(before, rig_->savedConfig()).empty()) << rig_->savedConfig();
}

// Policy bound to the peer in both directions, matching on every kind of list the purge
// removes.
const char kBoundPolicy[] =
    "ip prefix-list PL-IN seq 5 permit 203.0.113.0/24\n"
    "ip prefix-list PL-IN seq 10 deny any\n"
    "ip prefix-list PL-OUT seq 5 permit 10.99.0.0/16\n"
    "bgp community-list standard CL-TAG seq 5 permit 65001:100\n"
    "bgp large-community-list standard CL-BIG seq 5 permit 65001:1:2\n"
    "bgp as-path access-list AS-PEER seq 5 permit ^65002$\n"
    "route-map RM-IN permit 10\n"
    " match ip address prefix-list PL-IN\n"
    " match as-path AS-PEER\n"
    " set local-preference 200\n"
    " set community 65001:100 additive\n"
    "exit\n"
    "route-map RM-IN permit 20\n"
    " match community CL-TAG\n"
    "exit\n"
    "route-map RM-OUT permit 10\n"
    " match ip address prefix-list PL-OUT\n"
    " set large-community 65001:1:2\n"
    "exit\n"
    "router bgp 65001\n"
    " address-family ipv4 unicast\n"
    "  neighbor 198.51.100.2 route-map RM-IN in\n"
    "  neighbor 198.51.100.2 route-map RM-OUT out\n"
    "  neighbor 198.51.100.2 filter-list AS-PEER in\n"
    " exit-address-family\n"
    "exit\n";

// Deploy, a rejected deploy that is restored, then the guarded revert to the earlier artifact,
// while the peer keeps sending UPDATEs: every load purges lists and route maps the peer's
// policy uses and defines them again, and bgpd has to live through all of it.
// NB_FRR_REVERT_ROUNDS repeats the last two steps.
TEST_F(FRRTest, RejectedDeployThenGuardedRevertKeepsBgpd) {
  const char* env = getenv("NB_FRR_REVERT_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, atoi(env)) : 1;
  const std::string rejected =
      "ip prefix-list PL-OUT seq 5 permit 10.98.0.0/16\n"
      "ip prefix-list PL-IN seq 5 permit 203.0.113.0/24\n"
      "bgp community-list standard CL-TAG seq 5 permit 65001:200\n"
      "bgp as-path access-list AS-PEER seq 5 permit ^65002_\n"
      "route-map RM-IN permit 10\n"
      " match ip address prefix-list PL-IN\n"
      " set local-preference 300\n"
      "exit\n"
      "route-map RM-OUT permit 10\n"
      " match ip address prefix-list PL-OUT\n"
      "exit\n"
      "this is not a command\n";
  auto deploy = [&](const std::string& text) -> std::string {
    auto d = connect();
    if (d == nullptr) return "connect failed";
    auto a = d->ApplyConfig(Context::Background(), artifact(text), {});
    if (a->Status != "success") return "apply: " + testing::PrintToString(a->Errors);
    auto v = d->ValidatePostDeploy(Context::Background(), artifact(text));
    if (v->Status != "success") return "validate: " + testing::PrintToString(v->Errors);
    auto c = d->Commit(Context::Background());
    if (c->Status != "success") return "commit: " + testing::PrintToString(c->Errors);
    return "";
  };
  {
    auto d = connect();
    ASSERT_NE(d, nullptr);
    awaitEstablished(*d);
  }
  ASSERT_EQ(deploy(kBoundPolicy), "") << rig_->logs();
  ASSERT_TRUE(rig_->StartRouteRefreshes());
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto d = connect();
    ASSERT_NE(d, nullptr) << rig_->logs();
    const std::string before = running(*d);
    auto r = d->ApplyConfig(Context::Background(), artifact(rejected), {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, "failed");
    ASSERT_TRUE(rig_->BgpdAlive()) << testing::PrintToString(r->Logs) << rig_->logs();
    ASSERT_EQ(r->Logs.back(), "restored pre-apply config") << testing::PrintToString(r->Errors);
    EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));

    // The job worker's guard before a cancel-rollback deploy of the earlier artifact: the router
    // runs the earlier one again, not the rejected one.
    auto guard = d->DiffAgainstArtifact(Context::Background(), artifact(kBoundPolicy), {});
    ASSERT_TRUE(guard);
    ASSERT_FALSE(guard->HasDiff) << guard->Summary;
    auto rejectedGuard = d->DiffAgainstArtifact(Context::Background(), artifact(rejected), {});
    ASSERT_TRUE(rejectedGuard);
    EXPECT_TRUE(rejectedGuard->HasDiff);
    ASSERT_EQ(deploy(kBoundPolicy), "") << rig_->logs();
    ASSERT_TRUE(rig_->BgpdAlive()) << rig_->logs();
    EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
  }
  rig_->StopRouteRefreshes();
  auto d = connect();
  ASSERT_NE(d, nullptr);
  awaitEstablished(*d);
  EXPECT_TRUE(rig_->BgpdAlive());
}

TEST_F(FRRTest, RollbackRestoresAndSaves) {
  auto d = connect();
  ASSERT_NE(d, nullptr);
  const std::string before = running(*d);
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewPolicy), {});
  ASSERT_EQ(r->Status, "success");
  ASSERT_NE(running(*d).find("RM-NEW"), std::string::npos);
  auto rb = d->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "success") << testing::PrintToString(rb->Errors);
  EXPECT_TRUE(rb->Warnings.empty()) << testing::PrintToString(rb->Warnings);
  EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
  const std::string saved = rig_->savedConfig();
  EXPECT_NE(saved.find("route-map RM-OLD permit 10"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("RM-NEW"), std::string::npos) << saved;
}

// The kernel's IPv4 addresses of one of r1's interfaces, a secondary marked, sorted.
std::vector<std::string> kernelAddresses(const frrrig::Rig& rig, const std::string& dev) {
  auto show = rig.Exec({"ip", "-4", "-o", "addr", "show", "dev", dev});
  std::vector<std::string> out;
  std::stringstream lines(show.output);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream ss(line.substr(0, line.find('\\')));
    std::string addr;
    bool secondary = false;
    for (std::string w, prev; ss >> w; prev = w) {
      if (prev == "inet") addr = w;
      secondary = secondary || w == "secondary";
    }
    if (!addr.empty()) out.push_back(secondary ? addr + " secondary" : addr);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An interface vx0 (a veth) on r1 with the kernel's promote_secondaries as given, holding
// FRR's 10.255.5.2/24 (primary) and 10.255.5.1/24, saved, and then each of extra added with
// `ip addr add` (addresses FRR does not hold); the kernel's addresses are then held, sorted.
void makeVx0(frrrig::Rig& rig, int promote, const std::vector<std::string>& extra,
             const std::vector<std::string>& held) {
  (void)rig.Exec({"ip", "link", "del", "vx0"});
  (void)rig.Vtysh({"-c", "configure terminal", "-c", "no interface vx0"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "vx0", "type", "veth", "peer", "name", "vx1"},
           {"sysctl", "-q", "-w", fmt::format("net.ipv4.conf.vx0.promote_secondaries={}", promote)},
           {"ip", "link", "set", "vx1", "up"},
           {"ip", "link", "set", "vx0", "up"}}) {
    auto r = rig.Exec(args);
    ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(args) << ": " << r.output;
  }
  ASSERT_EQ(rig.Provision("interface vx0\n ip address 10.255.5.2/24\n ip address "
                          "10.255.5.1/24\nexit\n"),
            "");
  // zebra hands the addresses to the kernel on a thread of its own: the extra ones come after.
  ASSERT_TRUE(testutil::Eventually([&] { return kernelAddresses(rig, "vx0").size() == 2; }, 10s));
  for (const auto& a : extra) {
    ASSERT_EQ(rig.Exec({"ip", "addr", "add", a, "dev", "vx0"}).exit_code, 0) << a;
  }
  ASSERT_TRUE(testutil::Eventually([&] { return kernelAddresses(rig, "vx0") == held; }, 10s))
      << testing::PrintToString(kernelAddresses(rig, "vx0"));
}

// The text after "by hand: " in a result's line: the commands it gives the operator.
std::string byHand(const std::string& line) {
  const size_t at = line.find("by hand: ");
  return at == std::string::npos ? "" : line.substr(at + 9);
}

// The routes through dev that are neither the kernel's (protocol 2) nor in the local table, as
// `ip -o -4 -N route show table all` prints them, without "linkdown" and nexthop object ids,
// sorted.
std::vector<std::string> kernelRoutes(const frrrig::Rig& rig, const std::string& dev) {
  auto show = rig.Exec({"ip", "-o", "-4", "-N", "route", "show", "table", "all"});
  std::vector<std::string> out;
  std::stringstream lines(show.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" dev " + dev + " ") == std::string::npos ||
        line.find(" proto 2 ") != std::string::npos) {
      continue;
    }
    std::string kept;
    std::stringstream words(line);
    for (std::string w; words >> w;) {
      if (w == "nhid") {
        words >> w;  // zebra's nexthop object, made anew when it installs the route again
      } else if (w != "linkdown") {
        kept += (kept.empty() ? "" : " ") + w;
      }
    }
    out.push_back(kept);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The commands a result's line gives after its last ": " ("...: sudo ip -4 route add ...").
std::string afterLastColon(const std::string& line) {
  const size_t at = line.rfind(": sudo ");
  return at == std::string::npos ? "" : line.substr(at + 2);
}

// vx0 (a veth) on r1 with promote_secondaries as given, holding FRR's addresses in the order
// given (zebra hands them to the kernel in it), and vy0 beside it with an address FRR does not
// hold; the kernel's addresses of vx0 are then held, sorted.
void makeVx0Holding(frrrig::Rig& rig, int promote, const std::vector<std::string>& frr,
                    const std::vector<std::string>& held) {
  (void)rig.Exec({"ip", "link", "del", "vx0"});
  (void)rig.Exec({"ip", "link", "del", "vy0"});
  (void)rig.Vtysh({"-c", "configure terminal", "-c", "no interface vx0"});
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "vx0", "type", "veth", "peer", "name", "vx1"},
           {"ip", "link", "add", "vy0", "type", "veth", "peer", "name", "vy1"},
           {"sysctl", "-q", "-w", fmt::format("net.ipv4.conf.vx0.promote_secondaries={}", promote)},
           {"ip", "link", "set", "vx1", "up"},
           {"ip", "link", "set", "vx0", "up"},
           {"ip", "link", "set", "vy1", "up"},
           {"ip", "link", "set", "vy0", "up"},
           {"ip", "addr", "add", "10.255.23.1/24", "dev", "vy0"}}) {
    auto r = rig.Exec(args);
    ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(args) << ": " << r.output;
  }
  std::string text = "interface vx0\n";
  for (const auto& a : frr) text += " ip address " + a + "\n";
  ASSERT_EQ(rig.Provision(text + "exit\n"), "");
  ASSERT_TRUE(testutil::Eventually([&] { return kernelAddresses(rig, "vx0") == held; }, 10s))
      << testing::PrintToString(kernelAddresses(rig, "vx0"));
}

// An interface whose primary address is the one FRR prints last (it prints them sorted), with
// a secondary, a lease-like address in another subnet that FRR does not hold, and the
// operator's routes through it (by gateway, by device). With promote_secondaries off the kernel
// drops the secondary with its primary while zebra keeps its line; on, it makes the secondary
// primary. A deploy that removes the primary and fails (the restore's reload of the block adds
// the addresses in FRR's sorted order), one that removes it and adds it again and fails, and one
// that is rolled back. A secondary that is only missing is added back. A wrong primary is put
// right only where the kernel promotes secondaries: the wrong one alone is removed and added
// back, and the interface keeps its addresses and routes throughout. Without promotion it is
// left, the result "partial" with the commands that put it right by hand (which do, and keep the
// routes); the lease and the routes are untouched.
TEST_F(FRRTest, KernelAddressesAndTheirPrimaryAreRestored) {
  const std::vector<std::string> held = {"10.255.5.1/24 secondary", "10.255.5.2/24",
                                         "10.255.6.9/24"};
  const std::string primary = "10.255.5.2/24";
  const std::string repaired =
      "vx0: 10.255.5.1/24 removed and added back so that the kernel made the pre-apply primary "
      "of 10.255.5.0/24 primary again; promote_secondaries is set there, so the interface kept "
      "its addresses";
  const std::string dropPrimary = "interface vx0\n no ip address " + primary + "\nexit\n";
  const std::string dropAndAdd =
      "interface vx0\n no ip address " + primary + "\n ip address " + primary + "\nexit\n";
  for (int promote : {0, 1}) {
    SCOPED_TRACE(fmt::format("promote_secondaries={}", promote));
    makeVx0(*rig_, promote, {"10.255.6.9/24"}, held);
    if (HasFatalFailure()) return;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ip", "route", "add", "10.91.0.0/16", "via", "10.255.5.254"},
             {"ip", "route", "add", "10.92.0.0/16", "dev", "vx0"}}) {
      ASSERT_EQ(rig_->Exec(args).exit_code, 0) << testing::PrintToString(args);
    }
    const auto routes = kernelRoutes(*rig_, "vx0");
    ASSERT_EQ(routes, (std::vector<std::string>{"10.91.0.0/16 via 10.255.5.254 dev vx0",
                                                "10.92.0.0/16 dev vx0 scope 253"}));
    auto d = connect();
    ASSERT_NE(d, nullptr);
    const std::string before = running(*d);
    ASSERT_LT(before.find(" ip address 10.255.5.1/24"), before.find(" ip address " + primary))
        << "FRR prints the addresses sorted, not in the kernel's order:\n"
        << before;
    auto repairedIn = [&](const std::vector<std::string>& warnings) {
      return std::find(warnings.begin(), warnings.end(), repaired) != warnings.end();
    };
    // Without promotion a wrong primary is left, and the commands given put it right.
    auto expectLeft = [&](const std::string& restore, const std::vector<std::string>& errors) {
      EXPECT_TRUE(restore.find("partial: the router does not run the pre-apply configuration") !=
                  std::string::npos)
          << restore;
      auto left = std::find_if(errors.begin(), errors.end(), [](const std::string& e) {
        return e.starts_with(
            "kernel: vx0: the primary of 10.255.5.0/24 was left as it is: the kernel does not "
            "promote secondaries on vx0");
      });
      ASSERT_NE(left, errors.end()) << testing::PrintToString(errors);
      EXPECT_EQ(
          kernelAddresses(*rig_, "vx0"),
          (std::vector<std::string>{"10.255.5.1/24", "10.255.5.2/24 secondary", "10.255.6.9/24"}));
      auto r = rig_->Exec({"/bin/sh", "-c", byHand(*left)});
      EXPECT_EQ(r.exit_code, 0) << byHand(*left) << ": " << r.output;
    };
    for (const auto& [name, change] :
         {std::pair<std::string, std::string>{"a failed deploy that removed the primary",
                                              dropPrimary},
          {"a failed deploy that removed the primary and added it again", dropAndAdd}}) {
      SCOPED_TRACE(name);
      auto r = d->ApplyConfig(Context::Background(),
                              artifact(change + kNewPolicy + "this is not a command\n"), {});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Status, "failed");
      if (promote == 0 && change == dropPrimary) {
        expectLeft(r->Restore, r->Errors);
      } else {
        EXPECT_EQ(r->Logs.back(), "restored pre-apply config")
            << r->Restore << "\n"
            << testing::PrintToString(r->Errors) << testing::PrintToString(r->Logs);
        EXPECT_EQ(r->Restore, "restored the pre-apply configuration");
        // A primary removed and added in one load comes back first without promotion, and
        // its secondary is only added back.
        EXPECT_EQ(repairedIn(r->Warnings), promote == 1) << testing::PrintToString(r->Warnings);
      }
      EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
      EXPECT_EQ(kernelRoutes(*rig_, "vx0"), routes);
      EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
    }
    {
      SCOPED_TRACE("a rollback");
      auto a = d->ApplyConfig(Context::Background(), artifact(dropPrimary + kNewPolicy), {});
      ASSERT_EQ(a->Status, "success") << testing::PrintToString(a->Errors);
      // Zebra still holds the secondary's line; the kernel dropped it, or made it primary.
      EXPECT_NE(running(*d).find(" ip address 10.255.5.1/24"), std::string::npos);
      const std::vector<std::string> left =
          promote == 0 ? std::vector<std::string>{"10.255.6.9/24"}
                       : std::vector<std::string>{"10.255.5.1/24", "10.255.6.9/24"};
      EXPECT_TRUE(testutil::Eventually([&] { return kernelAddresses(*rig_, "vx0") == left; }, 10s))
          << testing::PrintToString(kernelAddresses(*rig_, "vx0"));
      auto rb = d->Rollback(Context::Background());
      ASSERT_TRUE(rb);
      if (promote == 0) {
        EXPECT_EQ(rb->Status, "partial") << rb->Restore;
        expectLeft(rb->Restore, rb->Errors);
      } else {
        EXPECT_EQ(rb->Status, "success") << rb->Restore;
        EXPECT_TRUE(repairedIn(rb->Warnings)) << testing::PrintToString(rb->Warnings);
      }
      EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
      EXPECT_EQ(kernelRoutes(*rig_, "vx0"), routes);
      EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
    }
  }
}

// An address the operator added to FRR's subnet with `ip addr add` (a VRRP address, say),
// 10.255.5.100/24, on the kernel with real FRR. The repair never removes it nor adds it through
// vtysh: a secondary of FRR's that the kernel lost during the apply is only added back; an
// operator's address the deploy itself lost (dropped with the primary it removed and added
// again) is named in the warnings with the command that puts it back (which does); a primary
// that the repair could put right only by removing the operator's address, or by letting the
// kernel promote it, or that needs a removal without promote_secondaries, is left, the restore
// "partial", with the commands that put it right by hand (which do), with promote_secondaries
// off and on. zebra never holds the operator's address.
TEST_F(FRRTest, TheKernelRepairKeepsWhatTheOperatorAdded) {
  const std::string op = "10.255.5.100/24";
  const std::vector<std::string> held = {"10.255.5.1/24 secondary", "10.255.5.100/24 secondary",
                                         "10.255.5.2/24"};
  const std::string dropPrimary = "interface vx0\n no ip address 10.255.5.2/24\nexit\n";
  const std::string dropAndAdd =
      "interface vx0\n no ip address 10.255.5.2/24\n ip address 10.255.5.2/24\nexit\n";
  auto failing = [&](const std::string& change) {
    return artifact(change + kNewPolicy + "this is not a command\n");
  };
  auto runByHand = [&](const std::string& commands) {
    ASSERT_FALSE(commands.empty());
    auto r = rig_->Exec({"/bin/sh", "-c", commands});
    EXPECT_EQ(r.exit_code, 0) << commands << ": " << r.output;
  };
  auto expectOperatorsKept = [&](frr::Driver& d) {
    EXPECT_EQ(running(d).find("ip address " + op), std::string::npos) << "zebra holds it";
  };
  {
    SCOPED_TRACE("the kernel loses FRR's secondary during the apply: only it is added back");
    makeVx0(*rig_, 0, {op}, held);
    if (HasFatalFailure()) return;
    auto d = connect();
    ASSERT_NE(d, nullptr);
    const std::string before = running(*d);
    rig_->SetLateLoad(2);
    std::jthread remover([&](std::stop_token st) {
      while (!st.stop_requested() && !rig_->LateLoadWaiting()) std::this_thread::sleep_for(20ms);
      if (!st.stop_requested()) {
        (void)rig_->Exec({"ip", "addr", "del", "10.255.5.1/24", "dev", "vx0"});
      }
    });
    // The artifact touches vx0 (with a line zebra holds already), so its addresses are looked at.
    auto r = d->ApplyConfig(Context::Background(),
                            failing("interface vx0\n ip address 10.255.5.2/24\nexit\n"), {});
    remover.request_stop();
    remover.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Restore, "restored the pre-apply configuration")
        << testing::PrintToString(r->Errors) << testing::PrintToString(r->Logs);
    EXPECT_TRUE(r->Warnings.empty()) << testing::PrintToString(r->Warnings);
    EXPECT_NE(std::find(r->Logs.begin(), r->Logs.end(),
                        "vx0: adding back 10.255.5.1/24 of 10.255.5.0/24"),
              r->Logs.end())
        << testing::PrintToString(r->Logs);
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
    EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
  }
  {
    SCOPED_TRACE("a deploy that removed FRR's primary and added it again lost the operator's");
    makeVx0(*rig_, 0, {op}, held);
    if (HasFatalFailure()) return;
    auto d = connect();
    ASSERT_NE(d, nullptr);
    auto r = d->ApplyConfig(Context::Background(), failing(dropAndAdd), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Restore, "restored the pre-apply configuration")
        << testing::PrintToString(r->Errors);
    ASSERT_EQ(r->Warnings.size(), 1u) << testing::PrintToString(r->Warnings);
    EXPECT_TRUE(r->Warnings[0].starts_with("vx0: " + op +
                                           " (not FRR's) was there before the deploy and is gone"))
        << r->Warnings[0];
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"),
              (std::vector<std::string>{"10.255.5.1/24 secondary", "10.255.5.2/24"}));
    runByHand(byHand(r->Warnings[0]));
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
    expectOperatorsKept(*d);
  }
  for (int promote : {0, 1}) {
    SCOPED_TRACE(
        fmt::format("promote_secondaries={}: the primary would have to be removed "
                    "again: left, partial, by hand",
                    promote));
    makeVx0(*rig_, promote, {op}, held);
    if (HasFatalFailure()) return;
    auto d = connect();
    ASSERT_NE(d, nullptr);
    auto r = d->ApplyConfig(Context::Background(), failing(dropPrimary), {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(
        r->Restore.starts_with("restore partial: the router does not run the pre-apply "
                               "configuration; restore manually from "))
        << r->Restore;
    auto refused = std::find_if(r->Errors.begin(), r->Errors.end(), [](const std::string& e) {
      return e.starts_with("kernel: vx0: the primary of 10.255.5.0/24 was left as it is: ");
    });
    ASSERT_NE(refused, r->Errors.end()) << testing::PrintToString(r->Errors);
    // Without promotion the deploy itself lost the operator's address (named in the
    // warnings); with it, the operator's address stands before FRR's primary and would be
    // promoted in its place, so the agent removes nothing.
    if (promote == 0) {
      EXPECT_NE(refused->find("the kernel does not promote secondaries on vx0"), std::string::npos)
          << *refused;
      EXPECT_TRUE(std::any_of(r->Warnings.begin(), r->Warnings.end(), [&](const std::string& w) {
        return w.starts_with("vx0: " + op + " (not FRR's) was there before the deploy and is gone");
      })) << testing::PrintToString(r->Warnings);
    } else {
      EXPECT_NE(refused->find("means removing " + op + " (not FRR's)"), std::string::npos)
          << *refused;
      // The operator's address is still there: nothing removed it.
      const auto now = kernelAddresses(*rig_, "vx0");
      EXPECT_NE(std::find(now.begin(), now.end(), op + " secondary"), now.end())
          << testing::PrintToString(now);
    }
    runByHand(byHand(*refused));
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
    expectOperatorsKept(*d);
  }
}

// The operator's routes through an interface a deploy touches, on the kernel with real FRR: one
// by gateway (protocol 3), one by device (protocol 4, which iproute2 prints as "static" like
// FRR's 196), a multipath route whose other next hop is on another interface, and FRR's own
// static route. Without promote_secondaries, a deploy that removes FRR's only address and adds
// it again leaves the interface empty for a moment: the kernel drops the routes and tells
// nobody, FRR puts its own back. The restore names each of the operator's that is gone, with a
// command that puts it back (which does), and does not put them back itself: it is "partial".
// With promote_secondaries, a deploy that removes the primary leaves the routes (the kernel
// promotes the secondary), and the repair removes only the wrong primary: the routes stay and
// the restore is "restored". Without it, a primary the repair leaves is named with commands
// that put the routes back along with the addresses.
TEST_F(FRRTest, TheOperatorsRoutesAreNamedWhenTheKernelDropsThem) {
  auto failing = [&](const std::string& change) {
    return artifact(change + kNewPolicy + "this is not a command\n");
  };
  auto exec = [&](const std::vector<std::string>& args) {
    auto r = rig_->Exec(args);
    ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(args) << ": " << r.output;
  };
  auto sh = [&](const std::string& commands) {
    ASSERT_FALSE(commands.empty());
    auto r = rig_->Exec({"/bin/sh", "-c", commands});
    EXPECT_EQ(r.exit_code, 0) << commands << ": " << r.output;
  };
  {
    SCOPED_TRACE("promote_secondaries=0: the interface emptied for a moment");
    makeVx0Holding(*rig_, 0, {"10.255.21.1/24"}, {"10.255.21.1/24"});
    if (HasFatalFailure()) return;
    ASSERT_EQ(rig_->Provision("ip route 10.98.0.0/16 10.255.21.254\n"), "");
    exec({"ip", "route", "add", "10.91.0.0/16", "via", "10.255.21.254"});
    exec({"ip", "route", "add", "10.92.0.0/16", "dev", "vx0", "proto", "4"});
    exec({"ip", "route", "add", "10.94.0.0/16", "nexthop", "via", "10.255.21.254", "dev", "vx0",
          "nexthop", "via", "10.255.23.254", "dev", "vy0"});
    if (HasFatalFailure()) return;
    const std::vector<std::string> routes = {
        "10.91.0.0/16 via 10.255.21.254 dev vx0", "10.92.0.0/16 dev vx0 proto 4 scope 253",
        "10.94.0.0/16 \\ nexthop via 10.255.21.254 dev vx0 weight 1 \\ nexthop via 10.255.23.254 "
        "dev vy0 weight 1",
        "10.98.0.0/16 via 10.255.21.254 dev vx0 proto 196 metric 20"};
    ASSERT_TRUE(testutil::Eventually([&] { return kernelRoutes(*rig_, "vx0") == routes; }, 10s))
        << testing::PrintToString(kernelRoutes(*rig_, "vx0"));
    auto d = connect();
    ASSERT_NE(d, nullptr);
    const std::string before = running(*d);
    auto r = d->ApplyConfig(
        Context::Background(),
        failing("interface vx0\n no ip address 10.255.21.1/24\n ip address 10.255.21.1/24\nexit\n"),
        {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(
        r->Restore.starts_with("restore partial: the router does not run the pre-apply "
                               "configuration"))
        << r->Restore;
    std::vector<std::string> named;
    for (const auto& e : r->Errors) {
      if (e.starts_with("kernel: ")) named.push_back(e);
    }
    ASSERT_EQ(named,
              (std::vector<std::string>{
                  "kernel: the route 10.91.0.0/16 via 10.255.21.254 dev vx0 proto 3 (not FRR's) "
                  "was in the kernel before the deploy and is gone; putting it back is the "
                  "operator's call: sudo ip -4 route add 10.91.0.0/16 proto 3 via 10.255.21.254 "
                  "dev vx0",
                  "kernel: the route 10.92.0.0/16 dev vx0 proto 4 (not FRR's) was in the kernel "
                  "before the deploy and is gone; putting it back is the operator's call: sudo ip "
                  "-4 route add 10.92.0.0/16 proto 4 scope 253 dev vx0"}))
        << testing::PrintToString(r->Logs);
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"), std::vector<std::string>{"10.255.21.1/24"});
    EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
    // The agent put none of them back; the commands it names do.
    for (const auto& e : named) sh(afterLastColon(e));
    EXPECT_EQ(kernelRoutes(*rig_, "vx0"), routes);
  }
  {
    SCOPED_TRACE("promote_secondaries=1: only the wrong primary removed, the route kept");
    const std::vector<std::string> held = {"10.255.22.1/24", "10.255.22.2/24 secondary"};
    makeVx0Holding(*rig_, 1, {"10.255.22.1/24", "10.255.22.2/24"}, held);
    if (HasFatalFailure()) return;
    exec({"ip", "route", "add", "10.93.0.0/16", "via", "10.255.22.254"});
    if (HasFatalFailure()) return;
    const std::vector<std::string> routes = {"10.93.0.0/16 via 10.255.22.254 dev vx0"};
    ASSERT_EQ(kernelRoutes(*rig_, "vx0"), routes);
    auto d = connect();
    ASSERT_NE(d, nullptr);
    auto r = d->ApplyConfig(Context::Background(),
                            failing("interface vx0\n no ip address 10.255.22.1/24\nexit\n"), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Restore, "restored the pre-apply configuration")
        << testing::PrintToString(r->Errors) << testing::PrintToString(r->Logs);
    EXPECT_EQ(r->Warnings,
              std::vector<std::string>{
                  "vx0: 10.255.22.2/24 removed and added back so that the kernel made the "
                  "pre-apply primary of 10.255.22.0/24 primary again; promote_secondaries is set "
                  "there, so the interface kept its addresses"})
        << testing::PrintToString(r->Logs);
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
    EXPECT_EQ(kernelRoutes(*rig_, "vx0"), routes);
  }
  {
    SCOPED_TRACE("promote_secondaries=0: the primary left, the hand commands keep the routes");
    const std::vector<std::string> held = {"10.255.5.1/24 secondary", "10.255.5.2/24"};
    makeVx0(*rig_, 0, {}, held);
    if (HasFatalFailure()) return;
    exec({"ip", "route", "add", "10.91.0.0/16", "via", "10.255.5.254"});
    exec({"ip", "route", "add", "10.92.0.0/16", "dev", "vx0"});
    if (HasFatalFailure()) return;
    const auto routes = kernelRoutes(*rig_, "vx0");
    ASSERT_EQ(routes.size(), 2u);
    auto d = connect();
    ASSERT_NE(d, nullptr);
    auto r = d->ApplyConfig(Context::Background(),
                            failing("interface vx0\n no ip address 10.255.5.2/24\nexit\n"), {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Restore.starts_with("restore partial: ")) << r->Restore;
    auto left = std::find_if(r->Errors.begin(), r->Errors.end(), [](const std::string& e) {
      return e.starts_with("kernel: vx0: the primary of 10.255.5.0/24 was left as it is: ");
    });
    ASSERT_NE(left, r->Errors.end()) << testing::PrintToString(r->Errors);
    EXPECT_NE(left->find("the kernel would drop 10.255.5.2/24, the routes 10.91.0.0/16 via "
                         "10.255.5.254 dev vx0 proto 3, 10.92.0.0/16 dev vx0 proto 3 with it"),
              std::string::npos)
        << *left;
    // The deploy itself emptied the interface: the routes are gone, and named.
    EXPECT_EQ(std::count_if(r->Errors.begin(), r->Errors.end(),
                            [](const std::string& e) {
                              return e.starts_with("kernel: the route ") &&
                                     e.find(
                                         " (not FRR's) was in the kernel before the deploy "
                                         "and is gone") != std::string::npos;
                            }),
              2)
        << testing::PrintToString(r->Errors);
    sh(byHand(*left));
    EXPECT_EQ(kernelAddresses(*rig_, "vx0"), held);
    EXPECT_EQ(kernelRoutes(*rig_, "vx0"), routes);
  }
}

// A restore's reload is never cut by the agent. The connection is lost while the reload waits
// to start on the router (a busy router): the result says the reload may still run and until
// when, and what a later job does. The reload is recorded on the router (its process, start and
// bound): the next job, of a driver that shares nothing with this one as after a restart, does
// not load over it; the reload, which nothing cut, puts the pre-apply configuration back by
// itself; and once the router shows it ended, a job goes on at once, not an hour later.
TEST_F(FRRTest, AReloadTheAgentStopsWaitingForRunsToItsEnd) {
  constexpr int late = 6;
  const std::string before = [&] {
    auto d = connect();
    return d ? running(*d) : "";
  }();
  ASSERT_FALSE(before.empty());
  for (bool rollback : {false, true}) {
    SCOPED_TRACE(rollback ? "a rollback" : "the restore after a failed apply");
    auto d = connect();
    const std::string backup = jobFile("nimbrook-frr-backup-", ".conf");
    const std::string record = jobFile("nimbrook-frr-work-", "-2");
    const std::string loadFile = jobFile("nimbrook-frr-config-", "-2.tmp");
    ASSERT_NE(d, nullptr);
    if (rollback) {
      auto a = d->ApplyConfig(Context::Background(), artifact(kNewPolicy), {});
      ASSERT_EQ(a->Status, "success") << testing::PrintToString(a->Errors);
      rig_->SetLateLoad(late);
    } else {
      rig_->SetLateLoad(late, 1);  // the apply's load goes at once, the restore's waits
    }
    std::jthread cutter([&](std::stop_token st) {
      while (!st.stop_requested() && !rig_->LateLoadWaiting()) std::this_thread::sleep_for(20ms);
      if (!st.stop_requested()) rig_->CutConnections();
    });
    drivers::DriverResult r;
    std::string error;
    if (rollback) {
      r = *d->Rollback(Context::Background());
      EXPECT_TRUE(r.Errors.empty()) << testing::PrintToString(r.Errors);
      error = r.Restore;
      EXPECT_TRUE(
          error.starts_with("rollback incomplete: the reload may still be running on the "
                            "router until "))
          << error;
    } else {
      r = *d->ApplyConfig(Context::Background(),
                          artifact(std::string(kNewPolicy) + "this is not a command\n"), {});
      ASSERT_EQ(r.Errors.size(), 1u) << testing::PrintToString(r.Logs);
      error = r.Restore;
      EXPECT_TRUE(
          error.starts_with("restore incomplete: the reload may still be running on the "
                            "router until "))
          << error;
    }
    cutter.request_stop();
    cutter.join();
    EXPECT_FALSE(r.Success);
    EXPECT_NE(error.find(std::string("; ") + sshcmd::kLaterJobsWait + "; backup at " + backup +
                         ": restore by hand only once nothing is loading (the agent stopped "
                         "waiting: "),
              std::string::npos)
        << error;
    // On the router, the reload's record names a process of sudo's running the load's file.
    std::istringstream rec(testutil::ReadAll(record));
    int64_t pid = 0, deadline = 0;
    std::string start, tag;
    rec >> pid >> start >> deadline >> tag;
    EXPECT_EQ(tag, loadFile);
    std::string cmdline = testutil::ReadAll(fmt::format("/proc/{}/cmdline", pid));
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find("vtysh -f " + loadFile), std::string::npos) << cmdline;
    // Until the reload's runaway bound, an hour from now.
    const auto until = base::ParseRFC3339(error.substr(error.find(" until ") + 7, 20));
    ASSERT_TRUE(until) << error;
    EXPECT_GT(*until, std::chrono::system_clock::now() + 59min);
    EXPECT_LT(*until, std::chrono::system_clock::now() + 61min);

    // The next job does not load over it.
    auto next = connect();
    ASSERT_NE(next, nullptr);
    auto [job, end] = Context::WithTimeout(Context::Background(), 10min);
    auto a = next->ApplyConfig(job, artifact(kNewPolicy), {});
    end();
    ASSERT_EQ(a->Errors.size(), 1u);
    EXPECT_TRUE(a->Errors[0].starts_with(
        fmt::format("apply not started: the router is still running an earlier load of the "
                    "agent (pid {}), until ",
                    pid)))
        << a->Errors[0];

    // The reload ends by itself, and the router runs what it ran before the deploy.
    EXPECT_TRUE(testutil::Eventually([&] { return !rig_->LoadRunning(); }, 60s));
    EXPECT_EQ(frrrig::ConfigLines(running(*next)), frrrig::ConfigLines(before));
    // The router shows the reload ended: a deploy goes on at once, and its look removed the
    // record and the reload's file.
    auto after = connect();
    ASSERT_NE(after, nullptr);
    auto [job2, end2] = Context::WithTimeout(Context::Background(), 10min);
    auto ok = after->ApplyConfig(job2, artifact(kNewPolicy), {});
    end2();
    EXPECT_EQ(ok->Status, "success") << testing::PrintToString(ok->Errors);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(loadFile));
    auto back = after->Rollback(Context::Background());
    EXPECT_EQ(back->Status, "success") << testing::PrintToString(back->Errors);
    EXPECT_EQ(frrrig::ConfigLines(running(*after)), frrrig::ConfigLines(before));
  }
}

// Lines the restore cannot remove: an unmanaged prefix list and a static route.
const char kUnmanaged[] =
    "ip prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16\n"
    "ip route 10.77.0.0/16 blackhole\n";

// A failed apply whose restore leaves the artifact's unmanaged objects, and a rollback that
// does: partial, each object named, and nothing saved.
TEST_F(FRRTest, ObjectsTheRestoreCannotRemoveMakeItPartial) {
  auto d = connect();
  ASSERT_NE(d, nullptr);
  const std::string savedBefore = rig_->savedConfig();
  auto r = d->ApplyConfig(
      Context::Background(),
      artifact(std::string(kUnmanaged) + kNewPolicy + "this is not a command\n"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "failed");
  ASSERT_EQ(r->Errors.size(), 1u) << testing::PrintToString(r->Errors);
  EXPECT_TRUE(
      r->Restore.starts_with("restore partial: the router does not run the pre-apply "
                             "configuration; restore manually from "))
      << r->Restore;
  // Exactly the two objects: everything FRR rewrote by itself does not count; then what FRR
  // said of the artifact.
  EXPECT_TRUE(r->RouterOutput.starts_with(
      "left on the router: ip route 10.77.0.0/16 blackhole\nleft on the router: ip "
      "prefix-list LOCAL-NEW seq 5 permit 10.1.0.0/16\n"))
      << r->RouterOutput;
  EXPECT_EQ(std::find(r->Logs.begin(), r->Logs.end(), "restored pre-apply config"), r->Logs.end());

  auto d2 = connect();
  ASSERT_NE(d2, nullptr);
  auto a =
      d2->ApplyConfig(Context::Background(),
                      artifact("ip route 10.78.0.0/16 blackhole\n" + std::string(kNewPolicy)), {});
  ASSERT_EQ(a->Status, "success") << testing::PrintToString(a->Errors);
  auto rb = d2->Rollback(Context::Background());
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->Success);
  EXPECT_EQ(rb->Status, "partial");
  EXPECT_TRUE(rb->Restore.starts_with("rollback partial: ")) << rb->Restore;
  EXPECT_EQ(rb->RouterOutput, "left on the router: ip route 10.78.0.0/16 blackhole");
  EXPECT_EQ(rig_->savedConfig(), savedBefore);
  const std::string now = running(*d2);
  EXPECT_NE(now.find("route-map RM-OLD permit 10"), std::string::npos) << now;
  EXPECT_EQ(now.find("RM-NEW"), std::string::npos) << now;

  // Hundreds of lines the rollback cannot remove: the job log keeps its first 200 lines, so
  // the rollback names the first 50 and how many more, and its verdict still fits after them.
  auto d3 = connect();
  ASSERT_NE(d3, nullptr);
  std::string routes;
  for (int i = 0; i < 300; ++i) {
    routes += fmt::format("ip route 10.{}.{}.0/24 blackhole\n", 80 + i / 256, i % 256);
  }
  auto many = d3->ApplyConfig(Context::Background(), artifact(routes + kNewPolicy), {});
  ASSERT_EQ(many->Status, "success") << testing::PrintToString(many->Errors);
  auto rb3 = d3->Rollback(Context::Background());
  ASSERT_TRUE(rb3);
  EXPECT_EQ(rb3->Status, "partial");
  const auto named = std::count_if(rb3->Logs.begin(), rb3->Logs.end(), [](const std::string& l) {
    return l.starts_with("left on the router: ip route 10.");
  });
  EXPECT_EQ(named, 50);
  EXPECT_LT(rb3->Logs.size(), 150u);
  EXPECT_NE(std::find_if(rb3->Logs.begin(), rb3->Logs.end(),
                         [](const std::string& l) {
                           return l.starts_with(
                               "and 250 more lines differ: compare `show "
                               "running-config` with the backup at ");
                         }),
            rb3->Logs.end())
      << testing::PrintToString(rb3->Logs);
  EXPECT_TRUE(
      rb3->RouterOutput.ends_with("\nand 280 more (the job log lists the first 50 of all 300)"))
      << rb3->RouterOutput;
}

// An artifact FRR 8.4 takes many seconds to load.
std::string bigPolicy(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i) {
    text += fmt::format("ip prefix-list PL-BIG seq {} permit 10.{}.{}.0/24\n", (i + 1) * 5,
                        100 + i / 256, i % 256);
  }
  return text + kNewPolicy;
}

int envSeconds(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// By hand (--gtest_also_run_disabled_tests): how many new prefix-list entries one apply loads
// within its bound on this machine. Each size is applied (a managed list of that many entries)
// and rolled back; NB_FRR_APPLY_ENTRIES lists the sizes (default 500,1000,1500,2000).
TEST_F(FRRTest, DISABLED_ApplyCapacity) {
  std::vector<int> sizes;
  std::stringstream list(getenv("NB_FRR_APPLY_ENTRIES") != nullptr ? getenv("NB_FRR_APPLY_ENTRIES")
                                                                   : "500,1000,1500,2000");
  for (std::string n; std::getline(list, n, ',');) sizes.push_back(atoi(n.c_str()));
  for (int n : sizes) {
    auto d = connect();
    ASSERT_NE(d, nullptr);
    const auto start = std::chrono::steady_clock::now();
    auto r = d->ApplyConfig(Context::Background(), artifact(bigPolicy(n)), {});
    const auto applied = std::chrono::steady_clock::now();
    ASSERT_TRUE(r);
    std::string restore;
    if (r->Success) {
      auto rb = d->Rollback(Context::Background());
      restore = "rollback " + rb->Status;
    } else {
      restore = r->Logs.back();
    }
    const auto end = std::chrono::steady_clock::now();
    std::cerr << fmt::format("{} entries: apply {} in {:.1f} s; {} in {:.1f} s\n{}\n", n, r->Status,
                             std::chrono::duration<double>(applied - start).count(), restore,
                             std::chrono::duration<double>(end - applied).count(),
                             r->Errors.empty() ? "" : r->Errors[0].substr(0, 200));
  }
}

// By hand (--gtest_also_run_disabled_tests): an operator's large managed list, purged by a
// deploy that fails, comes back whole with the route map that uses it: the restore's reload
// is never cut. NB_FRR_RESTORE_ENTRIES sets the list's size (default 3000); the time the
// restore took is printed.
TEST_F(FRRTest, DISABLED_RestoreOfALargeManagedList) {
  const int entries = envSeconds("NB_FRR_RESTORE_ENTRIES", 3000);
  std::string list;
  for (int i = 0; i < entries; ++i) {
    list += fmt::format("ip prefix-list PL-BIG seq {} permit 10.{}.{}.0/24\n", (i + 1) * 5,
                        100 + i / 256, i % 256);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rig_->Provision(list +
                            "route-map RM-Q permit 10\n match ip address prefix-list PL-BIG\nexit\n"
                            "router bgp 65001\n address-family ipv4 unicast\n  neighbor "
                            "198.51.100.2 route-map RM-Q in\n exit-address-family\nexit\n"),
            "");
  std::cerr << fmt::format(
      "provisioned {} entries in {:.1f} s\n", entries,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  auto d = connect();
  ASSERT_NE(d, nullptr);
  const std::string before = running(*d);
  const auto start = std::chrono::steady_clock::now();
  auto r = d->ApplyConfig(Context::Background(),
                          artifact(std::string(kNewPolicy) + "this is not a command\n"), {});
  ASSERT_TRUE(r);
  std::cerr << fmt::format(
      "failed deploy and its restore in {:.1f} s\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  for (const auto& l : r->Logs) {
    if (l.starts_with("reloading ")) std::cerr << l << "\n";
  }
  EXPECT_EQ(r->Logs.back(), "restored pre-apply config") << testing::PrintToString(r->Errors);
  EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before));
}

// Loads the agent gives up on do not go on loading: a load that starts late is stopped on the
// router by its bound; one whose connection is cut (the job's context ends, the router drops
// off) is waited out before the restore reloads. Once every load has ended the router runs
// the pre-deploy configuration, and the job says "restored" only then. The bounds are short
// here; NB_FRR_LATE_LOAD_S and NB_FRR_LOAD_LIMIT_S set them (40 and 20 by hand).
class FRRLateLoadTest : public FRRTest {};

TEST_F(FRRLateLoadTest, NoLoadOutlivesTheRestore) {
  const int late = envSeconds("NB_FRR_LATE_LOAD_S", 8);
  const auto limit = std::chrono::seconds(envSeconds("NB_FRR_LOAD_LIMIT_S", 3));
  auto connectBounded = [&] { return connect(limit); };
  // The waits of the restore are real here.
  auto realWaits = [&] {
    frr::Driver::Options o;
    o.ssh.Gate = gate_.get();
    o.tag = nextTag();
    o.loadLimit = limit;
    return o;
  };
  const std::string before = [&] {
    auto d = connectBounded();
    return d ? running(*d) : "";
  }();
  ASSERT_FALSE(before.empty());
  auto settled = [&](const std::vector<std::string>& logs) {
    EXPECT_FALSE(rig_->LoadRunning()) << testing::PrintToString(logs);
    auto d = connectBounded();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(frrrig::ConfigLines(running(*d)), frrrig::ConfigLines(before))
        << testing::PrintToString(logs);
  };
  {
    SCOPED_TRACE("a load that starts late");
    auto d = connectBounded();
    ASSERT_NE(d, nullptr);
    rig_->SetLateLoad(late);
    const auto start = std::chrono::steady_clock::now();
    auto r = d->ApplyConfig(Context::Background(), artifact(kNewPolicy), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    ASSERT_FALSE(r->Errors.empty());
    EXPECT_NE(r->Errors[0].find(fmt::format("vtysh -f did not finish within {} on the router",
                                            base::FormatDuration(limit))),
              std::string::npos)
        << r->Errors[0];
    EXPECT_EQ(r->Logs.back(), "restored pre-apply config") << testing::PrintToString(r->Errors);
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    settled(r->Logs);
    // By hand, NB_FRR_WATCH_S keeps watching the router until that long after the apply began
    // (past the late start), and prints what the job would log.
    if (const int watch = envSeconds("NB_FRR_WATCH_S", 0); watch > 0) {
      for (const auto& l : r->Logs) std::cerr << "log: " << l << "\n";
      for (const auto& e : r->Errors) std::cerr << "error: " << e << "\n";
      auto w = connectBounded();
      ASSERT_NE(w, nullptr);
      int reads = 0;
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(watch)) {
        ASSERT_EQ(frrrig::ConfigLines(running(*w)), frrrig::ConfigLines(before))
            << "after " << reads << " reads";
        ++reads;
        std::this_thread::sleep_for(1s);
      }
      std::cerr << "the router held the pre-deploy configuration for " << watch
                << " s after the apply began (" << reads << " reads)\n";
    }
  }
  // The connection goes while the load runs: the job's end closes it, or the router drops off.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "the job's context ends mid-apply" : "the connection is cut mid-apply");
    frr::Driver d(realWaits());
    ASSERT_TRUE(d.Connect(
        Context::Background(),
        {.RouterID = "r1", .Host = "127.0.0.1", .Port = rig_->port(), .Platform = "frr"},
        {.Username = "root", .SSHKeyFile = rig_->keyFile(), .SSHKnownHosts = rig_->knownHosts()}));
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    std::atomic<bool> cut{false};
    std::jthread watcher([&, stop = stop](std::stop_token st) {
      while (!st.stop_requested() && !rig_->LoadRunning()) {
        std::this_thread::sleep_for(20ms);
      }
      if (st.stop_requested()) return;
      cut = true;
      if (cancel) {
        stop();
      } else {
        rig_->CutConnections();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = d.ApplyConfig(ctx, artifact(bigPolicy(1000)), {});
    watcher.request_stop();
    watcher.join();
    stop();
    ASSERT_TRUE(cut) << testing::PrintToString(r->Logs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, "failed");
    EXPECT_EQ(r->Logs.back(), "restored pre-apply config")
        << testing::PrintToString(r->Errors) << testing::PrintToString(r->Logs);
    bool waited = false;
    for (const auto& l : r->Logs) {
      waited = waited || l.starts_with("the router is still running an earlier load of the agent");
    }
    EXPECT_TRUE(waited) << testing::PrintToString(r->Logs);
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit + frr::kLoadKillGrace);
    settled(r->Logs);
  }
}

TEST_F(FRRTest, StoppedBgpdAndCancelledContext) {
  auto d = connect();
  ASSERT_NE(d, nullptr);
  auto healthy = d->HealthCheck(Context::Background());
  ASSERT_TRUE(healthy);
  EXPECT_TRUE(healthy->Healthy);
  EXPECT_TRUE(healthy->Errors.empty() && healthy->Warnings.empty());
  rig_->StopBgpd();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto st = d->CollectState(Context::Background(), {});
        return st && st->DomainErrors && st->DomainErrors->contains("bgp_neighbors");
      },
      20s));
  // vtysh prints the running configuration without bgpd's part and exits 0: that is not a
  // router without BGP.
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->DomainErrors->contains("policy_names"));
  EXPECT_TRUE(st->DomainErrors->contains("prefix_lists"));
  EXPECT_TRUE(st->ObservedConfig.empty());
  auto pulled = d->PullConfig(Context::Background());
  ASSERT_FALSE(pulled);
  EXPECT_NE(pulled.error().message().find("required FRR daemon(s) not running: bgpd"),
            std::string::npos)
      << pulled.error().message();
  // vtysh still answers "show version"; the health check looks at the daemons too.
  auto sick = d->HealthCheck(Context::Background());
  ASSERT_TRUE(sick);
  EXPECT_FALSE(sick->Healthy);
  EXPECT_EQ(sick->Errors, std::vector<std::string>{"required FRR daemon(s) not running: bgpd"});
  EXPECT_TRUE(sick->RouterFacts.at("version").starts_with("FRRouting 8.4"));
  auto guard = d->DiffAgainstArtifact(Context::Background(), artifact(kNewPolicy), {});
  ASSERT_FALSE(guard);
  EXPECT_NE(guard.error().message().find("required FRR daemon(s) not running: bgpd"),
            std::string::npos)
      << guard.error().message();
  auto r = d->ApplyConfig(Context::Background(), artifact(kNewPolicy), {});
  EXPECT_EQ(r->Status, "failed");
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_TRUE(r->Errors[0].starts_with("required FRR daemon(s) not running: bgpd")) << r->Errors[0];

  // The caller's context ending closes the transport, before any answer: nothing was
  // collected, and the failure says why. The next driver connects.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  auto cut = d->CollectState(ctx, {});
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("no domain read: ")) << cut.error().message();
  EXPECT_FALSE(d->GetRunningConfig(Context::Background(), {}));
  auto next = connect();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->GetRunningConfig(Context::Background(), {}));
}

}  // namespace
}  // namespace nimbrook
