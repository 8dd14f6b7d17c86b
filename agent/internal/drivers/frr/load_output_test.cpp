#include "internal/drivers/frr/load_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::frr {
namespace {

// What FRR 8.4.4's `vtysh -f` printed for these loads on a router running zebra, bgpd and
// staticd, with its exit status, as the agent reads it: standard output alone after exit 0,
// standard output, a line feed and standard error after any other.
struct Captured {
  const char* load;  // the loaded lines, "|" between them
  int exit;
  std::string output;
  std::vector<std::string> refusals;
};

const std::string kTransaction =
    "% Configuration failed.\n\nError type: validation\nError description: blackhole: Nexthop "
    "interface name can not be from reserved keywords(Null0, reject, blackhole)\nThe following "
    "commands were dynamically grouped into the same transaction and rejected:\n- ip route "
    "10.202.0.0/16 blackhole nexthop-vrf CUST\n- ip route 10.203.0.0/16 blackhole";

const Captured kCaptured[] = {
    // A transaction a daemon refused, a valid line of it included: exit 0.
    {"ip route 10.202.0.0/16 blackhole nexthop-vrf CUST|ip route 10.203.0.0/16 blackhole",
     0,
     kTransaction,
     {"% Configuration failed."}},
    // Two daemons (zebra and bgpd hold route maps and prefix lists) refuse the same one.
    {"route-map RM-Z permit 10| call RM-NOTTHERE| on-match goto 5|exit",
     0,
     "% Configuration failed.\n\nError type: validation\nThe following commands were "
     "dynamically grouped into the same transaction and rejected:\n- route-map RM-Z permit 10\n-"
     "  call RM-NOTTHERE\n-  on-match goto 5\n% Configuration failed.\n\nError type: "
     "validation\nThe following commands were dynamically grouped into the same transaction and "
     "rejected:\n- route-map RM-Z permit 10\n-  call RM-NOTTHERE\n-  on-match goto 5",
     {"% Configuration failed.", "% Configuration failed."}},
    {"ip prefix-list PL-B seq 5 permit 10.0.0.0/8 ge 4",
     0,
     "% Configuration failed.\n\nError type: validation\nError description: Invalid prefix "
     "range for 10.0.0.0/8: Make sure that mask length <= ge <= le\nThe following commands were "
     "dynamically grouped into the same transaction and rejected:\n- ip prefix-list PL-B seq 5 "
     "permit 10.0.0.0/8 ge 4",
     {"% Configuration failed."}},
    // One command refused by bgpd: exit 0.
    {"route-map RM-Z permit 10| set local-preference abc|exit",
     0,
     "% [BGP] Argument form is unsupported or malformed.",
     {"% [BGP] Argument form is unsupported or malformed."}},
    // Notices: the lines took, or had nothing to do.
    {"router bgp 65001| address-family ipv4 unicast|  aggregate-address 10.0.0.0/8|  "
     "aggregate-address 10.0.0.0/8| exit-address-family|exit",
     0,
     "There is already same aggregate network.",
     {}},
    {"log monitor",
     0,
     "% \"log monitor\" is deprecated and does nothing.\n% \"log monitor\" is deprecated and "
     "does nothing.\n% \"log monitor\" is deprecated and does nothing.",
     {}},
    {"ip prefix-list PL-A seq 5 permit 10.1.0.0/16", 0, "", {}},
    // vtysh's own reports come with an exit status other than 0, after any later line too.
    {"this is not a command|ip prefix-list PL-Q seq 5 permit 10.0.0.0/8",
     2,
     "line 1: % Unknown command[4]: this is not a command",
     {"line 1: % Unknown command[4]: this is not a command"}},
    {"ip prefix-list",
     4,
     "line 1: % Command incomplete[4]: ip prefix-list",
     {"line 1: % Command incomplete[4]: ip prefix-list"}},
    {"router o",
     3,
     "line 1: % Ambiguous command[4]: router o",
     {"line 1: % Ambiguous command[4]: router o"}},
    {"bgp community-list standard CL-A seq 5 permit 65001:x",
     13,
     "% Malformed community-list value\nline 1: Failure to communicate[13] to bgpd, line: bgp "
     "community-list standard CL-A seq 5 permit 65001:x",
     {"% Malformed community-list value",
      "line 1: Failure to communicate[13] to bgpd, line: bgp community-list standard CL-A seq 5 "
      "permit 65001:x"}},
    {"bgp as-path access-list AS-A seq 5 permit ((",
     13,
     "can't compile regexp ((\nline 1: Failure to communicate[13] to bgpd, line: bgp as-path "
     "access-list AS-A seq 5 permit ((",
     {"line 1: Failure to communicate[13] to bgpd, line: bgp as-path access-list AS-A seq 5 "
      "permit (("}},
    {"router bgp 65001| neighbor 1.2.3.4 route-map X in|exit",
     13,
     "% Specify remote-as or peer-group commands first\nline 2: Failure to communicate[13] to "
     "bgpd, line:  neighbor 1.2.3.4 route-map X in",
     {"% Specify remote-as or peer-group commands first",
      "line 2: Failure to communicate[13] to bgpd, line:  neighbor 1.2.3.4 route-map X in"}},
    {"ip route 10.206.0.0/16 blackhole nexthop-vrf CUST|this is not a command",
     2,
     "% Configuration failed.\n\nError type: validation\nError description: blackhole: Nexthop "
     "interface name can not be from reserved keywords(Null0, reject, blackhole)\nThe following "
     "commands were dynamically grouped into the same transaction and rejected:\n- ip route "
     "10.206.0.0/16 blackhole nexthop-vrf CUST\nline 2: % Unknown command[4]: this is not a "
     "command",
     {"% Configuration failed.", "line 2: % Unknown command[4]: this is not a command"}},
};

// Every load whose output names a line that did not take is refused, whatever the exit status;
// after exit 0 the output is the only witness.
TEST(LoadOutputTest, CapturedOutputsOfFRR84) {
  for (const auto& c : kCaptured) {
    SCOPED_TRACE(c.load);
    const auto got = loadRefusals(c.output);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.refusals);
    // A refused load fails whether or not vtysh said so in its exit status.
    const bool failed = c.exit != 0 || !got.empty();
    EXPECT_EQ(failed, c.exit != 0 || !c.refusals.empty());
  }
}

TEST(LoadOutputTest, NoticesAndEdges) {
  struct Case {
    std::string line;
    bool notice;
  } cases[] = {
      {"% \"log monitor\" is deprecated and does nothing.", true},
      {"%% No-RIB option is already set, nothing to do here.", true},
      {"% Warning: ownership and permission bits are only applied when creating", true},
      {"%% WARNING: profile x is not known in this version", true},
      {"% Configuration failed.", false},
      {"%% MPLS not turned on in kernel, ignoring command", false},
      {"There is already same aggregate network.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loadNotice(c.line), c.notice) << c.line;
  EXPECT_TRUE(loadRefusals("").empty());
  EXPECT_TRUE(loadRefusals("\n\n  \n").empty());
  EXPECT_TRUE(loadRefusals("line x: % y\nline : z\nlines 3: %").empty());
  EXPECT_EQ(loadRefusals("  %% MPLS not turned on in kernel, ignoring command  \r\n%").size(), 2u);
}

}  // namespace
}  // namespace nimbrook::frr
