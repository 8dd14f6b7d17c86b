#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/logger.h"

namespace nimbrook::iosxe {

// How one supplementary read of a collection ended: answered, or skipped with the router's
// refusal (or the failure) as its answer.
struct SupplementaryRead {
  std::string Domain;
  std::string Command;
  std::optional<std::string> Skipped;  // the answer that made it skipped; nullopt: answered
  bool DomainLeftOut = false;          // another read of the domain failed: none of it is sent
};

// Which supplementary reads each router currently refuses, and with what answer. Drivers are
// made afresh for every collection, so this lives beside them, one for the process: a refusal
// is logged at Warn when first met and again only when its answer changes (or whether its
// domain is left out), or after the read was answered in between. Thread-safe.
class SkippedReads {
 public:
  explicit SkippedReads(base::Logger log = base::Logger()) : log_(std::move(log)) {}

  // One collection's reads of a router. A complete collection (not cut off) also forgets reads
  // it did not run (a VRF gone), so what is kept is what the router refused last time.
  void Record(const std::string& routerID, const std::vector<SupplementaryRead>& reads,
              bool complete);
  // The reads the router refused at its last collection: command -> answer.
  std::map<std::string, std::string> Known(const std::string& routerID) const;

 private:
  struct Refusal {
    std::string answer;
    bool domainLeftOut = false;
    bool operator==(const Refusal&) const = default;
  };
  base::Logger log_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::map<std::string, Refusal>> byRouter_;  // guarded by mu_
};

// The process-wide memory the agent's drivers share.
SkippedReads& DefaultSkippedReads();

}  // namespace nimbrook::iosxe
