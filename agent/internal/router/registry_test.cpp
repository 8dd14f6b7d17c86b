#include "internal/router/registry.h"

#include <gtest/gtest.h>

#include "internal/router/platforms.h"

namespace nimbrook::router {
namespace {

TEST(RegistryTest, MergeFillsDefaultPorts) {
  struct Case {
    const char* platform;
    int64_t port;
    int64_t want;
  } cases[] = {
      {"junos", 0, 830},   {"ios_xr", 0, 830},      {"mikrotik", 0, 8729}, {"vyos", 0, 22},
      {"eos", 0, 443},     {"srlinux", 0, 57400},   {"weird", 0, 22},      {"frr", 0, 22},
      {"junos", 2222, 2222},
  };
  for (const auto& c : cases) {
    client::RouterInfo info{.ID = "r1",
                            .Name = "edge",
                            .ManagementIP = "2001:db8::1",
                            .ManagementPort = c.port,
                            .Platform = c.platform,
                            .Transport = "netconf"};
    RouterEntry e = MergeRouterInfo(info);
    EXPECT_EQ(e.Port, c.want) << c.platform;
    EXPECT_EQ(e, (RouterEntry{"r1", "2001:db8::1", c.want, c.platform, "netconf"}));
  }
}

TEST(RegistryTest, ReadersGetCopies) {
  Registry reg;
  EXPECT_EQ(reg.Find("r1"), std::nullopt);
  reg.Update({{"r1", "10.0.0.1", 22, "frr", ""}, {"r2", "10.0.0.2", 830, "junos", ""}});
  auto found = reg.Find("r1");
  ASSERT_TRUE(found);
  found->Host = "changed";
  EXPECT_EQ(reg.Find("r1")->Host, "10.0.0.1");
  auto all = reg.All();
  all.clear();
  EXPECT_EQ(reg.Count(), 2u);
  EXPECT_EQ(reg.Find("R1"), std::nullopt);
  reg.Update({});
  EXPECT_TRUE(reg.All().empty());
}

TEST(PlatformTableTest, ExactNamesAndDemoMode) {
  for (const char* p : {"Junos", "", "cisco"}) {
    auto d = getDriver(p, false);
    ASSERT_FALSE(d) << p;
    EXPECT_EQ(d.error().message(), std::string("unsupported platform: ") + p);
    auto demo = getDriver(p, true);
    ASSERT_TRUE(demo) << p;
  }
  auto a = getDriver("demo", false);
  auto b = getDriver("demo", false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

TEST(PlatformTableTest, KnownHostsAndMissingCredentials) {
  config::Config cfg;
  cfg.AuthFile = "/nonexistent-dir/auth.yaml";
  auto got = authProfileFor(cfg, "r1");
  EXPECT_EQ(got.Profile.SSHKnownHosts, "/nonexistent-dir/known_hosts");
  EXPECT_TRUE(got.Profile.Username.empty());
}

}  // namespace
}  // namespace nimbrook::router
