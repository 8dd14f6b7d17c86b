#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace nimbrook::agentcmd {

// The six command-line flags.
struct Flags {
  std::string config = config::kDefaultConfigPath;
  bool setup = false;
  bool configure = false;
  bool configureStatus = false;
  bool encryptAuth = false;
  bool version = false;
};

struct ParsedFlags {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Flags flags;
  // For Outcome::Error: the parser's one-line complaint ("flag provided but not defined: -x").
  std::string error;
};

// Parses the arguments after the program name. A flag takes one or two dashes; a boolean
// flag takes no value or "=true"/"=false" (and the other spellings of a boolean); the path
// flag takes "=value" or the next argument. Parsing stops at the first argument that is not
// a flag, or after "--"; the rest is ignored. "-h" and "-help" ask for the usage text.
ParsedFlags ParseFlags(std::span<const std::string> args);

// The usage text printed on standard error for a help request or a bad command line.
std::string UsageText(std::string_view version);

}  // namespace nimbrook::agentcmd
