// The IOS XE driver and the IOS-like fake CLI against peers we did not write: OpenSSH's sshd
// running the CLI program on a real pty (ForceCommand), and Debian's netmiko driving the fake.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/drivers/iosxe/iosxe.h"
#include "testing/fakerouter/ios_router.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using base::Context;
using testutil::RunCommand;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

std::vector<std::string> fileLines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

class IosXEOverSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(testutil::kSshd, X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0) {
      ASSERT_EQ(mkdir("/run/sshd", 0755), 0);  // sshd's privilege separation directory
    }
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    user_ = pw->pw_name;
    const std::string hostKey = dir_.file("host_key"), clientKey = dir_.file("client_key");
    ASSERT_EQ(
        RunCommand({testutil::kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", hostKey}).exit_code,
        0);
    ASSERT_EQ(
        RunCommand({testutil::kKeygen, "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", clientKey})
            .exit_code,
        0);
    std::filesystem::copy_file(clientKey + ".pub", dir_.file("authorized_keys"));
    state_ = dir_.file("router");
    std::filesystem::create_directory(state_);
    dir_.write("router/running-config",
               "interface Loopback0\n ip address 192.0.2.1 255.255.255.255\n");
    dir_.write("router/startup-config",
               "interface Loopback0\n ip address 192.0.2.1 255.255.255.255\n");
    dir_.write(
        "router/show",
        "### show version\nCisco IOS XE Software, Version 17.09.04a\n"
        "### show ip bgp summary\n"
        "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n"
        "10.0.0.2        4        65001     100     101        9    0    0 01:02:03        7\n"
        "### show ip interface brief\n"
        "Interface              IP-Address      OK? Method Status                Protocol\n"
        "Loopback0              192.0.2.1       YES manual up                    up\n"
        // A router without IPv6 sessions, VRFs or LAGs answers these with nothing; an
        // unknown command would be refused and make its domain a failed read.
        "### show bgp ipv6 unicast summary\n### show vrf brief\n### show ip bgp neighbors\n"
        "### show bgp ipv6 unicast neighbors\n### show interfaces description\n"
        "### show etherchannel summary\n");
    const std::string config =
        "HostKey " + hostKey + "\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
        "\nForceCommand " + NB_FAKE_IOSCLI + " --state-dir " + state_ +
        " --hostname R1 --banner ##########\n"
        "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nPidFile none\n"
        "LogLevel VERBOSE\n";
    peer_ = std::make_unique<testutil::SshdPeer>(dir_.write("sshd_config", config),
                                                 dir_.file("sshd.log"));
    ASSERT_NE(peer_->port(), 0);
    auto scan = RunCommand(
        {testutil::kKeyscan, "-p", std::to_string(peer_->port()), "-t", "ed25519", "127.0.0.1"});
    std::string kh;
    for (const auto& l : fileLines(scan.output)) {
      if (!l.empty() && l[0] != '#') kh += l + "\n";
    }
    target_ = drivers::Target{.RouterID = "r1",
                              .Host = "127.0.0.1",
                              .Port = peer_->port(),
                              .Platform = "ios_xe",
                              .Transport = "ssh"};
    auth_ = drivers::AuthProfile{
        .Username = user_, .SSHKeyFile = clientKey, .SSHKnownHosts = dir_.write("known_hosts", kh)};
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::SshdPeer> peer_;
  std::string user_, state_;
  drivers::Target target_;
  drivers::AuthProfile auth_;
};

TEST_F(IosXEOverSshd, CollectApplyCommitOnARealPty) {
  // Default deadlines except the gate, which would space the many dials a second apart.
  drivers::DialGate gate(base::SystemClock(),
                         [](const Context&, base::Duration) { return base::Status{}; });
  iosxe::Driver d(iosxe::Options{.T = {}, .Gate = &gate});
  auto bg = Context::Background();
  ASSERT_TRUE(d.Connect(bg, target_, auth_)) << dir_.read("sshd.log");

  auto st = d.CollectState(bg, {});
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->RouterFacts)["version"], "Cisco IOS XE Software, Version 17.09.04a");
  ASSERT_EQ(st->BGPNeighbors->size(), 1u);
  EXPECT_EQ((*st->BGPNeighbors)[0].ReceivedPrefixes, 7);
  ASSERT_EQ(st->Interfaces->size(), 1u);
  EXPECT_EQ((*st->Interfaces)[0].IPv4, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(st->ObservedConfig.size(), 16u);
  EXPECT_FALSE(st->DomainErrors.has_value());

  client::Artifact a;
  a.Platform = "ios_xe";
  // A sub-mode IOS names without "config", and the artifact's own closing "end".
  a.ConfigText =
      "router bgp 65000\n neighbor 10.0.0.2 remote-as 65001\nip dhcp pool P1\n network "
      "10.1.0.0 255.255.255.0\nend\n";
  auto r = d.ApplyConfig(bg, a, drivers::ApplyOptions{.RollbackOnFailure = true});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Success) << r->Errors[0];
  EXPECT_EQ(dir_.read("router/startup-config"),
            "interface Loopback0\n ip address 192.0.2.1 255.255.255.255\n");
  auto c = d.Commit(bg);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Success);
  EXPECT_EQ(dir_.read("router/startup-config"),
            "interface Loopback0\n ip address 192.0.2.1 255.255.255.255\nrouter bgp 65000\n"
            " neighbor 10.0.0.2 remote-as 65001\nip dhcp pool P1\n network 10.1.0.0 "
            "255.255.255.0\n");

  // The lines as the CLI received them, without the pid prefix.
  std::vector<std::string> got;
  for (const auto& l : fileLines(dir_.read("router/lines"))) {
    auto colon = l.find(": ");
    if (colon != std::string::npos && l.find(": exec ") == std::string::npos) {
      got.push_back(l.substr(colon + 2));
    }
  }
  const std::vector<std::string> want = {"terminal length 0",
                                         "terminal width 512",
                                         "terminal no edit",
                                         "write memory",
                                         "exit",
                                         "terminal length 0",
                                         "terminal width 512",
                                         "terminal no edit",
                                         "configure terminal",
                                         "file prompt quiet",
                                         "router bgp 65000",
                                         "neighbor 10.0.0.2 remote-as 65001",
                                         "ip dhcp pool P1",
                                         "network 10.1.0.0 255.255.255.0",
                                         "end",
                                         "exit",
                                         "terminal length 0",
                                         "terminal width 512",
                                         "terminal no edit",
                                         "write memory",
                                         "exit"};
  EXPECT_EQ(got, want);
  (void)d.Disconnect(bg);
}

TEST(NetmikoTest, DrivesTheFakeCLI) {
  if (access(kPython, X_OK) != 0 || RunCommand({kPython, "-c", "import netmiko"}).exit_code != 0) {
    GTEST_SKIP() << "python3-netmiko is not installed";
  }
  fakerouter::IosCliOptions cli;
  cli.Banner = "##########\n# lab R1 #\n##########";
  cli.Show = {{"show version", "Cisco IOS XE Software, Version 17.09.04a"}};
  cli.Unauthorized = {"neighbor 10.0.0.2 route-map RM-IN in"};
  cli.Notice = {{"neighbor 10.0.0.2 description edge", "% Warning: description is long"}};
  fakerouter::FakeRouterOptions base;
  base.Password = "nm-pw";
  auto r = fakerouter::StartIosRouter(cli, base, {"hostname-kept"});
  ASSERT_TRUE(r) << r.error().message();
  testutil::TempDir dir;
  const std::string kh = dir.write("known_hosts", r->Router->KnownHostsLine());
  auto res = RunCommand(
      {kPython, NB_NETMIKO_CHECK, std::to_string(r->Router->Port()), "admin", "nm-pw", kh});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto j = nlohmann::json::parse(res.output, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << res.output;
  EXPECT_EQ(j["prompt"], "R1#");
  EXPECT_NE(j["version"].get<std::string>().find("Version 17.09.04a"), std::string::npos);
  EXPECT_NE(j["save"].get<std::string>().find("[OK]"), std::string::npos) << res.output;
  EXPECT_NE(j["running"].get<std::string>().find(" neighbor 10.0.0.2 remote-as 65001"),
            std::string::npos);
  // Each answer right after the line it answers, as the driver reads them.
  const std::string answers = j["answers"].get<std::string>();
  const auto refused = answers.find("neighbor 10.0.0.2 route-map RM-IN in");
  const auto auth = answers.find("Command authorization failed.");
  const auto noted = answers.find("neighbor 10.0.0.2 description edge");
  const auto warning = answers.find("% Warning: description is long");
  for (auto at : {refused, auth, noted, warning}) ASSERT_NE(at, std::string::npos) << answers;
  EXPECT_LT(refused, auth) << answers;
  EXPECT_LT(auth, noted) << answers;
  EXPECT_LT(noted, warning) << answers;
  const std::string submodes = j["submodes"].get<std::string>();
  for (const char* prompt :
       {"R1(dhcp-config)#", "R1(cfg-call-home)#", "R1(cfg-call-home-profile)#"}) {
    EXPECT_NE(submodes.find(prompt), std::string::npos) << prompt << "\n" << submodes;
  }
  const std::vector<std::string> want = {"hostname-kept",
                                         "router bgp 65000",
                                         " neighbor 10.0.0.2 remote-as 65001",
                                         " neighbor 10.0.0.2 description edge",
                                         "ip dhcp pool NB58",
                                         " network 10.58.0.0 255.255.255.0",
                                         "call-home",
                                         " profile P1",
                                         "  active"};
  EXPECT_EQ(r->State->Running(), want);
  EXPECT_EQ(r->State->Startup(), want);
}

}  // namespace
}  // namespace nimbrook
