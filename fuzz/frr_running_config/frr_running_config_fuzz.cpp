// Runs the observed-state and discovery readers of an FRR running configuration, the deploy's
// managed-object enumeration, the restore's comparison and reload text, the cancel-rollback
// guard's comparison, and the readers of a load's output and of a clear's answer, over
// arbitrary text.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "internal/drivers/frr/clear_output.h"
#include "internal/drivers/frr/drift.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/frr/load_output.h"
#include "internal/drivers/frr/observed.h"
#include "internal/drivers/frr/pullconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::frr;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The one walk over the text answers as each reader over the whole text.
  using nimbrook::drivers::Json;
  const Json each[] = {
      Json(ParseFrrCommunityNames(text)), Json(ParseFrrLargeCommunityNames(text)),
      Json(ParseFrrAsPathNames(text)),    Json(ParseFrrPolicyBindings(text)),
      Json(ParseFrrBgpGroups(text)),      Json(ParseFrrBgpNeighborsConfigured(text)),
      Json(ParseFrrVRFs(text)),           Json(ParseFrrStaticRoutes(text)),
      Json(ParseFrrMPLS(text)),           Json(ParseFrrIGP(text)),
      Json(ParseFrrPrefixEntries(text)),  Json(ParseFrrCommunityMembers(text)),
      Json(ParseFrrAsPathMembers(text)),  Json(ParseFrrSessionKnobs(text)),
      Json(ParseFrrPolicyNames(text)),    Json(ParseFrrPrefixListNames(text)),
  };
  const auto keys = ObservedConfigFrr(text);
  if (keys.size() != std::size(each)) __builtin_trap();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second != each[i]) __builtin_trap();
  }
  parseBGP(text);
  parseCommunityLists(text);
  parsePrefixLists(text);
  parseASPathLists(text);
  parseRouteMaps(text);
  parseInterfaces(text);
  buildManagedPurgeLines(text);
  redactSecrets(text);
  loadableConfig(text);
  loadRefusals(text);
  ReadClearBGPAnswer(text);
  // A configuration compared with itself shows no difference, and nothing is reloaded over
  // it; the two halves of the input stand for a backup and what runs.
  if (!compareConfigs(text, text).empty()) __builtin_trap();
  if (!buildRestoreLoad(text, text).Text.empty()) __builtin_trap();
  const std::string_view backup = text.substr(0, size / 2), running = text.substr(size / 2);
  compareConfigs(backup, running);
  buildRestoreLoad(backup, running);
  // The cancel-rollback guard finds no drift between a text and itself.
  const auto self = compareManaged(text, text);
  if (!self.Missing.empty() || !self.Extra.empty() || !self.Changed.empty()) __builtin_trap();
  compareManaged(backup, running);
  return 0;
}
