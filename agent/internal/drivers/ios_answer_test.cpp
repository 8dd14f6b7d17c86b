#include "internal/drivers/ios_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::drivers {
namespace {

// What IOS prints after a line: each answer marked refusal (the line was not taken) or notice
// (it was, and IOS says what else happened or what to mind).
TEST(IOSAnswer, RealAnswers) {
  struct Case {
    const char* answer;
    bool refusal;
  };
  const Case cases[] = {
      // Refusals.
      {"% Invalid input detected at '^' marker.", true},
      {"% Incomplete command.", true},
      {"% Ambiguous command:  \"neighbor 10.0.0.2 r\"", true},
      {"% Unknown command or computer name, or unable to find computer address", true},
      {"%Error opening tftp://10.0.0.9/r1.cfg (Timed out)", true},
      {"% Error: route-map RM-IN is locked by another session", true},
      {"ERROR: Can not have both a user password and a user secret. Please choose one or the "
       "other.",
       true},
      {"ERROR: The secret you entered is not a valid encrypted secret.", true},
      {"Command authorization failed.", true},
      {"command authorization failed", true},
      {"Command rejected: Bad neighbor", true},
      {"% Authorization failed.", true},
      {"% Bad mask /24 for address 10.0.0.1", true},
      {"% 10.0.12.0 overlaps with GigabitEthernet1", true},
      {"% Specify remote-as or peer-group commands first", true},
      {"% Invalid IP address", true},
      {"% Create the peer-group first", true},
      {"% Activate the neighbor for the address family first", true},
      {"%Inconsistent address and mask", true},
      // Notices: the line was taken.
      {"% Interface GigabitEthernet2 IPv4 disabled and address(es) removed due to enabling VRF "
       "CUST-A",
       false},
      {"% OSPF: Reload or use \"clear ip ospf process\" command, for this to take effect", false},
      {"% Access VLAN does not exist. Creating vlan 30", false},
      {"%Portfast has been configured on GigabitEthernet1/0/6 but will only have effect when the "
       "interface is in a non-trunking mode.",
       false},
      {"% Warning: use /31 mask on non point-to-point interface cautiously", false},
      {"%Warning: inbound soft reconfiguration off", false},
      {"% NOTE: takes effect at the next session reset", false},
      {"%LINK-3-UPDOWN: Interface GigabitEthernet2, changed state to up", false},
      {"*Dec 16 07:53:28.123: %SYS-5-CONFIG_I: Configured from console by admin on vty0", false},
      {"%SYS-3-ERROR: not a refusal of the line but a log message", false},
      {"Command accepted but obsolete, unreleased or unsupported; see documentation.", false},
      {"Command authorization failed twice", false},
      {"Informational: the neighbor is not found in the table yet", false},
      // Lines that may already be in place, typed again.
      {"% Duplicate sequence number", false},
      {"% similar static entry (10.0.0.5 -> 192.168.5.5) already exists", false},
      {"Device mode already VTP TRANSPARENT.", false},
      {"Entry already running and cannot be modified (only can delete (no) and start over)", false},
      {"%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(IsIOSRefusal(c.answer), c.refusal);
    const IOSAnswer a = ReadIOSAnswer(std::string("  ") + c.answer + "\r\n");
    EXPECT_EQ(a.Refusals,
              c.refusal ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    EXPECT_EQ(a.Notices,
              c.refusal ? std::vector<std::string>{} : std::vector<std::string>{c.answer});
  }
  for (const auto& f : IOSRefusalForms()) EXPECT_FALSE(f.Source.empty()) << f.Words;
}

TEST(IOSAnswer, CaretMarkerAndLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> refusals, notices;
  };
  const Case cases[] = {
      {"the caret's reason",
       "         ^\r\n% Invalid input detected at '^' marker.\r\n\r\n",
       {"% Invalid input detected at '^' marker."},
       {}},
      {"a reason without a form of the table",
       "   ^\nNot allowed here\n",
       {"Not allowed here"},
       {}},
      {"a lone caret", "   ^\n", {"^"}, {}},
      {"notice, then refusal",
       "% Warning: x\r\n%Error: busy\r\n",
       {"%Error: busy"},
       {"% Warning: x"}},
      {"blank", " \r\n\n", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IOSAnswer a = ReadIOSAnswer(c.text);
    EXPECT_EQ(a.Refusals, c.refusals);
    EXPECT_EQ(a.Notices, c.notices);
  }
}

}  // namespace
}  // namespace nimbrook::drivers
