#include <unordered_set>

#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::iosxr {

namespace {

const RE2 kPrefixSetHeader("^prefix-set (\\S+)\\s*$");
const RE2 kPrefixEntry("^\\s+(\\S+?)(?: ge (\\d+))?(?: le (\\d+))?(?: eq (\\d+))?,?\\s*$");

}  // namespace

int64_t atoiIosXr(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Wraps as a fixed-width integer does; lengths are small numbers on any real router.
    v = static_cast<int64_t>(static_cast<uint64_t>(v) * 10 + static_cast<uint64_t>(c - '0'));
  }
  return v;
}

NameLists ParseIosXrPrefixEntries(std::string_view rpl) {
  NameLists out;
  std::map<std::string, std::unordered_set<std::string>> seen;
  std::vector<std::string>* entries = nullptr;
  std::unordered_set<std::string>* seenHere = nullptr;
  internal::forEachSetLine(
      kPrefixSetHeader, rpl,
      [&](const std::string& set, bool) {
        entries = &out[set];
        seenHere = &seen[set];
      },
      [&](const std::string&, std::string_view line) {
        re2::StringPiece prefix, ge, le, eq;
        if (!internal::startsWithSpace(line) ||
            !RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kPrefixEntry, &prefix, &ge,
                            &le, &eq)) {
          return;
        }
        auto view = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
        int64_t g = atoiIosXr(view(ge));
        int64_t l = atoiIosXr(view(le));
        if (!eq.empty()) g = l = atoiIosXr(view(eq));
        std::string key = prefixcanon::Key(view(prefix), g, l);
        if (key.empty() || !seenHere->insert(key).second) return;
        entries->push_back(std::move(key));
      });
  return out;
}

}  // namespace nimbrook::iosxr
