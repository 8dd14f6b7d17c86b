// Readers that tell a peer's routing instance: the neighbour blocks with the instance that holds
// each, the instance a route table belongs to, and the summary's rows with theirs.
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/junos/parsers.h"
#include "internal/drivers/normalize.h"
#include "internal/netconf/junos_parsers.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::junos {

namespace {

std::string trimmed(std::string_view text, std::string_view tag) {
  return std::string(base::TrimSpace(netconf::extractXMLValue(text, tag)));
}

// The instance name as a block writes it: none is the master's.
std::string instanceOf(std::string_view block) {
  std::string rti = trimmed(block, "peer-cfg-rti");
  return rti.empty() ? std::string(kMasterInstance) : rti;
}

}  // namespace

std::vector<InstancePeer> ParseInstancePeers(std::string_view reply) {
  std::vector<InstancePeer> out;
  for (auto& block : netconf::SplitXMLBlocks(reply, "bgp-peer")) {
    std::string addr =
        netconf::normalizeJunosPeerAddress(netconf::extractXMLValue(block, "peer-address"));
    if (addr.empty()) continue;
    std::string inst = instanceOf(block);
    out.push_back({std::move(addr), std::move(inst), std::move(block)});
  }
  return out;
}

bool junosSameAddress(std::string_view router, std::string_view asked) {
  // A link-local peer is printed with its interface ("fe80::1%ge-0/0/0.0"); a job names none.
  if (const size_t pct = router.find('%'); pct != std::string_view::npos) {
    router = router.substr(0, pct);
  }
  return drivers::SameAddress(router, asked);
}

std::string TableInstance(std::string_view table, const std::set<std::string>& instances) {
  table = base::TrimSpace(table);
  std::string_view best;
  for (const auto& inst : instances) {
    if (inst.empty() || inst == kMasterInstance || inst.size() <= best.size()) continue;
    if (table.size() <= inst.size() + 1 || !table.starts_with(inst) || table[inst.size()] != '.') {
      continue;
    }
    // What follows the instance's name is a table of its own ("inet.0", "inet6.0"): a master
    // table such as "inet.0" never reads as the table "0" of an instance named "inet".
    if (table.substr(inst.size() + 1).find('.') == std::string_view::npos) continue;
    best = inst;
  }
  return best.empty() ? std::string(kMasterInstance) : std::string(best);
}

Strings MasterRouteDestinations(std::string_view reply, const std::set<std::string>& instances) {
  const auto tables = netconf::SplitXMLBlocks(reply, "route-table");
  if (tables.empty()) return netconf::ParseReceivedPrefixes(reply);
  Strings out;
  std::set<std::string> seen;
  for (const auto& t : tables) {
    if (TableInstance(trimmed(t, "table-name"), instances) != kMasterInstance) continue;
    for (auto& dest : netconf::ParseReceivedPrefixes(t)) {
      if (seen.insert(dest).second) out.push_back(std::move(dest));
    }
  }
  return out;
}

std::vector<SummaryUptime> ParseSummaryUptimes(std::string_view reply,
                                               const std::set<std::string>& instances) {
  std::vector<SummaryUptime> out;
  for (const auto& block : netconf::SplitXMLBlocks(reply, "bgp-peer")) {
    SummaryUptime row;
    row.Address =
        netconf::normalizeJunosPeerAddress(netconf::extractXMLValue(block, "peer-address"));
    if (row.Address.empty()) continue;
    std::string secs = netconf::extractAttrValue(block, "elapsed-time", "junos:seconds");
    int64_t n = 0;
    if (netconf::parseDecimalInt64(base::TrimSpace(secs), &n) && n > 0) row.Seconds = n;
    // The row's tables name its instance; the first named one decides.
    for (const auto& rib : netconf::SplitXMLBlocks(block, "bgp-rib")) {
      std::string name = trimmed(rib, "name");
      if (name.empty()) continue;
      row.Instance = TableInstance(name, instances);
      break;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace nimbrook::junos
