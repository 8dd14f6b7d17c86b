#pragma once

#include <re2/re2.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nimbrook::iosxr::internal {

// Calls fn with the `captures` groups of every match of re in text, left to right, without
// overlap (with 0 captures, fn gets the whole match); ^ and $ see the whole text. An empty
// match is passed by one byte.
void forEachMatch(const RE2& re, std::string_view text, int captures,
                  const std::function<void(const std::string_view* groups)>& fn);

// The same for a pattern of the form "(?m)^\s*" literal ...: only lines holding the literal are
// tried, each with a match anchored at its start (a match reaching back over blank lines has
// the same groups and end), so the text is crossed at memchr speed.
void forEachLineMatch(const RE2& re, std::string_view literal, std::string_view text, int captures,
                      const std::function<void(const std::string_view* groups)>& fn);

// The set blocks of RPL text: a line matching header (whole line, capture 1 = set name; every
// match holds headerLiteral, so other lines skip the pattern) opens
// a set (onHeader); an "end-set" or "!" line closes it; other lines of an open set go to
// onLine with their indentation. Lines outside a set are ignored.
void forEachSetLine(
    const RE2& header, std::string_view headerLiteral, std::string_view rpl,
    const std::function<void(const std::string& set, bool opened)>& onHeader,
    const std::function<void(const std::string& set, std::string_view line)>& onLine);

// Capture 1 of every match (after clean, when given), first appearance, repeats and empty
// values dropped; a non-empty literal selects forEachLineMatch.
std::vector<std::string> uniqueNames(const RE2& pattern, std::string_view literal,
                                     std::string_view rpl,
                                     std::string_view (*clean)(std::string_view));

// The prefix entry pattern applied to a whole line: its four groups (empty when not taken).
bool matchPrefixEntry(std::string_view line, std::string_view* prefix, std::string_view* ge,
                      std::string_view* le, std::string_view* eq);
// The pattern itself, for checks against the hand-worked match.
extern const RE2& prefixEntryPattern();

// The list of each set of a set reading, free of repeats: a short list is searched, a long one
// gets a hash index, so thousands of small sets cost no hash table each.
class SetLists {
 public:
  explicit SetLists(std::map<std::string, std::vector<std::string>>& out) : out_(out) {}
  void open(const std::string& set);
  // Appends v to the open set's list unless it is there already.
  void add(std::string_view v);
  void add(std::string&& v);

 private:
  static constexpr size_t kIndexFrom = 32;
  std::map<std::string, std::vector<std::string>>& out_;
  std::map<std::string, std::unordered_set<std::string>> indexes_;
  std::string set_;
  std::vector<std::string>* list_ = nullptr;
  std::unordered_set<std::string>* index_ = nullptr;
};

// The member pattern applied to a whole line: its group.
bool matchMember(const RE2& pattern, std::string_view line, std::string_view* member);
const RE2& memberPattern();

// True when the line's first byte is white space as \s reads it.
bool startsWithSpace(std::string_view line);

}  // namespace nimbrook::iosxr::internal
