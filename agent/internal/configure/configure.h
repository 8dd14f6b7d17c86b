#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/auth/auth.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/wizard/wizard.h"

namespace nimbrook::configure {

extern const wizard::PromptTexts kConfigureTexts;

// Shows which assigned routers have credentials and, unless statusOnly, asks for them and
// writes the credential file (the sealed copy when there is one). Reads standard input,
// writes standard output. Run as root, the file written is root's, readable by the service
// account's group (0640), and a directory the tool makes for it is too (0750); run as another
// user, the files are that user's. No directory the tool did not make changes owner or mode.
// Whether root may write there at all is start-up's check (configPath: the configuration the
// record came from).
base::Status Run(const config::Config& cfg, const std::string& configPath, bool statusOnly);

// Asks for one router's credentials; only the chosen method's fields are set ("api-token" is
// offered for VyOS only). Fails, naming the question, when the input ends before an answer.
base::Result<auth::RouterCredential> promptCredentials(wizard::LineReader& in, std::ostream& out,
                                                       const std::string& routerID,
                                                       const std::string& platform);
// The secret typed: without echo on a terminal (restored on every way out), else the next
// trimmed line.
std::string promptPassword(wizard::LineReader& in, std::ostream& out, std::string_view label);
void printBanner(std::ostream& out);

namespace internal {

using wizard::AccountLookup;

struct Env {
  int in = 0;
  std::ostream* out = nullptr;
  AccountLookup lookup;
};

base::Status run(const config::Config& cfg, bool statusOnly, const Env& env);
// text followed by blanks up to width characters (code points); longer text is not cut.
std::string padRight(std::string_view text, size_t width);

}  // namespace internal

}  // namespace nimbrook::configure
