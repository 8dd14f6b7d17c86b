#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/drivers/driver.h"

// How a failed deploy step is told, one way for every driver and for the job worker: what the
// operator must read first survives every cap, and only the router's own output is ever cut.
namespace nimbrook::drivers {

// What a cut text ends with.
inline constexpr char kCutMark[] = "...[truncated]";

// text cut to at most max bytes, the mark included, never inside a UTF-8 character; text
// itself when it fits.
std::string CutText(std::string_view text, size_t max);

// An error's text as the agent's words and what the router printed after them. The SSH and
// HTTP clients put the router's output after the first line ("command 'x': exit status
// 1\n% Unknown command"), so the first line is the agent's and the rest the router's.
struct SplitMessage {
  std::string_view Words, Output;
};
SplitMessage SplitRouterOutput(std::string_view message);

// Adds text to the result's RouterOutput, on a line of its own after what it holds.
void AddRouterOutput(DriverResult& r, std::string_view text);

// At most this many bytes of a cause stand in a verdict (a result's Restore), so that what the
// verdict says after it (where the backup is) survives every cap.
inline constexpr size_t kVerdictCauseBytes = 512;

// A cause as a verdict holds it: whole when it fits kVerdictCauseBytes; else cut there, and the
// whole of it added to r's RouterOutput, which is cut last.
std::string VerdictCause(DriverResult& r, std::string_view cause);

// A failed step's error, in the order it is read: the leading phrase its reader matches
// ("apply failed"), how the restore ended and where the backup is, the agent's words on what
// failed, then the router's own output on the lines after them.
struct FailureText {
  std::string Phrase;
  std::string Restore;  // a result's Restore, and where a kept restore point is
  // The agent's words as the phrase's rule joins them to it: ": cause; error" or "; error".
  std::string Detail;
  std::string Suffix;  // ends the agent's words: " (rollback also failed)"
  std::string RouterOutput;

  // The text in at most cap bytes. The router's output goes first, then (only when the parts
  // before it alone are longer than the cap) the detail and suffix; the phrase and the
  // restore's verdict are cut only when they alone do not fit.
  std::string Build(size_t cap) const;
};

}  // namespace nimbrook::drivers
