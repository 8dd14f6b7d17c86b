#include "internal/drivers/frr/clear_output.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrook::frr {

namespace {

// bgpd's refusals of a clear that carry no "%": no BGP instance in the default VRF,
// no such named instance, an address it cannot read.
constexpr std::string_view kBareRefusals[] = {
    "No BGP process is configured",
    "Can't find BGP instance",
    "Malformed address or name:",
};

bool refusal(std::string_view line) {
  if (line.starts_with('%')) return true;
  for (auto r : kBareRefusals) {
    if (line.starts_with(r)) return true;
  }
  return false;
}

}  // namespace

ClearAnswer ReadClearBGPAnswer(std::string_view out) {
  ClearAnswer a;
  bool refused = false;
  for (size_t i = 0; i < out.size();) {
    size_t nl = out.find('\n', i);
    if (nl == std::string_view::npos) nl = out.size();
    const std::string_view t = base::TrimSpace(out.substr(i, nl - i));
    i = nl + 1;
    if (t.empty()) continue;
    if (refusal(t)) {
      refused = true;
      break;
    }
    a.Notices.emplace_back(t);
  }
  if (refused) {
    a.Refusal = std::string(base::TrimSpace(out));
    a.Notices.clear();
  }
  return a;
}

bool UnknownNeighbor(std::string_view refusal) {
  if (!refusal.starts_with('%')) return false;
  refusal.remove_prefix(1);
  while (refusal.starts_with(' ')) refusal.remove_prefix(1);
  return refusal.starts_with("BGP: Unknown neighbor");
}

std::string ClearBGPCommand(std::string_view peer, bool soft) {
  return soft ? fmt::format("clear bgp {} soft", peer) : fmt::format("clear bgp {}", peer);
}

base::Result<drivers::DriverResult> SettleClearBGP(std::string_view out, drivers::DriverResult r,
                                                   std::string_view via, std::string issued) {
  const ClearAnswer answer = ReadClearBGPAnswer(out);
  if (!answer.Refusal.empty()) {
    r.Errors.push_back(answer.Refusal);
    // The default view has no such neighbour: one only a VRF holds is not the job's.
    if (UnknownNeighbor(answer.Refusal)) {
      return base::Fail(drivers::WithPartial(
          drivers::ErrPeerNotPresent("ResetSession", answer.Refusal).ToError(), r));
    }
    return base::Fail(drivers::WithPartial(base::Errorf("{}: {}", via, answer.Refusal), r));
  }
  r.Warnings = answer.Notices;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(std::move(issued));
  return r;
}

}  // namespace nimbrook::frr
