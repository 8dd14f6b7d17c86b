// Runs every reader of VyOS configuration text (set lines, the API's JSON tree, config.boot)
// and the deploy's purge and script builders over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/httpclient.h"
#include "internal/drivers/vyos/observed.h"
#include "internal/drivers/vyos/pullconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::vyos;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  observedConfigVyOS(text);
  ParseVyOSDeclaredNames(text);
  auto ops = parseSetCommands(text);
  buildApplyScript(ops);
  countDroppedLines(text);
  auto deletes = buildManagedDeleteOps(text);
  filterDeletesAlsoBeingSet(deletes, ops);
  renderDeleteLines(deletes);
  std::string tree = setLinesFromJSONTree(text);
  for (std::string_view t : {text, std::string_view(tree)}) {
    parseBGPFromSetCmds(t);
    parseCommunityListsFromSetCmds(t);
    parsePrefixListsFromSetCmds(t);
    parseASPathListsFromSetCmds(t);
    parseRouteMapsFromSetCmds(t);
    parseInterfacesFromSetCmds(t);
  }
  scriptFailure(text, 4);
  sessionFailure(text);
  shortCmd(text);
  return 0;
}
