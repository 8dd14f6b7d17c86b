#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/drivers/redact.h"

// The router's terminal as the driver sees it: a byte stream with echo, CR LF line ends, ANSI
// escapes and prompts. Pure, so every rule can be tried on byte chunks without a router.

namespace nimbrook::iosxe {

// One read of the terminal: bytes, or a wait that ran into its deadline, or the end of the
// stream / a failure (after the bytes of that read).
struct ReadOutcome {
  size_t N = 0;
  bool TimedOut = false;
  std::optional<base::Error> Err;
};
// Reads up to n bytes into buf, waiting no later than deadline.
using ReadFunc = std::function<ReadOutcome(char* buf, size_t n, base::SteadyTime deadline)>;

inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kMaxTranscript = size_t{64} << 20;

// Follows the current terminal line across reads and decides when it is a prompt. A line is a
// prompt when, with ANSI escapes and trailing blanks removed, it looks like "R1#", "R1>" or
// "R1(config-router)#", holds no "--More--" and, once a first prompt was seen, starts with the
// first 16 bytes of the router's name (IOS shortens long names in configuration modes). The
// name is the first prompt's, until a host-name line typed in configuration mode names another
// or a "configure replace" puts in place a configuration that does.
class PromptTracker {
 public:
  // Takes the bytes of one read; true when the current line is a prompt afterwards.
  bool Feed(std::string_view bytes);
  // Told of each line typed at a prompt, before it is typed: after a host-name line
  // (IsHostnameLine) typed in configuration mode, the next well-formed configuration prompt
  // names the router whatever its name ("no hostname" gives the platform's own, "Router" or
  // "Switch"; a refused line keeps the old one). After a "configure replace" typed at EXEC, the
  // next EXEC prompt does: the configuration put in place gives the name.
  void Typed(std::string_view line);
  // The current line as received (escapes included), for error messages.
  const std::string& CurrentLine() const { return line_; }
  // The router's name: the first prompt's, or the one a hostname line gave since; empty
  // before the first prompt.
  const std::string& Name() const { return name_; }
  // The last prompt was a configuration mode's: a parenthesised mode before '#', whatever the
  // mode's word ("R1(config)#", "R1(dhcp-config)#", "R1(ca-trustpoint)#").
  bool InConfigMode() const { return mode_ == Mode::kConfig; }
  // The last prompt was EXEC's: the name with no parenthesised mode ("R1#", "R1>").
  bool AtExec() const { return mode_ == Mode::kExec; }

 private:
  enum class Mode { kNone, kExec, kConfig, kOther };
  bool isPrompt();
  std::string line_;
  bool overlong_ = false;
  std::string name_;
  bool renaming_ = false;   // a host-name line was typed, until a configuration prompt answers it
  std::string renamed_;     // the whole name a plain "hostname NAME" gave, meanwhile
  bool replacing_ = false;  // a "configure replace" was typed, until a prompt answers it
  Mode mode_ = Mode::kNone;
};

// Whether a line sets or clears the router's host name as IOS takes it: its first word, in any
// letter case, is "hostname" or an abbreviation of it ("hostn"), with one word after it, or
// after "no" or "default" with at most one.
bool IsHostnameLine(std::string_view line);

// The mode word of a configuration prompt ("config-if" of "R1(config-if)#"); empty for any
// other text.
std::string_view PromptMode(std::string_view prompt);

// Reads until the current line is a prompt, appending every byte read to transcript. Errors:
// "timeout waiting for prompt (last bytes: %q)" at the deadline, "EOF" at the end of the
// stream, the read's own failure, or "terminal output exceeds 64 MiB".
base::Status waitForXEPrompt(const ReadFunc& read, std::string& transcript, base::Duration timeout,
                             PromptTracker& tracker);

// What ended waitForXEText.
enum class WaitEnd { kPrompt, kLine };
// As waitForXEPrompt, and it also ends (kLine) at the first line completed by the bytes it
// reads (the text before a line feed) for which lineDone holds; an empty lineDone holds for
// none (waitForXEPrompt is this wait with none and prompts). With prompts false a prompt does
// not end it: a router reading text shows none, and the text may look like one; the timeout's
// error is then "timeout waiting for echo (last bytes: %q)".
base::Result<WaitEnd> waitForXEText(const ReadFunc& read, std::string& transcript,
                                    base::Duration timeout, PromptTracker& tracker,
                                    const std::function<bool(std::string_view)>& lineDone,
                                    bool prompts);

// The line IOS prints when it starts reading text up to a delimiter ("Enter TEXT message.  End
// with the character '#'.", "Enter macro commands one per line. End with the character '@'.").
bool IsTextInvitation(std::string_view line);

// One line typed at the terminal, and what ends the wait for its answer.
struct TypedLine {
  enum class Wait {
    kPrompt,     // the prompt after its answer
    kTextStart,  // it opens a text read up to a delimiter: IOS's invitation (IsTextInvitation),
                 // or a prompt, which says the text was not opened
    kText,       // a line of such a text: its echo's end where the router echoes, no wait where
                 // it does not (IOS shows no prompt until the delimiter)
  };
  std::string Text;
  Wait Until = Wait::kPrompt;
  // Each '?' is typed after Ctrl-V, which makes IOS's parser enter it rather than show help.
  // Only for lines read by the parser: in a text, Ctrl-V would be kept as a byte.
  bool CtrlV = false;
};

// The bytes typed for a line, without the line end.
std::string KeysOf(const TypedLine& line);

// What the router echoed of a line typed at a prompt, read from the line's output (the bytes
// from the line's keys to the prompt after its answer). IOS may show the line again after its
// prompt (help, a log message met while typing): the last such showing is the echo. A long line
// wrapped onto several lines is joined while it stays a beginning of the typed line.
struct LineEcho {
  bool Seen = false;      // a complete line came back; false: the router echoed nothing
  bool Matches = true;    // the echo is the line typed (always true when nothing was seen)
  std::string Text;       // what was echoed, escapes removed
  size_t AnswerFrom = 0;  // where the answer begins in the output, after the echo
};
// prompt: the prompt line the line was typed at, escapes removed (empty in a text). Compared
// without escapes or surrounding blanks, and with a Ctrl-V byte or a printed "^V" just before
// a '?' of the typed line left out.
LineEcho EchoOf(std::string_view output, std::string_view typed, std::string_view prompt);

// Whether the lines shown so far of a typed line's echo (joined, escapes removed) are a
// beginning of it short of the whole: a long line's echo wraps, and goes on on the next line.
bool EchoGoesOn(std::string_view typed, std::string_view shown);

// The text without ANSI escape sequences.
std::string StripANSI(std::string_view s);

// Lines (split at LF, trimmed) of text that begin with '%', trimmed.
std::vector<std::string> PercentLines(std::string_view text);

// The router's refusal of a command, when output is one: its first line that is not blank and
// not a caret marker starts with '%' ("% Invalid input detected at '^' marker.", "% Incomplete
// command.", ...) or reads "Command authorization failed", or the output opens with a caret
// marker. The refusal's line, trimmed and with secrets masked; nothing for ordinary output.
std::optional<std::string> RefusalOf(std::string_view output);

// What the router printed in answer to one line typed at the terminal, from the bytes between
// the line's echo and the prompt that ended it (the echo and the prompt are neither), read by
// drivers::ReadIOSAnswer: refusals are the forms of its table ("% Invalid input ...",
// "%Error ...", "ERROR: ...", "Command authorization failed.", a caret marker, ...); notices are
// every other line ("% Warning: ...", "% Interface ... removed due to enabling VRF ...", log
// messages, plain text). Each trimmed, without ANSI escapes, secrets masked.
struct LineAnswer {
  std::vector<std::string> Refusals;
  std::vector<std::string> Notices;
};
LineAnswer AnswerOf(std::string_view output, std::string_view line);

// Router text made fit for logs and errors: the masking rule every driver shares, in IOS's
// dialect, where a password or key runs to the end of its line.
inline std::string RedactSecrets(std::string_view text) {
  return drivers::RedactSecrets(text, drivers::BareValue::ToLineEnd);
}

// The 1-based number of the first line of text holding a control byte (below 0x20 except the
// line feed and a carriage return ending a line, or 0x7f); 0 when there is none.
size_t FirstControlLine(std::string_view text);

}  // namespace nimbrook::iosxe
