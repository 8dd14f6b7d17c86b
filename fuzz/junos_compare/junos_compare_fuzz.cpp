// Runs the Junos deploy's readers of compare, policy-options, commit-history and uptime replies
// over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/junos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::junos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hasConfigChanges(text);
  countLines(text);
  deleteStatementsFor(text);
  isManagedJunosName(text);
  policyStatementNames(text);
  if (auto p = parseCommitHistory(text).Pending) ConfirmWindowEnd(*p);
  parseRouterTime(text);
  // The first half as an artifact, the rest as the running configuration.
  missingPolicies(text.substr(0, size / 2), text.substr(size / 2));
  managedPolicyObjects(text);
  artifactPolicyObjects(text);
  return 0;
}
