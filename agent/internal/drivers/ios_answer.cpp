#include "internal/drivers/ios_answer.h"

#include <utility>

#include "internal/base/text.h"

namespace nimbrook::drivers {

namespace {

using M = IOSRefusalForm::Match;

// Only forms IOS prints for a line it did not take. Words healthy routers also print ("not
// found", "Informational:", "% Warning", "% Interface ... removed due to enabling VRF") stay out:
// they mark what the line did besides, not that it failed. So do the answers to a line that may
// already be in place ("% Duplicate sequence number" for an access-list entry typed again, "%
// similar static entry ... already exists", "Entry already running and cannot be modified",
// "Device mode already VTP TRANSPARENT."): a second deploy of the same artifact, or a pasted
// running configuration, types such lines, and the router holds what they say.
constexpr IOSRefusalForm kForms[] = {
    {true, M::kStarts, "invalid ",
     "the parser under a caret marker (\"% Invalid input\"), or a value it cannot take (\"% "
     "Invalid address\")"},
    {true, M::kStarts, "incomplete command", "the parser: a line missing a required word"},
    {true, M::kStarts, "ambiguous command",
     "the parser: an abbreviation that names more than one keyword"},
    {true, M::kStarts, "unknown command", "the parser (exec): a word that is no command"},
    {true, M::kStarts, "error", "\"%Error ...\" / \"% Error ...\": a command that failed"},
    {false, M::kStarts, "error:",
     "a subsystem refusing a line (username: \"ERROR: Can not have both a user password and a "
     "user secret\")"},
    {false, M::kWhole, "command authorization failed", "AAA command authorization (TACACS+)"},
    {false, M::kStarts, "command rejected", "\"Command rejected: ...\" (BGP, interfaces)"},
    {true, M::kStarts, "authorization failed", "AAA exec authorization"},
    {true, M::kStarts, "bad ", "a value out of form (\"% Bad mask ...\", \"% Bad secret\")"},
    {true, M::kContains, " overlaps with ",
     "an interface address overlapping another interface's subnet"},
    {true, M::kStarts, "specify remote-as or peer-group commands first",
     "BGP: a neighbor's setting before the neighbor exists"},
    {true, M::kStarts, "create the peer-group first", "BGP: a peer-group used before it exists"},
    {true, M::kStarts, "activate the neighbor for the address family first",
     "BGP: an address-family setting of a neighbor not activated there"},
    {true, M::kStarts, "inconsistent address and mask",
     "a static route whose address has bits outside its mask"},
};

bool matches(const IOSRefusalForm& f, std::string_view lower) {
  switch (f.How) {
    case M::kStarts:
      return lower.starts_with(f.Words);
    case M::kWhole:
      if (lower.ends_with('.')) lower.remove_suffix(1);
      return base::TrimSpace(lower) == f.Words;
    case M::kContains:
      return lower.find(f.Words) != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::span<const IOSRefusalForm> IOSRefusalForms() { return kForms; }

bool IsIOSRefusal(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return false;
  const std::string lower = base::ToLowerASCII(line);
  std::string_view afterPercent;
  const bool percent = lower.front() == '%';
  if (percent) afterPercent = base::TrimSpace(std::string_view(lower).substr(1));
  for (const auto& f : kForms) {
    if (f.Percent ? percent && matches(f, afterPercent) : matches(f, lower)) return true;
  }
  return false;
}

bool IsIOSCaretMarker(std::string_view line) { return base::TrimSpace(line) == "^"; }

IOSAnswer ReadIOSAnswer(std::string_view text) {
  IOSAnswer a;
  bool caretOpen = false;
  for (std::string_view raw : base::Lines(text)) {
    const std::string_view l = base::TrimSpace(raw);
    if (l.empty()) continue;
    if (IsIOSCaretMarker(l)) {
      caretOpen = true;
      continue;
    }
    if (std::exchange(caretOpen, false) || IsIOSRefusal(l)) {
      a.Refusals.emplace_back(l);
    } else {
      a.Notices.emplace_back(l);
    }
  }
  if (caretOpen) a.Refusals.emplace_back("^");
  return a;
}

}  // namespace nimbrook::drivers
