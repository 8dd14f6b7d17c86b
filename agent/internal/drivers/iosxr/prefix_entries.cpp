#include <unordered_set>

#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/prefixcanon/prefixcanon.h"

namespace nimbrook::iosxr {

namespace {

const RE2 kPrefixSetHeader("^prefix-set (\\S+)\\s*$", RE2::Latin1);
const RE2 kPrefixEntry("^\\s+(\\S+?)(?: ge (\\d+))?(?: le (\\d+))?(?: eq (\\d+))?,?\\s*$",
                       RE2::Latin1);

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

namespace internal {

const RE2& prefixEntryPattern() { return kPrefixEntry; }

// The entry pattern's leftmost-first match worked out by hand: \s+ takes all leading blanks,
// the lazy \S+? stops one short of a token's final comma only when nothing but blanks follows,
// and the optional groups can each be taken in one way only. Lines with bytes beyond ASCII go
// to RE2 itself, which reads them as bytes.
bool matchPrefixEntry(std::string_view line, std::string_view* prefix, std::string_view* ge,
                      std::string_view* le, std::string_view* eq) {
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      re2::StringPiece p, g, l, e;
      if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kPrefixEntry, &p, &g, &l,
                          &e)) {
        return false;
      }
      auto view = [](const re2::StringPiece& x) {
        return std::string_view(x.data() == nullptr ? "" : x.data(), x.size());
      };
      *prefix = view(p);
      *ge = view(g);
      *le = view(l);
      *eq = view(e);
      return true;
    }
  }
  *ge = *le = *eq = {};
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && space(line[i])) ++i;
  if (i == 0) return false;
  const size_t t0 = i;
  while (i < n && !space(line[i])) ++i;
  if (i == t0) return false;
  const std::string_view token = line.substr(t0, i - t0);
  std::string_view rest = line.substr(i);
  auto blanks = [](std::string_view s) {
    for (char c : s) {
      if (!space(c)) return false;
    }
    return true;
  };
  if (token.size() >= 2 && token.back() == ',' && blanks(rest)) {
    *prefix = token.substr(0, token.size() - 1);
    return true;
  }
  *prefix = token;
  auto group = [&](std::string_view keyword, std::string_view* out) {
    if (!rest.starts_with(keyword)) return;
    size_t k = keyword.size();
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    if (k == keyword.size()) return;
    *out = rest.substr(keyword.size(), k - keyword.size());
    rest.remove_prefix(k);
  };
  group(" ge ", ge);
  group(" le ", le);
  group(" eq ", eq);
  if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  return blanks(rest);
}

}  // namespace internal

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
  internal::SetLists lists(out);
  internal::forEachSetLine(
      kPrefixSetHeader, "prefix-set ", rpl, [&](const std::string& set, bool) { lists.open(set); },
      [&](const std::string&, std::string_view line) {
        std::string_view prefix, ge, le, eq;
        if (!internal::matchPrefixEntry(line, &prefix, &ge, &le, &eq)) return;
        int64_t g = atoiIosXr(ge);
        int64_t l = atoiIosXr(le);
        if (!eq.empty()) g = l = atoiIosXr(eq);
        std::string key = prefixcanon::Key(prefix, g, l);
        if (!key.empty()) lists.add(std::move(key));
      });
  return out;
}

}  // namespace nimbrook::iosxr
