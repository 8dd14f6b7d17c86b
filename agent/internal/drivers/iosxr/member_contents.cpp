/*
 * Collects the member lines of community-set and as-path-set blocks in route-policy text into
 * per-set lists without duplicates. forEachSetLine finds each set header and feeds the following
 * lines to a callback until "end-set" or "!". matchMember extracts the member text through a
 * hand-written fast path or RE2. SetLists appends it to the open set's list, switching from a
 * linear search to a hash index once the list reaches kIndexFrom entries.
 */
#include <algorithm>
#include <unordered_set>

#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace internal {

void forEachSetLine(
    const RE2& header, std::string_view headerLiteral, std::string_view rpl,
    const std::function<void(const std::string& set, bool opened)>& onHeader,
    const std::function<void(const std::string& set, std::string_view line)>& onLine) {
  std::string open;
  bool isOpen = false;
  re2::StringPiece name;
  forEachLine(rpl, [&](std::string_view line) {
    // The literal is a cheap filter before the full regex; with an empty literal, every line
    // reaches the regex.
    if (line.find(headerLiteral) != std::string_view::npos &&
        RE2::FullMatch(re2::StringPiece(line.data(), line.size()), header, &name)) {
      // A new header replaces the open set even if the previous set was never closed.
      open.assign(name.data(), name.size());
      isOpen = true;
      onHeader(open, true);
      return;
    }
    if (!isOpen) return;
    const std::string_view t = trimmed(line);
    // After "end-set" or "!", lines are ignored until the next header.
    if (t == "end-set" || t == "!") {
      isOpen = false;
      return;
    }
    onLine(open, line);
  });
}

// open must come before add. The lookup in indexes_ picks up an index built the last time this set
// was opened, so a set reopened later stays duplicate-free.
void SetLists::open(const std::string& set) {
  set_ = set;
  list_ = &out_[set];
  auto it = indexes_.find(set);
  index_ = it == indexes_.end() ? nullptr : &it->second;
}

void SetLists::add(std::string_view v) {
  // Checking the view first avoids building a string for a duplicate while the list is still
  // small.
  if (index_ == nullptr && std::find(list_->begin(), list_->end(), v) != list_->end()) return;
  add(std::string(v));
}

void SetLists::add(std::string&& v) {
  if (index_ == nullptr) {
    if (std::find(list_->begin(), list_->end(), v) != list_->end()) return;
    list_->push_back(std::move(v));
    // Once the list reaches kIndexFrom entries, the index is filled from it, and later checks
    // become hash lookups instead of scans.
    if (list_->size() >= kIndexFrom) {
      index_ = &indexes_[set_];
      index_->insert(list_->begin(), list_->end());
    }
    return;
  }
  // insert fails on a duplicate, which keeps the list and the index in step.
  if (!index_->insert(v).second) return;
  list_->push_back(std::move(v));
}

namespace {

// These are the same five bytes RE2's \s matches, so the fast path and kMember agree on what
// counts as blank.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// The member pattern's leftmost-first match worked out by hand for the usual line: the greedy
// parts (leading blanks, "ios-regex" and its blanks, one quote) each take what they can, then
// the lazy group is the shortest text leaving only quote, comma and blanks. Lines where that
// leaves nothing for the group, or with bytes beyond ASCII, go to RE2 itself.
bool matchMember(const RE2& pattern, std::string_view line, std::string_view* member) {
  bool ascii = true;
  for (char c : line) ascii &= static_cast<unsigned char>(c) < 0x80;
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  // A leading blank is required, as kMember's \s+ requires it.
  if (ascii && i > 0) {
    std::string_view r = line.substr(i);
    // "ios-regex" is stripped only when a blank follows it.
    if (r.starts_with("ios-regex") && r.size() > 9 && isSpace(r[9])) {
      size_t j = 9;
      while (j < r.size() && isSpace(r[j])) ++j;
      r.remove_prefix(j);
    }
    if (!r.empty() && r.front() == '\'') r.remove_prefix(1);
    size_t w = r.size();
    while (w > 0 && isSpace(r[w - 1])) --w;
    // Strips from the end in the reverse of the pattern's order: blanks, then one comma, then one
    // quote. "  'abc',  " leaves "abc".
    size_t k = w;
    if (k >= 1 && r[k - 1] == ',') --k;
    if (k >= 1 && r[k - 1] == '\'') --k;
    if (k >= 1) {
      *member = r.substr(0, k);
      return true;
    }
  }
  re2::StringPiece m;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), pattern, &m)) return false;
  *member = std::string_view(m.data() == nullptr ? "" : m.data(), m.size());
  return true;
}

bool startsWithSpace(std::string_view line) {
  if (line.empty()) return false;
  const char c = line[0];
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace internal

namespace {

// Matches both community-set and large-community-set headers, and the literal "community-set "
// appears in both.
const RE2 kCommunityHeader("^(?:large-)?community-set (\\S+)\\s*$", RE2::Latin1);
const RE2 kASPathHeader("^as-path-set (\\S+)\\s*$", RE2::Latin1);
const RE2 kMember("^\\s+(?:ios-regex\\s+)?'?(.+?)'?,?\\s*$", RE2::Latin1);

}  // namespace

namespace {

NameLists blockMembers(const RE2& header, std::string_view headerLiteral, std::string_view rpl) {
  NameLists out;
  internal::SetLists lists(out);
  internal::forEachSetLine(
      header, headerLiteral, rpl, [&](const std::string& set, bool) { lists.open(set); },
      [&](const std::string&, std::string_view line) {
        std::string_view m;
        // A line without a leading blank cannot match kMember, so it is skipped before any
        // matching.
        if (!internal::startsWithSpace(line) || !internal::matchMember(kMember, line, &m)) return;
        if (m.empty()) return;
        lists.add(m);
      });
  return out;
}

}  // namespace

namespace internal {
const RE2& memberPattern() { return kMember; }
}  // namespace internal

NameLists blockMembersIosXr(const RE2& header, std::string_view rpl) {
  // The empty literal sends every line to the caller's header regex.
  return blockMembers(header, "", rpl);
}

NameLists ParseIosXrCommunityMembers(std::string_view rpl) {
  return blockMembers(kCommunityHeader, "community-set ", rpl);
}

NameLists ParseIosXrAsPathMembers(std::string_view rpl) {
  return blockMembers(kASPathHeader, "as-path-set ", rpl);
}

}  // namespace nimbrook::iosxr
