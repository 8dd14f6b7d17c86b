#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/iosxe/terminal.h"

// How an artifact's command-line text is typed at the router's terminal: the lines IOS's parser
// reads, and the texts some lines open, which IOS reads up to a delimiter with no prompt in
// between (a banner, a macro, a line's messages). Pure, so every artifact can be tried without
// a router.

namespace nimbrook::iosxe {

// A line typed for the artifact.
struct PlannedLine {
  TypedLine Line;
  size_t Number = 0;    // the artifact's line it comes from, counted from 1
  size_t Indent = 0;    // blanks before it in the artifact
  bool InText = false;  // a line of a text, or the delimiter closing it: no parser reads it
};

// The delimiters a text may be given, tried in this order; the first that the text does not
// hold is typed.
inline constexpr std::string_view kTextDelimiters = "^#%$@&*~|+=";

// The artifact's lines in the order they are typed. Outside a text: each line trimmed, blank
// lines and lines beginning with '!' left out, each '?' typed after Ctrl-V. A line opening a
// text ("banner <kind> <d>...", "banner <d>...", "refuse-message <d>...", "vacant-message
// <d>...", "busy-message <d>...", its keywords in any case and abbreviated; "macro name <name>")
// runs to its closing delimiter, on the same line or a later one. <d> is the two characters
// "^C" as "show running-config" prints IOS's ETX delimiter, an ETX byte, or any other
// character; either form of ETX closes an ETX text, and a macro ends at a line "@". Such a
// text is typed with a free delimiter (kTextDelimiters) in place of the artifact's, each piece
// of it on the line the artifact has it on, blanks included: the opening words, the delimiter
// and the text after it on the opening line (a parser's line, its '?' after Ctrl-V), the lines
// between as they stand, and the text before the closing delimiter with the delimiter; a text
// closed on its opening line is one line. A macro: its opening line as it stands, its lines,
// then "@". Fails, naming the line, on a control character outside an ETX delimiter, a text
// never closed, one holding every delimiter (a macro holding "@" in its text), or words after
// a closing delimiter.
// With typed false (lines sent over NETCONF, where no key acts) control bytes are left to the
// sender's own check.
base::Result<std::vector<PlannedLine>> PlanTyping(std::string_view config, bool typed = true);

// The lines a line of the plan stands under by the artifact's indentation, outermost first
// (lines of texts are never parents).
std::vector<std::string> ParentsByIndent(const std::vector<PlannedLine>& plan, size_t i);

// An entry of the running configuration ("show running-config" text) as IOS prints it, looked
// for under a chain of parent lines (outermost first; none: the top level). Lines are compared
// trimmed, with runs of blanks as one.
struct EntryLookup {
  bool ParentFound = false;
  bool Exact = false;     // the entry stands there as given
  std::string Existing;   // else the one there that begins with the entry's first word, trimmed
  bool Numbered = false;  // a line there begins with a number (IOS shows sequence numbers)
};
EntryLookup LookUpEntry(std::string_view running, const std::vector<std::string>& parents,
                        std::string_view entry);

}  // namespace nimbrook::iosxe
