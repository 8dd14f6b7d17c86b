#include <initializer_list>

#include "internal/base/text.h"
#include "internal/netconf/junos_parsers.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::netconf {

using base::Fail;
using base::Result;
using base::Status;

namespace doc {

namespace {

std::string openTag(int id) {
  return fmt::format("<rpc message-id=\"{}\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">",
                     id);
}

// Fixed layout: the opening tag, the operation's lines, "</rpc>", joined by line feeds.
std::string fixed(int id, std::initializer_list<std::string_view> lines) {
  std::string out = openTag(id);
  for (std::string_view l : lines) {
    out += '\n';
    out += l;
  }
  out += "\n</rpc>";
  return out;
}

std::string indent(int n, std::string_view text) { return std::string(n, ' ') + std::string(text); }

// The opening lines shared by the three IOS XR BGP operational gets, around their own lines.
std::string xrBGPGet(int id, std::initializer_list<std::string> own) {
  std::string out = openTag(id);
  auto line = [&](int n, std::string_view text) {
    out += '\n';
    out += indent(n, text);
  };
  line(2, "<get>");
  line(4, "<filter type=\"subtree\">");
  line(6, "<bgp xmlns=\"" + XRNamespace("Cisco-IOS-XR-ipv4-bgp-oper") + "\">");
  line(8, "<instances><instance><instance-name>default</instance-name>");
  for (const auto& l : own) {
    out += '\n';
    out += l;
  }
  line(8, "</instance></instances>");
  line(6, "</bgp>");
  line(4, "</filter>");
  line(2, "</get>");
  out += "\n</rpc>";
  return out;
}

}  // namespace

std::string XRNamespace(std::string_view module) {
  return "http://cisco.com/ns/yang/" + std::string(module);
}

std::string Lock() { return fixed(1, {"  <lock><target><candidate/></target></lock>"}); }
std::string Unlock() { return fixed(2, {"  <unlock><target><candidate/></target></unlock>"}); }

std::string LoadSetConfig(std::string_view text) {
  const std::string escaped = EscapeXMLText(text);
  return fixed(3, {"  <load-configuration action=\"set\">", "    <configuration-set>", escaped,
                   "    </configuration-set>", "  </load-configuration>"});
}

std::string CommitCheck() {
  return fixed(4, {"  <commit-configuration><check/></commit-configuration>"});
}

std::string CommitConfirmed(int minutes) {
  const std::string timeout = fmt::format("    <confirm-timeout>{}</confirm-timeout>", minutes);
  return fixed(
      5, {"  <commit-configuration>", "    <confirmed/>", timeout, "  </commit-configuration>"});
}

std::string Commit() { return fixed(6, {"  <commit-configuration/>"}); }

std::string Rollback(int n) {
  const std::string line =
      fmt::format("  <load-configuration rollback=\"{}\" xmlns=\"{}\"/>", n, kJunosXnmNamespace);
  return fixed(7, {line});
}

std::string CompareConfiguration() {
  return fixed(7, {"  <get-configuration compare=\"rollback\" rollback=\"0\" format=\"set\"/>"});
}

std::string DiscardChanges() { return fixed(8, {"  <discard-changes/>"}); }

std::string GetConfig(std::string_view filter) {
  std::string f;
  if (!filter.empty()) f = fmt::format("<filter type=\"subtree\">{}</filter>", filter);
  return fixed(9, {fmt::format("  <get-config><source><running/></source>{}</get-config>", f)});
}

std::string GetConfigurationSet() { return fixed(10, {"  <get-configuration format=\"set\"/>"}); }

std::string GetRPC(std::string_view body) { return openTag(10) + std::string(body) + "</rpc>"; }

std::string GetReceivedPrefixes(std::string_view peer) {
  return GetRPC(fmt::format(
      "<get-route-information><receive-protocol-name>bgp</receive-protocol-name><peer>{}</peer>"
      "</get-route-information>",
      EscapeXMLText(peer)));
}

std::string GetAdvertisedPrefixes(std::string_view neighbor) {
  return GetRPC(fmt::format(
      "<get-route-information><advertising-protocol-name>bgp</advertising-protocol-name>"
      "<neighbor>{}</neighbor></get-route-information>",
      EscapeXMLText(neighbor)));
}

std::string GetBGPNeighborDetail(std::string_view address) {
  return GetRPC(
      fmt::format("<get-bgp-neighbor-information><neighbor-address>{}</neighbor-address>"
                  "</get-bgp-neighbor-information>",
                  EscapeXMLText(address)));
}

std::string ClearBGPNeighbor(std::string_view address, bool soft, std::string_view instance) {
  std::string inner = fmt::format("<neighbor>{}</neighbor>", EscapeXMLText(address));
  if (!instance.empty()) inner += fmt::format("<instance>{}</instance>", EscapeXMLText(instance));
  if (soft) inner += "<soft-inbound/>";
  return GetRPC(fmt::format("<clear-bgp-neighbor>{}</clear-bgp-neighbor>", inner));
}

std::string XRValidate() {
  return fixed(20, {"  <validate><source><candidate/></source></validate>"});
}

std::string XRCommit() { return fixed(21, {"  <commit/>"}); }

std::string XRRollback() {
  // The module's RPC for "the last N commits"; its input leaves go straight under it, and force
  // is a boolean leaf.
  const std::string open = "  <roll-back-configuration-last xmlns=\"" +
                           XRNamespace("Cisco-IOS-XR-cfgmgr-rollback-act") + "\">";
  return fixed(22, {open, "    <count>1</count>", "    <force>true</force>",
                    "  </roll-back-configuration-last>"});
}

std::string XRFilter(std::string_view element, std::string_view module) {
  return fmt::format("<{} xmlns=\"{}\"/>", element, XRNamespace(module));
}

std::string XRGetBGPSummary() {
  return xrBGPGet(23, {indent(10, "<instance-active><default-vrf><global><process-info/>"),
                       indent(10, "</global></default-vrf></instance-active>")});
}

std::string XRGetBGPNeighbors() {
  return xrBGPGet(24, {indent(10, "<instance-active>"),
                       indent(12, "<default-vrf><neighbors><neighbor/></neighbors></default-vrf>"),
                       indent(12, "<vrfs><vrf><neighbors><neighbor/></neighbors></vrf></vrfs>"),
                       indent(10, "</instance-active>")});
}

std::string XRGetReceivedPrefixes(std::string_view address) {
  return xrBGPGet(
      25,
      {indent(10, "<instance-active><default-vrf><neighbors><neighbor>"),
       indent(12, fmt::format("<neighbor-address>{}</neighbor-address>", EscapeXMLText(address))),
       indent(10, "</neighbor></neighbors></default-vrf></instance-active>")});
}

}  // namespace doc

namespace {

Status errorOnly(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Status Session::Lock() { return errorOnly(RPC(doc::Lock())); }
Status Session::Unlock() { return errorOnly(RPC(doc::Unlock())); }

Result<std::vector<std::string>> Session::LoadSetConfig(std::string_view text) {
  auto reply = RPC(doc::LoadSetConfig(text));
  if (!reply) return Fail(reply.error());
  if (reply->find("<load-error-count>") != std::string::npos &&
      reply->find("<load-error-count>0</load-error-count>") == std::string::npos) {
    return base::Failf("load-configuration reported errors: {}", *reply);
  }
  return ParseRPCWarnings(*reply);
}

Status Session::CommitCheck() { return errorOnly(RPC(doc::CommitCheck())); }
Status Session::CommitConfirmed(int minutes) {
  return errorOnly(RPC(doc::CommitConfirmed(minutes)));
}
Status Session::Commit() { return errorOnly(RPC(doc::Commit())); }
Status Session::Rollback(int n) { return errorOnly(RPC(doc::Rollback(n))); }
Result<std::string> Session::CompareConfiguration() { return RPC(doc::CompareConfiguration()); }
Status Session::DiscardChanges() { return errorOnly(RPC(doc::DiscardChanges())); }

Result<std::string> Session::getConfig(std::string_view filter) {
  return RPC(doc::GetConfig(filter));
}
Result<std::string> Session::getRPC(std::string_view body) { return RPC(doc::GetRPC(body)); }
Result<std::string> Session::GetConfig(FixedXML filter) { return getConfig(filter.text()); }
Result<std::string> Session::GetRPC(FixedXML body) { return getRPC(body.text()); }

Result<std::string> Session::GetConfigurationSet() {
  auto reply = RPC(doc::GetConfigurationSet());
  if (!reply) return reply;
  constexpr std::string_view kOpen = "<configuration-set>", kClose = "</configuration-set>";
  std::string_view text = *reply;
  size_t start = text.find(kOpen);
  if (start != std::string_view::npos) {
    text.remove_prefix(start + kOpen.size());
    size_t end = text.find(kClose);
    if (end != std::string_view::npos) text = text.substr(0, end);
  }
  return std::string(base::TrimSpace(text));
}

Result<std::string> Session::GetSystemInformation() {
  return getRPC("<get-software-information/>");
}
Result<std::string> Session::GetBGPSummary() { return getRPC("<get-bgp-summary-information/>"); }
Result<std::string> Session::GetBGPNeighbors() { return getRPC("<get-bgp-neighbor-information/>"); }
Result<std::string> Session::GetInterfacesTerse() {
  return getRPC("<get-interface-information><terse/></get-interface-information>");
}
Result<std::string> Session::GetReceivedPrefixes(std::string_view peer) {
  return RPC(doc::GetReceivedPrefixes(peer));
}
Result<std::string> Session::GetAdvertisedPrefixes(std::string_view neighbor) {
  return RPC(doc::GetAdvertisedPrefixes(neighbor));
}
Result<std::string> Session::GetBGPNeighborDetail(std::string_view address) {
  return RPC(doc::GetBGPNeighborDetail(address));
}
Result<std::string> Session::ClearBGPNeighbor(std::string_view address, bool soft,
                                              std::string_view instance) {
  return RPC(doc::ClearBGPNeighbor(address, soft, instance));
}
Result<std::string> Session::GetPolicyOptions() {
  return getConfig("<configuration><policy-options/></configuration>");
}
Result<std::string> Session::GetInterfacesConfig() {
  return getConfig("<configuration><interfaces/></configuration>");
}

Status Session::XRValidate() { return errorOnly(RPC(doc::XRValidate())); }
Status Session::XRCommit() { return errorOnly(RPC(doc::XRCommit())); }
Status Session::XRRollback() { return errorOnly(RPC(doc::XRRollback())); }

#define NB_XR_GETTER(Name, Element, Module) \
  Result<std::string> Session::Name() { return getConfig(doc::XRFilter(Element, Module)); }
NB_XR_GETTER(XRGetVersion, "system-time", "Cisco-IOS-XR-shellutil-oper")
NB_XR_GETTER(XRGetRoutingPolicy, "routing-policy", "Cisco-IOS-XR-policy-repository-cfg")
NB_XR_GETTER(XRGetStaticRoutes, "router-static", "Cisco-IOS-XR-ip-static-cfg")
NB_XR_GETTER(XRGetIPv4ACL, "ipv4-acl-and-prefix-list", "Cisco-IOS-XR-ipv4-acl-cfg")
NB_XR_GETTER(XRGetIPv6ACL, "ipv6-acl-and-prefix-list", "Cisco-IOS-XR-ipv6-acl-cfg")
NB_XR_GETTER(XRGetInterfaceConfigs, "interface-configurations", "Cisco-IOS-XR-ifmgr-cfg")
NB_XR_GETTER(XRGetMplsLdp, "mpls-ldp", "Cisco-IOS-XR-mpls-ldp-cfg")
NB_XR_GETTER(XRGetRsvp, "rsvp", "Cisco-IOS-XR-ip-rsvp-cfg")
NB_XR_GETTER(XRGetOspf, "ospf", "Cisco-IOS-XR-ipv4-ospf-cfg")
NB_XR_GETTER(XRGetOspfv3, "ospfv3", "Cisco-IOS-XR-ipv6-ospfv3-cfg")
NB_XR_GETTER(XRGetIsis, "isis", "Cisco-IOS-XR-clns-isis-cfg")
NB_XR_GETTER(XRGetBGPConfig, "bgp", "Cisco-IOS-XR-ipv4-bgp-cfg")
NB_XR_GETTER(XRGetVrfDefinitions, "vrfs", "Cisco-IOS-XR-infra-rsi-cfg")
#undef NB_XR_GETTER

Result<std::string> Session::XRGetBGPSummary() { return RPC(doc::XRGetBGPSummary()); }
Result<std::string> Session::XRGetBGPNeighbors() { return RPC(doc::XRGetBGPNeighbors()); }
Result<std::string> Session::XRGetReceivedPrefixes(std::string_view address) {
  return RPC(doc::XRGetReceivedPrefixes(address));
}

}  // namespace nimbrook::netconf
