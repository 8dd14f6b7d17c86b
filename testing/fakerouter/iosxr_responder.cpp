#include "iosxr_responder.h"

#include <fmt/format.h>

#include "internal/base/files.h"

namespace nimbrook::fakerouter {

namespace {

std::string ns(std::string_view module) {
  return fmt::format("http://cisco.com/ns/yang/{}", module);
}

// The get-config filter element of a module, exactly as the client writes it.
std::string filter(std::string_view element, std::string_view module) {
  return fmt::format("<{} xmlns=\"{}\"/>", element, ns(module));
}

}  // namespace

std::string IosXrFixtureDir() { return NB_IOSXR_FIXTURE_DIR; }

const std::vector<IosXrFixture>& IosXrFixtures() {
  static const std::vector<IosXrFixture> kTable = {
      {"<process-info/>", "bgp-oper-summary.xml"},
      {"<neighbor-address>", "bgp-oper-received.xml"},
      {ns("Cisco-IOS-XR-ipv4-bgp-oper"), "bgp-oper-neighbors.xml"},
      {filter("system-time", "Cisco-IOS-XR-shellutil-oper"), "version.xml"},
      {filter("routing-policy", "Cisco-IOS-XR-policy-repository-cfg"), "routing-policy.xml"},
      {filter("router-static", "Cisco-IOS-XR-ip-static-cfg"), "router-static.xml"},
      {filter("ipv4-acl-and-prefix-list", "Cisco-IOS-XR-ipv4-acl-cfg"), "ipv4-acl.xml"},
      {filter("ipv6-acl-and-prefix-list", "Cisco-IOS-XR-ipv6-acl-cfg"), "ipv6-acl.xml"},
      {filter("interface-configurations", "Cisco-IOS-XR-ifmgr-cfg"),
       "interface-configurations.xml"},
      {filter("mpls-ldp", "Cisco-IOS-XR-mpls-ldp-cfg"), "mpls-ldp.xml"},
      {filter("rsvp", "Cisco-IOS-XR-ip-rsvp-cfg"), "rsvp.xml"},
      {filter("ospf", "Cisco-IOS-XR-ipv4-ospf-cfg"), "ospf.xml"},
      {filter("ospfv3", "Cisco-IOS-XR-ipv6-ospfv3-cfg"), "ospfv3.xml"},
      {filter("isis", "Cisco-IOS-XR-clns-isis-cfg"), "isis.xml"},
      {filter("bgp", "Cisco-IOS-XR-ipv4-bgp-cfg"), "bgp-cfg.xml"},
      {filter("vrfs", "Cisco-IOS-XR-infra-rsi-cfg"), "vrfs.xml"},
  };
  return kTable;
}

base::Result<std::string> ReadIosXrFixture(std::string_view file, const std::string& dir) {
  return base::ReadFile(dir + "/" + std::string(file));
}

std::vector<std::string> IosXrCapabilities() {
  std::vector<std::string> caps = {
      std::string(kBase10),
      std::string(kBase11),
      "urn:ietf:params:netconf:capability:candidate:1.0",
      "urn:ietf:params:netconf:capability:validate:1.1",
      "urn:ietf:params:netconf:capability:rollback-on-error:1.0",
  };
  const std::pair<std::string_view, std::string_view> modules[] = {
      {"Cisco-IOS-XR-ipv4-bgp-cfg", "2023-03-01"},
      {"Cisco-IOS-XR-policy-repository-cfg", "2022-09-08"},
      {"Cisco-IOS-XR-ifmgr-cfg", "2021-11-10"},
      {"Cisco-IOS-XR-ip-static-cfg", "2020-01-29"},
      {"Cisco-IOS-XR-ipv4-bgp-oper", "2023-01-12"},
  };
  for (const auto& [m, rev] : modules) {
    caps.push_back(fmt::format("{}?module={}&amp;revision={}", ns(m), m, rev));
  }
  return caps;
}

base::Result<NetconfOptions> IosXrNetconf(const std::string& dir) {
  NetconfOptions opts;
  opts.SessionID = "2718";
  opts.Capabilities = IosXrCapabilities();
  for (const auto& f : IosXrFixtures()) {
    auto body = ReadIosXrFixture(f.File, dir);
    if (!body) return base::Fail(base::wrap(body.error(), "fixture {}", f.File));
    NetconfReply r;
    r.Match = f.Match;
    r.Body = std::move(*body);
    opts.Replies.push_back(std::move(r));
  }
  return opts;
}

std::string IosXrRPCError(std::string_view message) {
  return fmt::format(
      "<rpc-error><error-type>application</error-type><error-tag>operation-failed</error-tag>"
      "<error-severity>error</error-severity><error-message xml:lang=\"en\">{}</error-message>"
      "</rpc-error>",
      message);
}

}  // namespace nimbrook::fakerouter
