#include "internal/drivers/frr/clear_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::frr {
namespace {

// FRR's answers to "clear bgp <peer> [soft]", as vtysh prints them (exit 0 for every one).
TEST(ClearOutput, RefusalsAndAnswersTaken) {
  struct Case {
    const char* name;
    std::string out;
    std::string refusal;
    std::vector<std::string> notices = {};
  };
  const std::vector<Case> cases = {
      {"taken, nothing printed", "", ""},
      {"taken, blank lines", "\n  \n", ""},
      {"no BGP instance in the default VRF", "No BGP process is configured\n",
       "No BGP process is configured"},
      {"an unknown neighbour", "%BGP: Unknown neighbor - \"192.0.2.11\"\n",
       "%BGP: Unknown neighbor - \"192.0.2.11\""},
      {"a refusal with a blank after the marker", "% BGP: Unknown neighbor - \"10.0.0.2\"",
       "% BGP: Unknown neighbor - \"10.0.0.2\""},
      {"a command vtysh does not know", "% Unknown command: clear bgp 192.0.2.11 sfot\n",
       "% Unknown command: clear bgp 192.0.2.11 sfot"},
      {"a family the neighbour lacks",
       "%BGP: Enable ipv6 unicast address family for the neighbor 2001:db8::1\n",
       "%BGP: Enable ipv6 unicast address family for the neighbor 2001:db8::1"},
      // A refusal over two lines is kept whole; one after a notice still refuses.
      {"a soft reset the neighbour cannot take",
       "%BGP: Inbound soft reconfig for 10.0.0.2 not possible as it\n      has neither refresh "
       "capability, nor inbound soft reconfig\n",
       "%BGP: Inbound soft reconfig for 10.0.0.2 not possible as it\n      has neither refresh "
       "capability, nor inbound soft reconfig"},
      {"a notice before the refusal", "note: something\n  No BGP process is configured\n",
       "note: something\n  No BGP process is configured"},
      {"a named instance not there", "Can't find BGP instance RED\n",
       "Can't find BGP instance RED"},
      {"an address bgpd cannot read", "Malformed address or name: 10.0.0.256\n",
       "Malformed address or name: 10.0.0.256"},
      // Anything else is shown, and the command stands as taken.
      {"taken with a notice",
       "  BGP: peer 10.0.0.2 reset requested \r\n\n",
       "",
       {"BGP: peer 10.0.0.2 reset requested"}},
      // A refusal's words inside a line are no refusal: only where a line begins.
      {"the words elsewhere",
       "peer says: No BGP process is configured; 100% done\n",
       "",
       {"peer says: No BGP process is configured; 100% done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClearAnswer a = ReadClearBGPAnswer(c.out);
    EXPECT_EQ(a.Refusal, c.refusal);
    EXPECT_EQ(a.Notices, c.notices);
    // Only bgpd's own "unknown neighbor" says the view has no such peer.
    EXPECT_EQ(UnknownNeighbor(a.Refusal),
              std::string_view(c.name) == "an unknown neighbour" ||
                  std::string_view(c.name) == "a refusal with a blank after the marker");
  }
}

}  // namespace
}  // namespace nimbrook::frr
