/*
 * Reads access-list names and interface filter bindings from IOS XR configuration replies and
 * converts the firewall view to JSON. Each parser returns nullopt when the reply lacks its
 * container tag, and an empty list when the container is there but holds nothing usable. Elements
 * are sliced with xrExactBlocks, so a near name such as access-x is never taken for access.
 */
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

void to_json(drivers::Json& j, const ObservedFilter& v) {
  j = drivers::Json{{"name", v.Name}, {"family", v.Family}};
}

void to_json(drivers::Json& j, const ObservedBinding& v) {
  j = drivers::Json{{"interface", v.Interface}, {"direction", v.Direction}, {"policy", v.Policy}};
}

// Empty lists are set to JSON arrays explicitly, so both keys always hold an array, even when
// empty.
void to_json(drivers::Json& j, const ObservedFirewall& v) {
  j = drivers::Json::object();
  j["policies"] = v.Policies;
  j["bindings"] = v.Bindings;
  if (v.Policies.empty()) j["policies"] = drivers::Json::array();
  if (v.Bindings.empty()) j["bindings"] = drivers::Json::array();
}

std::optional<std::vector<std::string>> ParseIosXrAclNames(std::string_view reply,
                                                           std::string_view nameElement) {
  if (reply.find("<accesses") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  // seen holds views into reply, which outlives the loop. Names are trimmed before the check, so "
  // A " and "A" count as one.
  std::unordered_set<std::string_view> seen;
  for (std::string_view block : xrExactBlocks(reply, "access")) {
    const std::string_view name = base::TrimSpace(extractXMLValue(block, nameElement));
    if (!name.empty() && seen.insert(name).second) out.emplace_back(name);
  }
  return out;
}

std::optional<std::vector<ObservedBinding>> ParseIosXrAclBindings(std::string_view reply) {
  if (reply.find("<interface-configurations") == std::string_view::npos) return std::nullopt;
  std::vector<ObservedBinding> out;
  for (std::string_view ic : xrExactBlocks(reply, "interface-configuration")) {
    const std::string_view name = base::TrimSpace(extractXMLValue(ic, "interface-name"));
    // An interface-configuration without a name yields no binding at all.
    if (name.empty()) continue;
    // Per interface, bindings come out with ipv4 before ipv6 and, within each filter, inbound
    // before outbound, whatever order the reply uses. An outbound-first ipv4 block still yields
    // the ingress binding first.
    for (std::string_view family : {"ipv4-packet-filter", "ipv6-packet-filter"}) {
      for (std::string_view fb : xrExactBlocks(ic, family)) {
        for (auto [element, word] :
             {std::pair<std::string_view, std::string_view>{"inbound", "ingress"},
              {"outbound", "egress"}}) {
          for (std::string_view db : xrExactBlocks(fb, element)) {
            const std::string_view acl = base::TrimSpace(extractXMLValue(db, "acl-name-array"));
            if (acl.empty()) continue;
            out.push_back(ObservedBinding{std::string(name), std::string(word), std::string(acl)});
          }
        }
      }
    }
  }
  return out;
}

}  // namespace nimbrook::iosxr
