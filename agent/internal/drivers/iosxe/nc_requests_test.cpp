/*
 * Checks every request body byte for byte, the managed-name and escaping rules, and community-list
 * extraction on a document that mixes deleted, expanded, standard, entry-less and
 * control-character lists. Expected values are literal strings, so a change to any builder in
 * nc_requests.cpp shows up here.
 */
#include "internal/drivers/iosxe/nc_requests.h"

#include <gtest/gtest.h>

namespace nimbrook::iosxe {
namespace {

using V = std::vector<std::string>;

// Byte-exact request bodies, each with its length so an accidental change shows twice.
TEST(IosXERequests, GoldenBodies) {
  // bytes repeats the expected length. For example, the two EditConfig cases differ by 6:
  // "candidate" is 2 bytes longer than "running", and "<x/>" adds 4.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
    size_t bytes;
  };
  // Lock gives 42 bytes: <lock> 6, <target> 8, <candidate/> 12, </target> 9, </lock> 7.
  const std::vector<Case> cases = {
      {"lock", ncdoc::Lock("candidate"), "<lock><target><candidate/></target></lock>", 42},
      {"unlock", ncdoc::Unlock("running"), "<unlock><target><running/></target></unlock>", 44},
      {"edit on candidate", ncdoc::EditConfig("candidate", "<x/>"),
       "<edit-config>\n"
       "    <target><candidate/></target>\n"
       "    <default-operation>merge</default-operation>\n"
       "    <error-option>rollback-on-error</error-option>\n"
       "    <config><x/></config>\n"
       "  </edit-config>",
       190},
      {"edit on running", ncdoc::EditConfig("running", ""),
       "<edit-config>\n"
       "    <target><running/></target>\n"
       "    <default-operation>merge</default-operation>\n"
       "    <error-option>rollback-on-error</error-option>\n"
       "    <config></config>\n"
       "  </edit-config>",
       184},
      {"rpc", ncdoc::RPC("<commit/>"),
       "<rpc message-id=\"100\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><commit/></rpc>",
       85},
      {"cli block", ncdoc::CLIBlock(xmlEscape("banner \"a<b\" it's & more")),
       "<cli-config-data-block xmlns=\"http://cisco.com/yang/cisco-ia\">banner &quot;a&lt;b&quot; "
       "it's &amp; more</cli-config-data-block>",
       127},
      {"save cisco-ia", ncdoc::SaveConfigIA(),
       "<save-config xmlns=\"http://cisco.com/yang/cisco-ia\"/>", 53},
      {"save rpc", ncdoc::SaveConfigRPC(),
       "<save-config xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-rpc\"/>", 64},
      {"rollback exec", ncdoc::RollbackExec(),
       "<cli xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-rpc\"><exec>configure replace "
       "nvram:startup-config force</exec></cli>",
       118},
      {"legacy community lists", ncdoc::LegacyCommunityLists(),
       "<get-config><source><running/></source><filter type=\"subtree\"><native "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><ip><community-list "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp\"/></ip></native></filter></get-config>",
       230},
      {"legacy prefix lists", ncdoc::LegacyPrefixLists(),
       "<get-config><source><running/></source><filter type=\"subtree\"><native "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><ip><prefix-list/></ip></native>"
       "</filter></get-config>",
       177},
      {"legacy route maps", ncdoc::LegacyRouteMaps(),
       "<get-config><source><running/></source><filter type=\"subtree\"><native "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><route-map "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-route-map\"/></native></filter>"
       "</get-config>",
       222},
      {"version", ncdoc::Version(),
       "<get><filter type=\"subtree\"><native "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\">"
       "<version/></native></filter></get>",
       123},
      {"health", ncdoc::Health(),
       "<get-config><source><running/></source><filter type=\"subtree\"><native "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\"><version/><hostname/></native>"
       "</filter></get-config>",
       175},
      {"bgp", ncdoc::BGPState(),
       "<get><filter type=\"subtree\"><bgp-state-data "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper\"><neighbors><neighbor><afi-safi/>"
       "<vrf-name/><neighbor-id/><description/><up-time/><session-state/><prefix-activity/>"
       "</neighbor></neighbors><address-families><address-family><afi-safi/><vrf-name/>"
       "<bgp-neighbor-summaries/></address-family></address-families></bgp-state-data></filter>"
       "</get>",
       386},
      {"interfaces", ncdoc::Interfaces(),
       "<get><filter type=\"subtree\"><interfaces "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper\"><interface><name/>"
       "<interface-type/><admin-status/><oper-status/><description/><mtu/><vrf/><ipv4/>"
       "<ipv4-subnet-mask/><ipv6-addrs/></interface></interfaces></filter></get>",
       271},
      {"native tag", nativeOpenTag(),
       "<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\">", 61},
  };
  // Both the text and the length are checked per case, with the case name attached to each failure
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(c.got.size(), c.bytes) << c.name;
  }
}

TEST(IosXERequests, ManagedNamesAndEscape) {
  // Includes edge cases: a bare prefix, an embedded space, a wrong letter case, each glob
  // character, the empty string, and a prefix that does not start at the beginning.
  const std::vector<std::pair<std::string, bool>> names = {
      {"CL-X", true},    {"PL-", true},   {"RM-a b", true}, {"NBRK-1", true},
      {"PEER-2", true},  {"PEER", false}, {"rm-x", false},  {"RM-*", false},
      {"PL-[1]", false}, {"CL-?", false}, {"", false},      {"XRM-1", false}};
  for (const auto& [n, want] : names) EXPECT_EQ(isManagedLegacyIOSXEName(n), want) << n;
  // The apostrophe passes through unchanged while the other four characters become entities.
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
}

TEST(IosXERequests, CommunityListEscape) {
  // Three ip elements: the first holds one deleted, one expanded and one standard list; the second
  // holds an entry-less list; the third holds a name with a line feed.
  const std::string doc =
      "<native><ip><community-list xmlns=\"x\"><standard operation=\"delete\"><name>CL-OLD</name>"
      "</standard><expanded><name>CL-E</name><extended_grouping><action>permit</action>"
      "<string>_1:2_</string></extended_grouping><extended_grouping><action></action><string>x"
      "</string></extended_grouping></expanded><standard><name>CL-S</name><permit><permit-list>"
      "1:1</permit-list><permit-list> </permit-list><permit-list>A&amp;B</permit-list></permit>"
      "</standard></community-list></ip><ip><community-list><standard><name>CL-EMPTY</name>"
      "</standard></community-list></ip><ip><community-list><standard><name>CL-X\nusername evil"
      "</name><permit><permit-list>1:1</permit-list></permit></standard></community-list></ip>"
      "<hostname>r</hostname></native>";
  // CL-S comes before CL-E although CL-E appears first in the document, because standard entries
  // are read before expanded ones. The blank permit-list and the grouping with an empty action
  // give no line.
  auto [rest, lines] = extractCommunityListCLI(doc);
  // Removals first; within a block the standard lists come before the expanded ones.
  EXPECT_EQ(lines,
            (V{"no ip community-list standard CL-OLD", "ip community-list standard CL-S permit 1:1",
               "ip community-list standard CL-S permit A&amp;B",
               "ip community-list expanded CL-E permit _1:2_"}));
  // The list that gave no line stays (with its ip element); emptied ip elements go.
  EXPECT_EQ(rest,
            "<native><ip><community-list><standard><name>CL-EMPTY</name></standard>"
            "</community-list></ip><ip><community-list><standard><name>CL-X\nusername evil"
            "</name><permit><permit-list>1:1</permit-list></permit></standard></community-list>"
            "</ip><hostname>r</hostname></native>");
  // An empty line list gives empty text, not an empty XML element.
  EXPECT_EQ(wrapCLIBlock({}), "");
  // "<a x=\"y\">" is not the exact open tag and is skipped. The trailing "<a>4" has no closing
  // tag, so the scan stops there, leaving 1 and 3.
  EXPECT_EQ(allXMLValues("<a>1</a><a x=\"y\">2</a><a>3</a><a>4", "a"), (V{"1", "3"}));
  EXPECT_TRUE(isDeleteOp("<standard operation=\"delete\"><name>x</name>"));
  // The delete attribute sits on a child element after the first '>', so it is not seen.
  EXPECT_FALSE(isDeleteOp("<standard><name operation=\"delete\">x</name>"));
}

}  // namespace
}  // namespace nimbrook::iosxe
