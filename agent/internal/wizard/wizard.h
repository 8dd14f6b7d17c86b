#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace nimbrook::wizard {

// One buffered reader of lines over a descriptor, shared by every prompt of one run so that
// piped answers are taken line by line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; at the end of input (or a read error) whatever was
  // read, and eof() turns true.
  std::string ReadLine();
  bool eof() const { return eof_; }
  // Whether the last ReadLine got an answer: a line (an empty one included), or text before the
  // end of input. False when the input ended with nothing.
  bool answered() const { return answered_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool answered_ = false;
};

// The texts of the line prompts; the wizard and the credential tool differ only in these.
struct PromptTexts {
  const char* withDefault;     // label, default
  const char* withoutDefault;  // label
  const char* choice;          // label, choices joined by "/", default
  const char* notAChoice;      // quoted answer, quoted default
};
extern const PromptTexts kWizardTexts;

// Writes the label, reads one trimmed line; empty gives def.
std::string prompt(LineReader& in, std::ostream& out, std::string_view label, std::string_view def,
                   const PromptTexts& texts = kWizardTexts);
// The choice equal to the answer under simple case folding, spelled as listed; empty gives
// def, anything else a notice and def.
std::string promptChoice(LineReader& in, std::ostream& out, std::string_view label,
                         const std::vector<std::string>& choices, std::string_view def,
                         const PromptTexts& texts = kWizardTexts);

// a and b equal under simple case folding, as far as it reaches ASCII: ASCII letters, KELVIN
// SIGN as "k", LATIN SMALL LETTER LONG S as "s".
bool EqualFold(std::string_view a, std::string_view b);

// The product's public API endpoint: the interactive default and the example in RunAuto's
// error.
inline constexpr char kDefaultCoreURL[] = "https://api.nimbrook.io";

// The operating-system account the agent's service runs as.
inline constexpr const char* kServiceAccount = base::kServiceAccount;

// An account's (uid, gid) by name; none when the system has no such account.
using AccountLookup = base::AccountLookup;
inline std::optional<std::pair<uid_t, gid_t>> LookupAccount(const char* name) {
  return base::LookupAccount(name);
}

// Which configuration file the wizard may replace: any (the setup flag), or only one of 0
// bytes or white space only (a write cut short leaves one); other content is never rewritten.
enum class Existing { Replace, ReplaceBlankOnly };

// Asks three questions on the terminal and writes the configuration at path and a credential
// skeleton beside it (only when none exists). The configuration is written by the atomic
// writer (a unique temporary, then rename), following links under the link rule of
// base::ResolveForWrite; a file it replaces keeps its mode, owner and group. Run as root with
// the service account known, what it makes (the directory, a new configuration, the skeleton)
// is root's and readable by the account's group (0750, 0640), as the service reads them; run
// as anyone else, it is the runner's (0700, 0600). Whether root may write there at all is
// start-up's check.
base::Status Run(const std::string& path, Existing existing = Existing::Replace);
// The same files without questions, the core URL from the environment variable CORE_URL.
base::Status RunAuto(const std::string& path, Existing existing = Existing::Replace);

// "agent-" and the Unix time in nanoseconds in lower-case hexadecimal.
std::string generateInstallID();
void printBanner(std::ostream& out);

// The values put into the configuration template.
struct templateVars {
  std::string Timestamp;
  std::string CoreURL;
  std::string InstallationID;
  std::string CertDir;
  int64_t PollInterval = 30;
  std::string LogLevel = "info";
};

namespace internal {

// What a run reads and writes besides the files, so tests can supply their own.
struct Env {
  int in = 0;
  std::ostream* out = nullptr;
  std::function<base::WallTime()> now;
  std::function<std::optional<std::string>(const std::string&)> getenv;
  Existing existing = Existing::Replace;
  AccountLookup lookup;  // none: no service account
};

base::Status run(const std::string& path, const Env& env);
base::Status runAuto(const std::string& path, const Env& env);
std::string renderConfig(const templateVars& v);
// The poll-interval answer when it is a decimal integer of at least 5; nothing otherwise.
std::optional<int64_t> usablePollInterval(std::string_view answer);
// The poll-interval answer: a decimal integer of at least 5, else 30.
int64_t pollInterval(std::string_view answer);
// The configuration's auth_file line: commented out for the default path, set otherwise.
std::string authFileLine(const std::string& dir);
// "2026-03-01 14:05:09 UTC".
std::string timestamp(base::WallTime t);
std::string installID(base::WallTime t);
extern const char kAuthSkeleton[];

}  // namespace internal

}  // namespace nimbrook::wizard
