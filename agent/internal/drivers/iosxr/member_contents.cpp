#include <unordered_set>

#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace internal {

void forEachSetLine(
    const RE2& header, std::string_view rpl,
    const std::function<void(const std::string& set, bool opened)>& onHeader,
    const std::function<void(const std::string& set, std::string_view line)>& onLine) {
  std::string open;
  bool isOpen = false;
  re2::StringPiece name;
  forEachLine(rpl, [&](std::string_view line) {
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), header, &name)) {
      open.assign(name.data(), name.size());
      isOpen = true;
      onHeader(open, true);
      return;
    }
    if (!isOpen) return;
    const std::string_view t = trimmed(line);
    if (t == "end-set" || t == "!") {
      isOpen = false;
      return;
    }
    onLine(open, line);
  });
}

bool startsWithSpace(std::string_view line) {
  if (line.empty()) return false;
  const char c = line[0];
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace internal

namespace {

const RE2 kCommunityHeader("^(?:large-)?community-set (\\S+)\\s*$");
const RE2 kASPathHeader("^as-path-set (\\S+)\\s*$");
const RE2 kMember("^\\s+(?:ios-regex\\s+)?'?(.+?)'?,?\\s*$");

}  // namespace

NameLists blockMembersIosXr(const RE2& header, std::string_view rpl) {
  NameLists out;
  std::map<std::string, std::unordered_set<std::string>> seen;
  std::vector<std::string>* members = nullptr;
  std::unordered_set<std::string>* seenHere = nullptr;
  internal::forEachSetLine(
      header, rpl,
      [&](const std::string& set, bool) {
        members = &out[set];
        seenHere = &seen[set];
      },
      [&](const std::string&, std::string_view line) {
        re2::StringPiece m;
        if (!internal::startsWithSpace(line) ||
            !RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kMember, &m)) {
          return;
        }
        const std::string_view member(m.data(), m.size());
        if (member.empty() || !seenHere->emplace(member).second) return;
        members->emplace_back(member);
      });
  return out;
}

NameLists ParseIosXrCommunityMembers(std::string_view rpl) {
  return blockMembersIosXr(kCommunityHeader, rpl);
}

NameLists ParseIosXrAsPathMembers(std::string_view rpl) {
  return blockMembersIosXr(kASPathHeader, rpl);
}

}  // namespace nimbrook::iosxr
