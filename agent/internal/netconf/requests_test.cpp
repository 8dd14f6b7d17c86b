#include <gtest/gtest.h>

#include "internal/netconf/session.h"

namespace nimbrook::netconf {
namespace {

// Byte-exact request documents with their lengths: the router sees exactly these.
TEST(RequestDocumentsTest, Golden) {
  const struct {
    const char* name;
    std::string got;
    std::string want;
    size_t bytes;
  } cases[] = {
      {"ClientHello", std::string(kClientHello),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <capabilities>\n"
       "    <capability>urn:ietf:params:netconf:base:1.0</capability>\n"
       "    <capability>urn:ietf:params:netconf:base:1.1</capability>\n"
       "  </capabilities>\n"
       "</hello>\n"
       "]]>]]>",
       269},
      {"CloseSession", std::string(kCloseSession),
       "<rpc message-id=\"99\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <close-session/>\n"
       "</rpc>",
       95},
      {"Lock", doc::Lock(),
       "<rpc message-id=\"1\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <lock><target><candidate/></target></lock>\n"
       "</rpc>",
       120},
      {"Unlock", doc::Unlock(),
       "<rpc message-id=\"2\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <unlock><target><candidate/></target></unlock>\n"
       "</rpc>",
       124},
      {"LoadSetConfig",
       doc::LoadSetConfig("set system host-name r1\nset policy-options prefix-list A&B <x>"),
       "<rpc message-id=\"3\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <load-configuration action=\"set\">\n"
       "    <configuration-set>\n"
       "set system host-name r1\n"
       "set policy-options prefix-list A&amp;B &lt;x&gt;\n"
       "    </configuration-set>\n"
       "  </load-configuration>\n"
       "</rpc>",
       257},
      {"CommitCheck", doc::CommitCheck(),
       "<rpc message-id=\"4\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <commit-configuration><check/></commit-configuration>\n"
       "</rpc>",
       131},
      {"CommitConfirmed", doc::CommitConfirmed(90),
       "<rpc message-id=\"5\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <commit-configuration>\n"
       "    <confirmed/>\n"
       "    <confirm-timeout>90</confirm-timeout>\n"
       "  </commit-configuration>\n"
       "</rpc>",
       185},
      {"Commit", doc::Commit(),
       "<rpc message-id=\"6\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <commit-configuration/>\n"
       "</rpc>",
       101},
      {"Rollback", doc::Rollback(1),
       "<rpc message-id=\"7\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <load-configuration rollback=\"1\" xmlns=\"http://xml.juniper.net/xnm/1.1/xnm\"/>\n"
       "</rpc>",
       155},
      {"CompareConfiguration", doc::CompareConfiguration(),
       "<rpc message-id=\"7\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-configuration compare=\"rollback\" rollback=\"0\" format=\"set\"/>\n"
       "</rpc>",
       143},
      {"DiscardChanges", doc::DiscardChanges(),
       "<rpc message-id=\"8\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <discard-changes/>\n"
       "</rpc>",
       96},
      {"GetConfigNoFilter", doc::GetConfig(""),
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source></get-config>\n"
       "</rpc>",
       130},
      {"GetPolicyOptions", doc::GetConfig("<configuration><policy-options/></configuration>"),
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source><filter "
       "type=\"subtree\"><configuration><policy-options/></configuration></filter></get-config>\n"
       "</rpc>",
       210},
      {"GetConfigurationSet", doc::GetConfigurationSet(),
       "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-configuration format=\"set\"/>\n"
       "</rpc>",
       112},
      {"GetSystemInformation", doc::GetRPC("<get-software-information/>"),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-software-information/></rpc>",
       102},
      {"GetReceivedPrefixes", doc::GetReceivedPrefixes("192.0.2.1"),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-route-information><receive-protocol-"
       "name>bgp</receive-protocol-name><peer>192.0.2.1</peer></get-route-information></rpc>",
       194},
      {"GetAdvertisedPrefixes", doc::GetAdvertisedPrefixes("2001:db8::1"),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-route-information><advertising-"
       "protocol-name>bgp</advertising-protocol-name><neighbor>2001:db8::1</neighbor></"
       "get-route-information></rpc>",
       212},
      {"GetBGPNeighborDetail", doc::GetBGPNeighborDetail("10.0.0.1&<x>"),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><get-bgp-neighbor-information><neighbor-"
       "address>10.0.0.1&amp;&lt;x&gt;</neighbor-address></get-bgp-neighbor-information></rpc>",
       195},
      {"ClearBGPNeighborSoft", doc::ClearBGPNeighbor("192.0.2.1", true),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><clear-bgp-neighbor><neighbor>192.0.2.1</"
       "neighbor><soft-inbound/></clear-bgp-neighbor></rpc>",
       161},
      {"ClearBGPNeighborHard", doc::ClearBGPNeighbor("192.0.2.1", false),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><clear-bgp-neighbor><neighbor>192.0.2.1</"
       "neighbor></clear-bgp-neighbor></rpc>",
       146},
      {"ClearBGPNeighborInInstance", doc::ClearBGPNeighbor("192.0.2.1", true, "master"),
       "<rpc message-id=\"10\" "
       "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><clear-bgp-neighbor><neighbor>192.0.2.1</"
       "neighbor><instance>master</instance><soft-inbound/></clear-bgp-neighbor></rpc>",
       188},
      {"XRValidate", doc::XRValidate(),
       "<rpc message-id=\"20\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <validate><source><candidate/></source></validate>\n"
       "</rpc>",
       129},
      {"XRCommit", doc::XRCommit(),
       "<rpc message-id=\"21\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <commit/>\n"
       "</rpc>",
       88},
      {"XRRollback", doc::XRRollback(),
       "<rpc message-id=\"22\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <roll-back-configuration-last "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-cfgmgr-rollback-act\">\n"
       "    <count>1</count>\n"
       "    <force>true</force>\n"
       "  </roll-back-configuration-last>\n"
       "</rpc>",
       254},
      {"XRGetVersion", doc::GetConfig(doc::XRFilter("system-time", "Cisco-IOS-XR-shellutil-oper")),
       "<rpc message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get-config><source><running/></source><filter type=\"subtree\"><system-time "
       "xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-shellutil-oper\"/></filter></get-config>\n"
       "</rpc>",
       237},
      {"XRGetBGPSummary", doc::XRGetBGPSummary(),
       "<rpc message-id=\"23\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get>\n"
       "    <filter type=\"subtree\">\n"
       "      <bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\">\n"
       "        <instances><instance><instance-name>default</instance-name>\n"
       "          <instance-active><default-vrf><global><process-info/>\n"
       "          </global></default-vrf></instance-active>\n"
       "        </instance></instances>\n"
       "      </bgp>\n"
       "    </filter>\n"
       "  </get>\n"
       "</rpc>",
       436},
      {"XRGetBGPNeighbors", doc::XRGetBGPNeighbors(),
       "<rpc message-id=\"24\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get>\n"
       "    <filter type=\"subtree\">\n"
       "      <bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\">\n"
       "        <instances><instance><instance-name>default</instance-name>\n"
       "          <instance-active>\n"
       "            <default-vrf><neighbors><neighbor/></neighbors></default-vrf>\n"
       "            <vrfs><vrf><neighbors><neighbor/></neighbors></vrf></vrfs>\n"
       "          </instance-active>\n"
       "        </instance></instances>\n"
       "      </bgp>\n"
       "    </filter>\n"
       "  </get>\n"
       "</rpc>",
       522},
      {"XRGetReceivedPrefixes", doc::XRGetReceivedPrefixes("192.0.2.7"),
       "<rpc message-id=\"25\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
       "  <get>\n"
       "    <filter type=\"subtree\">\n"
       "      <bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\">\n"
       "        <instances><instance><instance-name>default</instance-name>\n"
       "          <instance-active><default-vrf><neighbors><neighbor>\n"
       "            <neighbor-address>192.0.2.7</neighbor-address>\n"
       "          </neighbor></neighbors></default-vrf></instance-active>\n"
       "        </instance></instances>\n"
       "      </bgp>\n"
       "    </filter>\n"
       "  </get>\n"
       "</rpc>",
       507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.got.size(), c.bytes);
  }
}

TEST(RequestDocumentsTest, EveryXRGetterFilter) {
  const struct {
    const char* element;
    const char* module;
  } getters[] = {
      {"system-time", "Cisco-IOS-XR-shellutil-oper"},
      {"routing-policy", "Cisco-IOS-XR-policy-repository-cfg"},
      {"router-static", "Cisco-IOS-XR-ip-static-cfg"},
      {"ipv4-acl-and-prefix-list", "Cisco-IOS-XR-ipv4-acl-cfg"},
      {"ipv6-acl-and-prefix-list", "Cisco-IOS-XR-ipv6-acl-cfg"},
      {"interface-configurations", "Cisco-IOS-XR-ifmgr-cfg"},
      {"mpls-ldp", "Cisco-IOS-XR-mpls-ldp-cfg"},
      {"rsvp", "Cisco-IOS-XR-ip-rsvp-cfg"},
      {"ospf", "Cisco-IOS-XR-ipv4-ospf-cfg"},
      {"ospfv3", "Cisco-IOS-XR-ipv6-ospfv3-cfg"},
      {"isis", "Cisco-IOS-XR-clns-isis-cfg"},
      {"bgp", "Cisco-IOS-XR-ipv4-bgp-cfg"},
      {"vrfs", "Cisco-IOS-XR-infra-rsi-cfg"},
  };
  for (const auto& g : getters) {
    EXPECT_EQ(
        doc::XRFilter(g.element, g.module),
        std::string("<") + g.element + " xmlns=\"http://cisco.com/ns/yang/" + g.module + "\"/>");
  }
}

TEST(RequestDocumentsTest, InsertedTextIsEscaped) {
  const std::string hostile = "1.2.3.4</peer><commit-configuration/><peer>&";
  const std::string escaped = "1.2.3.4&lt;/peer&gt;&lt;commit-configuration/&gt;&lt;peer&gt;&amp;";
  for (const std::string& d :
       {doc::GetReceivedPrefixes(hostile), doc::GetAdvertisedPrefixes(hostile),
        doc::GetBGPNeighborDetail(hostile), doc::ClearBGPNeighbor(hostile, false),
        doc::XRGetReceivedPrefixes(hostile), doc::LoadSetConfig(hostile)}) {
    EXPECT_NE(d.find(escaped), std::string::npos) << d;
    EXPECT_EQ(d.find("<commit-configuration/>"), std::string::npos) << d;
  }
}

}  // namespace
}  // namespace nimbrook::netconf
