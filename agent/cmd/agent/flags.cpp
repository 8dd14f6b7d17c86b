#include "cmd/agent/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "internal/base/text.h"

namespace nimbrook::agentcmd {

namespace {

#ifndef NB_DOC_README
#define NB_DOC_README "/usr/local/share/doc/nimbrook-agent/README.md"
#endif
// The README installed beside the binary: how to install, run and configure the agent.
constexpr std::string_view kDocumentationURL = NB_DOC_README;

struct FlagDef {
  std::string_view name;
  bool boolean;
  std::string_view help;
};

// Alphabetical by name: the usage text lists them in this order.
constexpr std::array<FlagDef, 6> kFlagDefs = {{
    {"config", false, "path to agent configuration file"},
    {"configure", true, "configure router credentials interactively"},
    {"configure-status", true, "show router credential status (no wizard)"},
    {"encrypt-auth", true,
     "seal the router credential file into its encrypted copy with a local key, then exit"},
    {"setup", true, "run the interactive setup wizard (re-generates config)"},
    {"version", true, "print the branded banner and exit"},
}};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlagDefs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool* boolField(Flags& flags, std::string_view name) {
  if (name == "setup") return &flags.setup;
  if (name == "configure") return &flags.configure;
  if (name == "configure-status") return &flags.configureStatus;
  if (name == "encrypt-auth") return &flags.encryptAuth;
  if (name == "version") return &flags.version;
  return nullptr;
}

// The spellings a boolean flag value may take.
bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string> args) {
  ParsedFlags result;
  auto fail = [&](std::string msg) {
    result.outcome = ParsedFlags::Outcome::Error;
    result.error = std::move(msg);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::Help;
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->boolean) {
      bool v = true;
      if (value && !parseBool(*value, v)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                base::Quote(*value), name));
      }
      *boolField(result.flags, name) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    result.flags.config = std::string(*value);
  }
  return result;
}

std::string UsageText(std::string_view version) {
  std::string out =
      fmt::format("Nimbrook Agent {}\n\nUsage: nimbrook-agent [flags]\n\nFlags:\n", version);
  for (const auto& f : kFlagDefs) {
    out += fmt::format("  -{} {}\n      {}", f.name, f.boolean ? "boolean" : "path", f.help);
    // Only the path flag has a default other than its kind's zero value.
    if (f.name == "config") out += " (default " + base::Quote(config::kDefaultConfigPath) + ")";
    out += '\n';
  }
  out += fmt::format("\nDocumentation: {}\n", kDocumentationURL);
  return out;
}

}  // namespace nimbrook::agentcmd
