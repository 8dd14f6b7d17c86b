// The Junos driver against OpenSSH's sshd, whose "netconf" subsystem runs the Junos responder:
// public-key login with a known-hosts file from ssh-keyscan, state collection and a whole
// deploy over a real SSH server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/drivers/junos/junos.h"
#include "testing/testutil/eventually.h"
#include "tests/integration/sshd_fixture.h"

namespace nimbrook {
namespace {

using base::Context;
using ::testing::ElementsAre;

class JunosSshdTest : public testutil::SshdFixture {
 protected:
  JunosSshdTest() : SshdFixture(NB_JUNOS_RESPONDER) {}
  void SetUp() override {
    subsystem_ += " --ops-log " + dir_.file("ops.log");
    SshdFixture::SetUp();
  }

  drivers::Target target() const {
    return {.RouterID = "r1",
            .Host = "127.0.0.1",
            .Port = peer_->port(),
            .Platform = "junos",
            .Transport = ""};
  }
  drivers::AuthProfile auth() {
    drivers::AuthProfile a;
    a.Username = user_;
    a.SSHKeyFile = dir_.file("client_key");
    a.SSHKnownHosts = keyscan(true);
    return a;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    std::string all = dir_.read("ops.log");
    for (size_t i = 0; i < all.size();) {
      size_t nl = all.find('\n', i);
      out.push_back(all.substr(i, nl - i));
      i = nl + 1;
    }
    return out;
  }
};

TEST_F(JunosSshdTest, ConnectCollectAndDeploy) {
  junos::Driver d;
  auto st = d.Connect(Context::Background(), target(), auth());
  ASSERT_TRUE(st) << st.error().message() << "\n" << sshdLog();

  auto state = d.CollectState(Context::Background(), {});
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->BGPNeighbors);
  ASSERT_EQ(state->BGPNeighbors->size(), 2u);
  EXPECT_EQ((*state->BGPNeighbors)[0].UptimeSeconds, 93784);
  EXPECT_EQ(state->ObservedConfig.at("bgp_groups").dump(),
            R"({"CORE":["10.0.0.2"],"EDGE":["10.0.1.2"]})");
  EXPECT_FALSE(state->DomainErrors);

  client::Artifact a;
  a.Platform = "junos";
  a.SchemaVersion = 1;
  a.ConfigText = "set policy-options policy-statement PEER-NEW then accept\n";
  auto applied = d.ApplyConfig(Context::Background(), a, {});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->NeedsConfirm);
  auto validated = d.ValidatePostDeploy(Context::Background(), a);
  ASSERT_TRUE(validated);
  EXPECT_THAT(validated->Logs,
              ElementsAre("running post-deploy validation", "BGP neighbors: 2 total, 1 established",
                          "Nimbrook-managed policies found: 1"));
  auto committed = d.Commit(Context::Background());
  ASSERT_TRUE(committed) << committed.error().message();
  ASSERT_TRUE(d.Disconnect(Context::Background()));

  // The responder process writes each operation as it goes.
  EXPECT_TRUE(testutil::Eventually([&] { return ops().size() >= 20; }, std::chrono::seconds(20)))
      << sshdLog();
  EXPECT_THAT(ops(), ElementsAre("software", "bgp-neighbors", "bgp-summary", "get-config",
                                 "get-configuration-set", "interfaces-terse", "get-config", "lock",
                                 "commit-information", "get-config", "load", "compare",
                                 "commit-check", "commit-confirmed", "unlock", "bgp-summary",
                                 "get-config", "lock", "commit", "unlock"));
}

}  // namespace
}  // namespace nimbrook
