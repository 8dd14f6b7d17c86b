// The agent binary outside demo mode against the fake core binary and the fake IOS XR router on
// loopback: a received-prefix query finds its neighbour by the whole address, and one the
// reply does not name is "peer not present", never an empty list.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/fakecore/fakecore_process.h"
#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/iosxr_responder.h"
#include "testing/testutil/agent_process.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPassword[] = "rtr-Pa55word-xr-e2e";

TEST(IosXRAgentE2E, ReceivedPrefixesOfTheWholeAddress) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  auto nc = fakerouter::IosXrNetconf();
  ASSERT_TRUE(nc) << nc.error().message();
  fakerouter::FakeRouterOptions o;
  o.Netconf = *nc;
  o.Password = kPassword;
  // Asked for 10.0.0.2, the router answers with 10.0.0.20 alone: an address that begins with
  // the one asked for is another neighbour. (The fixtures answer 10.0.0.1 for any other.)
  fakerouter::NetconfReply other;
  other.Match = "<neighbor-address>10.0.0.2</neighbor-address>";
  other.Body =
      "<data><bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\"><instances>"
      "<instance><instance-name>default</instance-name><instance-active><default-vrf><neighbors>"
      "<neighbor><neighbor-address>10.0.0.20</neighbor-address><ipv4-neighbor>"
      "<neighbor-address>10.0.0.20</neighbor-address><prefixes><prefix><address>10.220.0.0"
      "</address><prefix-length>16</prefix-length></prefix></prefixes></ipv4-neighbor>"
      "</neighbor></neighbors></default-vrf></instance-active></instance></instances></bgp>"
      "</data>";
  o.Netconf.Replies.insert(o.Netconf.Replies.begin(), other);
  auto router = fakerouter::FakeRouter::Start(std::move(o));
  ASSERT_TRUE(router) << router.error().message();

  auto query = [](const char* id, const char* peer) {
    return Json{{"job_id", id},
                {"router_id", "xr1"},
                {"operation", "prefix_query"},
                {"artifact_id", ""},
                {"payload", {{"peer_ip", peer}}}};
  };
  Json scenario = {{"routers",
                    {{{"id", "xr1"},
                      {"name", "xr1"},
                      {"management_ip", "127.0.0.1"},
                      {"management_port", (*router)->Port()},
                      {"platform", "ios_xr"},
                      {"transport", "netconf"}}}},
                   {"jobs", {query("present", "10.0.0.1"), query("absent", "10.0.0.2")}}};
  std::ofstream(dir + "/auth.yaml") << "routers:\n  - router_id: xr1\n    username: admin\n"
                                    << "    password: " << kPassword << "\n";
  std::ofstream(dir + "/known_hosts") << (*router)->KnownHostsLine();
  testutil::Subprocess core(fakecore::ScenarioArgs(dir, scenario, "agent-e2e"), NB_FAKECORE_BIN);
  const std::string url = fakecore::ReadBinaryURL(core);
  ASSERT_FALSE(url.empty()) << core.out() << core.err();
  testutil::AgentProcess agent({NB_AGENT_BINARY, "-config", fakecore::WriteAgentConfig(dir, url)},
                               fakecore::NoInternetEnv());
  ASSERT_TRUE(agent.started());
  auto [results, state] = fakecore::AwaitResultsAndState(core, 2, "xr1", Clock::now() + 90s);
  ::kill(agent.pid(), SIGTERM);
  ASSERT_TRUE(agent.finish(Clock::now() + 15s));
  ::kill(core.pid(), SIGTERM);
  ASSERT_TRUE(core.finish(Clock::now() + 10s));
  ASSERT_EQ(results.size(), 2u) << core.out() << agent.out();

  const Json& present = results["present"];
  EXPECT_EQ(present.value("status", ""), "success") << present.dump();
  EXPECT_EQ(present["validation_results"]["count"], 2) << present.dump();
  const Json& absent = results["absent"];
  EXPECT_EQ(absent.value("status", ""), "failed") << absent.dump();
  EXPECT_EQ(absent.value("error", ""), "unsupported: GetReceivedPrefixes (peer not present)")
      << absent.dump();
}

}  // namespace
}  // namespace nimbrook
