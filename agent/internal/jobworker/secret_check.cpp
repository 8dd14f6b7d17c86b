#include "internal/jobworker/secret_check.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrook::jobworker {

namespace {

// How one platform's driver reads its artifact.
struct artifactFormat {
  const char* name;         // for the message
  bool lines;               // read line by line, each line's ends trimmed
  std::string_view syntax;  // characters read as quoting or markup
};

artifactFormat formatOf(std::string_view platform, std::string_view transport) {
  if (platform == "junos") return {"Junos set text", true, "\"\\"};
  if (platform == "ios_xr") return {"IOS XR command-line text", true, ""};
  if (platform == "ios_xe") {
    // The driver's own reading of the transport: NETCONF for these two, the SSH terminal
    // otherwise. The native document goes out as it is; command lines are escaped into
    // NETCONF, or typed ('?' included, typed literally).
    if (transport == "netconf-native") return {"IOS XE native-YANG XML", false, "<&"};
    if (transport == "netconf") return {"IOS XE command-line text over NETCONF", true, ""};
    return {"IOS XE command-line text over SSH", true, ""};
  }
  if (platform == "eos") return {"EOS configuration text", true, ""};
  if (platform == "vyos") return {"VyOS set text", true, "'"};
  if (platform == "mikrotik") return {"RouterOS export lines", true, "\"\\"};
  if (platform == "frr") return {"FRR configuration text", true, ""};
  if (platform == "srlinux") return {"SR Linux JSON", false, "\"\\"};
  return {"the artifact's text", false, ""};
}

std::string describe(char32_t r) {
  switch (r) {
    case '\n':
    case '\r':
      return "a line break";
    case '"':
      return "a double quote";
    case '\'':
      return "a single quote";
    case '\\':
      return "a backslash";
    case '<':
      return "a '<'";
    case '&':
      return "an '&'";
    default:
      return "a control character";
  }
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

std::string refusal(std::string_view ref, std::string what, char32_t r, const artifactFormat& f,
                    std::string_view reading) {
  return fmt::format(
      "secret {} holds {} (U+{:04X}), which {} would {}; the deploy is refused before anything "
      "is sent",
      ref, what, static_cast<uint32_t>(r), f.name, reading);
}

}  // namespace

std::optional<std::string> secretRefusal(std::string_view platform, std::string_view transport,
                                         std::string_view ref, std::string_view value) {
  const artifactFormat f = formatOf(platform, transport);
  for (size_t i = 0; i < value.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(value, i, r);
    if (n == 0) {  // not UTF-8: a byte of its own, never a control or syntax character
      ++i;
      continue;
    }
    i += n;
    if (isControl(r)) {
      return refusal(ref, describe(r), r, f,
                     r == '\n' || r == '\r' ? "read as the end of a line" : "not carry as it is");
    }
    if (r < 0x80 && f.syntax.find(static_cast<char>(r)) != std::string_view::npos) {
      return refusal(ref, describe(r), r, f, "read as syntax");
    }
  }
  if (f.lines) {
    std::string_view inner = base::TrimSpace(value);
    if (inner.size() != value.size()) {
      const bool atStart = inner.empty() || inner.data() != value.data();
      size_t at = atStart ? 0 : static_cast<size_t>(inner.data() - value.data()) + inner.size();
      char32_t r = 0;
      base::DecodeRune(value, at, r);
      return refusal(ref, atStart ? "white space at its start" : "white space at its end", r, f,
                     "trim away");
    }
  }
  return std::nullopt;
}

}  // namespace nimbrook::jobworker
