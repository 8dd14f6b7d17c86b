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
    if (line.find(headerLiteral) != std::string_view::npos &&
        RE2::FullMatch(re2::StringPiece(line.data(), line.size()), header, &name)) {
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

void SetLists::open(const std::string& set) {
  set_ = set;
  list_ = &out_[set];
  auto it = indexes_.find(set);
  index_ = it == indexes_.end() ? nullptr : &it->second;
}

void SetLists::add(std::string_view v) {
  if (index_ == nullptr && std::find(list_->begin(), list_->end(), v) != list_->end()) return;
  add(std::string(v));
}

void SetLists::add(std::string&& v) {
  if (index_ == nullptr) {
    if (std::find(list_->begin(), list_->end(), v) != list_->end()) return;
    list_->push_back(std::move(v));
    if (list_->size() >= kIndexFrom) {
      index_ = &indexes_[set_];
      index_->insert(list_->begin(), list_->end());
    }
    return;
  }
  if (!index_->insert(v).second) return;
  list_->push_back(std::move(v));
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

namespace {

NameLists blockMembers(const RE2& header, std::string_view headerLiteral, std::string_view rpl) {
  NameLists out;
  internal::SetLists lists(out);
  internal::forEachSetLine(
      header, headerLiteral, rpl, [&](const std::string& set, bool) { lists.open(set); },
      [&](const std::string&, std::string_view line) {
        re2::StringPiece m;
        if (!internal::startsWithSpace(line) ||
            !RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kMember, &m)) {
          return;
        }
        if (m.empty()) return;
        lists.add(std::string_view(m.data(), m.size()));
      });
  return out;
}

}  // namespace

NameLists blockMembersIosXr(const RE2& header, std::string_view rpl) {
  return blockMembers(header, "", rpl);
}

NameLists ParseIosXrCommunityMembers(std::string_view rpl) {
  return blockMembers(kCommunityHeader, "community-set ", rpl);
}

NameLists ParseIosXrAsPathMembers(std::string_view rpl) {
  return blockMembers(kASPathHeader, "as-path-set ", rpl);
}

}  // namespace nimbrook::iosxr
