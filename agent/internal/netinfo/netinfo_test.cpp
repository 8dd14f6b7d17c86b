#include "internal/netinfo/netinfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrook::netinfo {
namespace {

using Strings = std::vector<std::string>;

TEST(NonPublic, KeepsPrivateAndLoopbackInOrder) {
  const Strings in = {
      "8.8.8.8",
      "10.1.2.3",
      "172.15.255.255",
      "172.16.0.1",
      "172.31.255.255",
      "172.32.0.1",
      "192.168.1.1",
      "192.169.0.1",
      "127.0.0.1",
      "127.255.0.9",
      "fc00::1",
      "fd12:3456::1",
      "fe00::1",
      "fe80::1",
      "::1",
      "2001:db8::1",
      "::ffff:10.0.0.1",
      "::ffff:8.8.8.8",
      "not-an-ip",
      "",
      "10.0.0.1/24",
      "fe80::1%eth0",
      "010.0.0.1",
      std::string("10.0.0.1\0x", 10),
  };
  const Strings want = {"10.1.2.3",  "172.16.0.1",     "172.31.255.255", "192.168.1.1",
                        "127.0.0.1", "127.255.0.9",    "fc00::1",        "fd12:3456::1",
                        "::1",       "::ffff:10.0.0.1"};
  EXPECT_EQ(NonPublic(in), want);
  EXPECT_TRUE(NonPublic({}).empty());
}

// The namespace half runs in a child of this binary started under `unshare --net`, so the
// interface table it reads is one this test built from scratch.
constexpr const char* kChildEnv = "NB_NETINFO_IN_NETNS";
constexpr const char* kSelfFilter = "EnumerateAddresses.RealInterfaceTableInANetworkNamespace";

void sh(const std::string& cmd) {
  const std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\" " + cmd;
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

void buildInterfacesAndCheck() {
  // Loopback up: its addresses must not show.
  sh("ip link set lo up");
  sh("ip link add nbt0 type veth peer name nbt1");
  sh("ip link add nbt2 type veth peer name nbt3");
  sh("ip addr add 172.18.0.1/16 dev nbt0");  // container bridge range: dropped
  sh("ip addr add 172.20.0.1/16 dev nbt0");
  sh("ip addr add 10.0.0.10/24 dev nbt0");
  sh("ip addr add 203.0.113.7/24 dev nbt0");   // public: listed, but not non-public
  sh("ip addr add 169.254.10.1/16 dev nbt0");  // link-local: dropped
  sh("ip -6 addr add 2001:db8::10/64 dev nbt0 nodad");
  sh("ip -6 addr add fd00::1/64 dev nbt0 nodad");
  sh("ip -6 addr add ::2:3/64 dev nbt0 nodad");  // written ::2:3, not in dotted form
  sh("ip addr add 10.0.0.2/24 dev nbt1");
  sh("ip addr add 10.0.0.10/32 dev nbt1");  // same address on a second interface: once
  sh("ip -6 addr add 2001:db8::2/64 dev nbt1 nodad");
  // nbt2 stays down: nothing of it shows.
  sh("ip addr add 192.168.50.1/24 dev nbt2");
  sh("ip -6 addr add fd00::99/64 dev nbt2 nodad");
  sh("ip link set nbt0 up");
  sh("ip link set nbt1 up");
  if (::testing::Test::HasFatalFailure()) return;

  const Strings got = EnumerateAddresses();
  const Strings want = {"10.0.0.10",    "10.0.0.2",    "172.20.0.1", "203.0.113.7",
                        "2001:db8::10", "2001:db8::2", "::2:3",      "fd00::1"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(NonPublic(got), (Strings{"10.0.0.10", "10.0.0.2", "172.20.0.1", "fd00::1"}));

  sh("ip link set nbt0 down");
  sh("ip link set nbt1 down");
  EXPECT_TRUE(EnumerateAddresses().empty());
}

TEST(EnumerateAddresses, RealInterfaceTableInANetworkNamespace) {
  if (std::getenv(kChildEnv) != nullptr) {
    buildInterfacesAndCheck();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net is not permitted here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string(kChildEnv) + "=1 unshare --net '" + self +
                          "' --gtest_filter=" + kSelfFilter + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

}  // namespace
}  // namespace nimbrook::netinfo
