// The IOS XR driver against a real OpenSSH sshd whose "netconf" subsystem is the fake router's
// IOS XR responder (synthetic fixtures): public-key login, a known-hosts file from ssh-keyscan,
// a deploy, a collection and a discovery. Then python3-ncclient reads every fixture through the
// same peer with the driver's filters, proving the fixtures honest NETCONF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/drivers/iosxr/driver.h"
#include "internal/netconf/session.h"
#include "testing/fakecore/fakecore_process.h"
#include "testing/fakerouter/iosxr_responder.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/sshd_peer.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using base::Context;
using ::testing::HasSubstr;
using testutil::kKeygen;
using testutil::kKeyscan;
using testutil::kSshd;
using testutil::RunCommand;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
// A value the artifacts' secrets fill in; the peer refuses a request holding it and echoes it.
constexpr const char* kSecret = "Sup3rS3cretNeighbourKey";

class IosXrSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed";
    if (geteuid() == 0 && access("/run/sshd", F_OK) != 0) {
      ASSERT_EQ(mkdir("/run/sshd", 0755), 0) << "cannot create /run/sshd";
    }
    passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    user_ = pw->pw_name;
    const std::string hostKey = dir_.file("host_ed25519_key");
    keyFile_ = dir_.file("client_key");
    ASSERT_EQ(RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", hostKey}).exit_code, 0);
    ASSERT_EQ(
        RunCommand({kKeygen, "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", keyFile_}).exit_code,
        0);
    std::filesystem::copy_file(keyFile_ + ".pub", dir_.file("authorized_keys"));
    const std::string config =
        "HostKey " + hostKey + "\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
        "\nSubsystem netconf " + NB_IOSXR_RESPONDER + " " + fakerouter::IosXrFixtureDir() + " " +
        kSecret + " " + kSecret +
        "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        "PermitRootLogin prohibit-password\nPidFile none\nLogLevel VERBOSE\n";
    peer_ = std::make_unique<testutil::SshdPeer>(dir_.write("sshd_config", config),
                                                 dir_.file("sshd.log"));
    ASSERT_NE(peer_->port(), 0);
    auto scan =
        RunCommand({kKeyscan, "-p", std::to_string(peer_->port()), "-t", "ed25519", "127.0.0.1"});
    std::string lines;
    for (size_t i = 0; i < scan.output.size();) {
      size_t nl = scan.output.find('\n', i);
      if (nl == std::string::npos) nl = scan.output.size();
      std::string line = scan.output.substr(i, nl - i);
      if (!line.empty() && line[0] != '#') {
        lines += line + "\n";
        hostKeyB64_ = line.substr(line.rfind(' ') + 1);
      }
      i = nl + 1;
    }
    ASSERT_FALSE(hostKeyB64_.empty()) << scan.output;
    knownHosts_ = dir_.write("known_hosts", lines);
  }

  std::unique_ptr<iosxr::Driver> connect() {
    auto d = std::make_unique<iosxr::Driver>();
    drivers::AuthProfile a;
    a.Username = user_;
    a.SSHKeyFile = keyFile_;
    a.Password = "not used with a key";
    a.SSHKnownHosts = knownHosts_;
    auto st = d->Connect(Context::Background(),
                         drivers::Target{"xr1", "127.0.0.1", peer_->port(), "ios_xr", ""}, a);
    EXPECT_TRUE(st) << st.error().message() << "\n" << dir_.read("sshd.log");
    return d;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::SshdPeer> peer_;
  std::string user_, keyFile_, knownHosts_, hostKeyB64_;
};

TEST_F(IosXrSshdTest, DeployCollectAndDiscover) {
  auto d = connect();
  ASSERT_NE(d->session(), nullptr);
  client::Artifact a;
  a.Platform = "ios_xr";
  a.ConfigText =
      "route-policy RP-IN\n  pass\nend-policy\n!\nrouter bgp 65000\n neighbor 10.1.1.1\n"
      "  remote-as 65001\n !\n!\n";
  auto applied = d->ApplyConfig(Context::Background(), a, {});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Logs.back(), "committed successfully");
  EXPECT_EQ(applied->Logs.size(), 6u);

  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->DomainErrors) << drivers::Json(*st->DomainErrors).dump();
  ASSERT_TRUE(st->BGPNeighbors);
  EXPECT_EQ(st->BGPNeighbors->size(), 3u);
  EXPECT_EQ(st->RouterFacts->at("version"), "7.9.2");
  EXPECT_EQ(st->RouterFacts->at("bgp_cfg_revision"), "2023-03-01");
  EXPECT_EQ(st->ObservedConfig.size(), 17u);

  auto dc = d->PullConfig(Context::Background());
  ASSERT_TRUE(dc);
  ASSERT_TRUE(dc->Neighbors);
  EXPECT_EQ(dc->Neighbors->size(), 2u);
  auto h = d->HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy);
  EXPECT_TRUE(d->Disconnect(Context::Background()));
}

TEST_F(IosXrSshdTest, UnknownHostKeyIsRefused) {
  iosxr::Driver d;
  drivers::AuthProfile a;
  a.Username = user_;
  a.SSHKeyFile = keyFile_;
  // A known-hosts file that lists another key for the host.
  ASSERT_EQ(
      RunCommand({kKeygen, "-q", "-t", "ed25519", "-N", "", "-f", dir_.file("other")}).exit_code,
      0);
  a.SSHKnownHosts = dir_.write("other_known_hosts", "[127.0.0.1]:" + std::to_string(peer_->port()) +
                                                        " " + dir_.read("other.pub"));
  auto st = d.Connect(Context::Background(),
                      drivers::Target{"xr1", "127.0.0.1", peer_->port(), "ios_xr", ""}, a);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("host key"));
}

// The filter a request document carries, as the driver sends it.
std::string filterOf(const std::string& doc) {
  constexpr std::string_view kOpen = "<filter type=\"subtree\">";
  const size_t a = doc.find(kOpen);
  const size_t b = doc.rfind("</filter>");
  if (a == std::string::npos || b == std::string::npos) return "";
  return doc.substr(a + kOpen.size(), b - a - kOpen.size());
}

TEST_F(IosXrSshdTest, NcclientReadsEveryFixtureWithTheDriversFilters) {
  if (access(kPython, X_OK) != 0 || RunCommand({kPython, "-c", "import ncclient"}).exit_code != 0) {
    GTEST_SKIP() << "python3-ncclient is not installed";
  }
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& f : fakerouter::IosXrFixtures()) {
    std::string op = "get-config";
    std::string filter = f.Match;
    if (f.File == "bgp-oper-summary.xml") {
      op = "get";
      filter = filterOf(netconf::doc::XRGetBGPSummary());
    } else if (f.File == "bgp-oper-received.xml") {
      op = "get";
      filter = filterOf(netconf::doc::XRGetReceivedPrefixes("10.0.0.1"));
    } else if (f.File == "bgp-oper-neighbors.xml") {
      op = "get";
      filter = filterOf(netconf::doc::XRGetBGPNeighbors());
    }
    ASSERT_FALSE(filter.empty()) << f.File;
    requests.push_back({{"file", f.File}, {"op", op}, {"filter", filter}});
  }
  const std::string reqFile = dir_.write("requests.json", requests.dump());
  auto res = RunCommand({kPython, NB_IOSXR_NCCLIENT_CHECK, std::to_string(peer_->port()), user_,
                         keyFile_, hostKeyB64_, reqFile});
  ASSERT_EQ(res.exit_code, 0) << res.output << "\n" << dir_.read("sshd.log");
  auto j = nlohmann::json::parse(res.output, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << res.output;
  ASSERT_EQ(j.size(), fakerouter::IosXrFixtures().size());
  for (const auto& f : fakerouter::IosXrFixtures()) {
    SCOPED_TRACE(f.File);
    EXPECT_EQ(j[f.File]["ok"], true);
    if (f.File == "ospfv3.xml") continue;  // an empty data element
    EXPECT_THAT(j[f.File]["data"].get<std::string>(),
                HasSubstr("http://cisco.com/ns/yang/Cisco-IOS-XR-"));
  }
  EXPECT_THAT(j["routing-policy.xml"]["data"].get<std::string>(), HasSubstr("RP-IMPORT-A"));
}

// ---- the agent binary end to end ----

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

Json artifact(const std::string& id, const std::string& text, Json secrets = Json::object()) {
  return {{"id", id},
          {"router_id", "xr-1"},
          {"platform", "ios_xr"},
          {"schema_version", 1},
          {"config_text", text},
          {"secrets", std::move(secrets)}};
}

Json job(const std::string& id, const std::string& op, const std::string& artifactID = "") {
  return {{"job_id", id},
          {"router_id", "xr-1"},
          {"operation", op},
          {"artifact_id", artifactID},
          {"payload", Json::object()}};
}

TEST_F(IosXrSshdTest, AgentCollectsDeploysAndDiscoversThroughTheFakeCore) {
  const std::string ref = "bgp_neighbor.password:123e4567-e89b-12d3-a456-426614174000";
  const std::string rpl = "route-policy RP-E2E\n  pass\nend-policy\n!\n";
  Json scenario = {
      {"routers",
       {{{"id", "xr-1"},
         {"name", "xr-1"},
         {"management_ip", "127.0.0.1"},
         {"management_port", peer_->port()},
         {"platform", "ios_xr"},
         {"transport", "netconf"}}}},
      {"artifacts",
       {{"art-ok", artifact("art-ok", rpl + "router bgp 65000\n neighbor 10.1.1.1\n  remote-as "
                                            "65001\n !\n!\n")},
        {"art-bad", artifact("art-bad",
                             rpl +
                                 "router bgp 65000\n neighbor 10.1.1.2\n  remote-as 65002\n"
                                 "  description {{nbrk-secret:" +
                                 ref + "}}\n !\n!\n",
                             {{ref, kSecret}})}}},
      {"jobs",
       {job("j-deploy", "deploy", "art-ok"), job("j-bad", "deploy", "art-bad"),
        job("j-health", "health_check"), job("j-pull", "pull_config")}}};
  dir_.write("auth.yaml", "routers:\n  - router_id: xr-1\n    username: " + user_ +
                              "\n    ssh_key_file: " + keyFile_ + "\n");
  testutil::Subprocess core(fakecore::ScenarioArgs(dir_.path(), scenario, "agent-xr"),
                            NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  const std::string cfg = dir_.write(
      "config.yaml",
      "core_url: " + url + "\nca_file: " + dir_.file("core/ca.pem") +
          "\nagent_id: agent-xr\nagent_token: token-xr\nauth_file: " + dir_.file("auth.yaml") +
          "\nssh_known_hosts_file: " + knownHosts_ + "\npoll_interval_seconds: 1\n");
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", cfg});
  ASSERT_TRUE(agent.started());

  std::map<std::string, Json> results;
  std::optional<Json> state;
  const auto deadline = SteadyClock::now() + 90s;
  while ((results.size() < 4 || !state) && SteadyClock::now() < deadline) {
    core.readUntil("\x01", std::min(deadline, SteadyClock::now() + 500ms));
    for (const auto& ev : fakecore::ReceivedEvents(core.out())) {
      if (ev.value("type", "") == "job.result") {
        results[ev["payload"].value("job_id", "")] = ev["payload"];
      } else if (ev.value("type", "") == "agent.state") {
        state = ev["payload"];
      }
    }
  }
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(SteadyClock::now() + 10s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(SteadyClock::now() + 10s));
  ASSERT_TRUE(state) << core.out() << agent.out();
  ASSERT_EQ(results.size(), 4u) << core.out() << agent.out();

  // The collected state.
  EXPECT_EQ(state->value("platform", ""), "ios_xr") << state->dump();
  EXPECT_FALSE(state->contains("unreachable")) << state->dump();
  EXPECT_EQ((*state)["bgp_neighbors"].size(), 3u);
  EXPECT_EQ((*state)["interfaces"].size(), 6u);
  EXPECT_EQ((*state)["policy_names"], Json({"RP-IMPORT-A", "RP-EXPORT-A"}));
  ASSERT_TRUE((*state)["observed_config"].is_object()) << state->dump();
  for (const char* key : {"bgp_groups", "firewall", "static_routes", "igp", "mpls", "vrfs"}) {
    EXPECT_TRUE((*state)["observed_config"].contains(key)) << key;
  }

  // The deploy that succeeds, with the driver's log lines.
  const Json& ok = results["j-deploy"];
  EXPECT_EQ(ok.value("status", ""), "success") << ok.dump();
  const std::string okLogs = ok["logs"].dump();
  for (const char* line : {"candidate datastore locked",
                           "routing-policy config loaded (0 prefix-sets, 0 community-sets, 0 "
                           "large-community-sets, 0 as-path-sets, 1 route-policies)",
                           "bgp config loaded (as 65000, 1 neighbors)", "configuration validated",
                           "committed successfully", "BGP neighbors: 2 total, 1 established",
                           "Deployment complete \u2014 validated and confirmed"}) {
    EXPECT_THAT(okLogs, HasSubstr(line));
  }

  // The deploy the router refuses: the error names the step, the lines before it survive, and
  // the secret it echoed is masked.
  const Json& bad = results["j-bad"];
  EXPECT_EQ(bad.value("status", ""), "failed") << bad.dump();
  EXPECT_THAT(bad.value("error", ""),
              testing::StartsWith("apply failed: nothing was committed: the candidate was "
                                  "discarded, and the router runs the configuration from before; "
                                  "load_error: edit-config (bgp): "));
  EXPECT_THAT(bad["logs"].dump(), HasSubstr("routing-policy config loaded"));
  EXPECT_THAT(bad["logs"].dump(), HasSubstr("candidate datastore locked"));
  EXPECT_THAT(bad.value("error", ""), HasSubstr("{{nbrk-secret:" + ref + "}}"));

  EXPECT_EQ(results["j-health"].value("status", ""), "success") << results["j-health"].dump();
  EXPECT_EQ(results["j-pull"].value("status", ""), "success") << results["j-pull"].dump();
  EXPECT_THAT(results["j-pull"].dump(), HasSubstr("RP-IMPORT-A"));

  EXPECT_EQ(core.out().find(kSecret), std::string::npos);
  EXPECT_EQ(agent.out().find(kSecret), std::string::npos);
  EXPECT_EQ(agent.err().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace nimbrook
