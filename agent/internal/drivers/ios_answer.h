#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// How Cisco IOS (XE at its terminal, XR in a cli-exec result) answers a line it was given: a
// refusal is one of the forms it prints for a line it did not take; anything else it prints
// (a notice that it changed something else too, a warning, a log message) is a notice. An
// unknown form is so shown as a notice, never hidden and never fatal.

namespace nimbrook::drivers {

// One form of refusal. Words are compared in any letter case; Percent forms are read after the
// leading "%" and the blanks after it ("%Error" and "% Error" alike).
struct IOSRefusalForm {
  enum class Match {
    kStarts,    // the line begins with Words
    kWhole,     // the line is Words, with or without a closing full stop
    kContains,  // Words occur anywhere in the line
  };
  bool Percent;
  Match How;
  std::string_view Words;
  std::string_view Source;  // where IOS prints it
};

// The table, in the order it is tried.
std::span<const IOSRefusalForm> IOSRefusalForms();

// Whether one line (trimmed, escapes removed) is a refusal by the table.
bool IsIOSRefusal(std::string_view line);

// A line holding only a caret marker: IOS puts it under the word where it stopped reading.
bool IsIOSCaretMarker(std::string_view line);

struct IOSAnswer {
  std::vector<std::string> Refusals;
  std::vector<std::string> Notices;
};

// Every non-blank line of text (split at line feeds, trimmed), in order: a refusal by the
// table, or a notice. A caret marker makes the line after it a refusal whatever its words (the
// reason for the marker), or is one itself ("^") when nothing follows. The lines are as the
// router printed them: callers mask secrets. Linear in the text.
IOSAnswer ReadIOSAnswer(std::string_view text);

}  // namespace nimbrook::drivers
