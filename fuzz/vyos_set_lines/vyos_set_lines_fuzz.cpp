// Runs every reader of VyOS configuration text (set lines, the API's JSON tree, config.boot)
// and the deploy's purge and script builders over arbitrary text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/httpclient.h"
#include "internal/drivers/vyos/observed.h"
#include "internal/drivers/vyos/pullconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::vyos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The one walk over the text answers as each reader over the whole text.
  using nimbrook::drivers::Json;
  auto opt = [](std::optional<NameList> l) { return l ? Json(*l) : Json(); };
  const Json each[] = {
      Json(ParseVyOSFirewall(text)),
      Json(ParseVyOSCommunityNames(text)),
      Json(ParseVyOSLargeCommunityNames(text)),
      Json(ParseVyOSAsPathNames(text)),
      Json(ParseVyOSPolicyBindings(text)),
      Json(ParseVyOSBgpGroups(text)),
      Json(ParseVyOSBgpNeighborsConfigured(text)),
      Json(ParseVyOSVRFs(text)),
      Json(ParseVyOSStaticRoutes(text)),
      Json(ParseVyOSMPLS(text)),
      Json(ParseVyOSIGP(text)),
      Json(ParseVyOSPrefixEntries(text)),
      Json(ParseVyOSCommunityMembers(text)),
      Json(ParseVyOSAsPathMembers(text)),
      Json(ParseVyOSSessionKnobs(text)),
      opt(extractRouteMapNames(text)),
      opt(extractPrefixListNames(text)),
  };
  const auto keys = observedConfigVyOS(text);
  if (keys.size() != std::size(each)) __builtin_trap();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second != each[i]) __builtin_trap();
  }
  ParseVyOSDeclaredNames(text);
  auto ops = parseSetCommands(text);
  buildApplyScript(ops);
  // The artifact's own reader: every line either read as the shell reads it or refused.
  if (auto read = readSetLines(text)) buildApplyScript(read->ops);
  auto deletes = buildManagedDeleteOps(text);
  filterDeletesAlsoBeingSet(deletes, ops);
  renderDeleteLines(deletes);
  std::string tree = setLinesFromJSONTree(text);
  policyObjects(text);
  policyObjects(tree);
  for (std::string_view t : {text, std::string_view(tree)}) {
    parseBGPFromSetCmds(t);
    parseCommunityListsFromSetCmds(t);
    parsePrefixListsFromSetCmds(t);
    parseASPathListsFromSetCmds(t);
    parseRouteMapsFromSetCmds(t);
    parseInterfacesFromSetCmds(t);
  }
  // The straight readers of the busiest patterns must answer as the patterns do.
  for (size_t i = 0; i <= text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    i = nl + 1;
    std::array<std::string_view, 4> a{}, b{};
    const bool m1 = internal::prefixRuleFast(line, a);
    if (m1 != internal::prefixRuleRE2(line, b) || (m1 && a != b)) __builtin_trap();
    for (bool asPath : {false, true}) {
      std::array<std::string_view, 2> c{}, d{};
      const bool m2 = internal::communityRegexFast(line, c, asPath);
      if (m2 != internal::communityRegexRE2(line, d, asPath) || (m2 && c != d)) __builtin_trap();
    }
    std::array<std::string_view, 5> e{}, f{};
    const bool m3 = internal::bindingFast(line, e);
    if (m3 != internal::bindingRE2(line, f) || (m3 && e != f)) __builtin_trap();
    std::array<std::string_view, 1> g{}, h{};
    const bool m4 = internal::neighborFast(line, g);
    if (m4 != internal::neighborRE2(line, h) || (m4 && g != h)) __builtin_trap();
    for (auto kind : {internal::ListKind::kCommunity, internal::ListKind::kLargeCommunity,
                      internal::ListKind::kASPath}) {
      const bool m5 = internal::listNameFast(line, g, kind);
      if (m5 != internal::listNameRE2(line, h, kind) || (m5 && g != h)) __builtin_trap();
    }
    const bool m6 = internal::staticRouteFast(line, a);
    if (m6 != internal::staticRouteRE2(line, b) || (m6 && a != b)) __builtin_trap();
  }
  scriptFailure(text, 4);
  sessionFailure(text);
  shortCmd(text);
  return 0;
}
