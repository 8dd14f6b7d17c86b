#include "internal/drivers/iosxe/skipped_reads.h"

namespace nimbrook::iosxe {

void SkippedReads::Record(const std::string& routerID, const std::vector<SupplementaryRead>& reads,
                          bool complete) {
  std::vector<const SupplementaryRead*> news;
  {
    std::lock_guard lock(mu_);
    auto it = byRouter_.find(routerID);
    const std::map<std::string, Refusal> before =
        it != byRouter_.end() ? it->second : std::map<std::string, Refusal>{};
    std::map<std::string, Refusal> now = complete ? std::map<std::string, Refusal>{} : before;
    for (const auto& r : reads) {
      if (!r.Skipped) {
        now.erase(r.Command);
        continue;
      }
      const Refusal refusal{*r.Skipped, r.DomainLeftOut};
      auto was = before.find(r.Command);
      if (was == before.end() || was->second != refusal) news.push_back(&r);
      now[r.Command] = refusal;
    }
    if (now.empty()) {
      if (it != byRouter_.end()) byRouter_.erase(it);
    } else {
      byRouter_[routerID] = std::move(now);
    }
  }
  // Logged outside the lock: a slow standard output holds up no other router's collection.
  for (const auto* r : news) {
    log_.Warn(r->DomainLeftOut ? "supplementary read skipped; its domain is left out"
                               : "supplementary read skipped; the rest of its domain is reported",
              {{"router_id", routerID},
               {"platform", "ios_xe"},
               {"domain", r->Domain},
               {"command", r->Command},
               {"err", *r->Skipped}});
  }
}

std::map<std::string, std::string> SkippedReads::Known(const std::string& routerID) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  if (auto it = byRouter_.find(routerID); it != byRouter_.end()) {
    for (const auto& [cmd, r] : it->second) out.emplace(cmd, r.answer);
  }
  return out;
}

SkippedReads& DefaultSkippedReads() {
  static SkippedReads* reads = new SkippedReads();  // never destroyed: collections may run at exit
  return *reads;
}

}  // namespace nimbrook::iosxe
