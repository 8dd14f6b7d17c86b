#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

namespace nimbrook::iosxr::internal {

// Calls fn with the `captures` groups of every match of re in text, left to right, without
// overlap; ^ and $ see the whole text. An empty match is passed by one byte.
void forEachMatch(const RE2& re, std::string_view text, int captures,
                  const std::function<void(const std::string_view* groups)>& fn);

// The set blocks of RPL text: a line matching header (whole line, capture 1 = set name) opens
// a set (onHeader); an "end-set" or "!" line closes it; other lines of an open set go to
// onLine with their indentation. Lines outside a set are ignored.
void forEachSetLine(
    const RE2& header, std::string_view rpl,
    const std::function<void(const std::string& set, bool opened)>& onHeader,
    const std::function<void(const std::string& set, std::string_view line)>& onLine);

// True when the line's first byte is white space as \s reads it.
bool startsWithSpace(std::string_view line);

}  // namespace nimbrook::iosxr::internal
