#include "internal/jobworker/secret_check.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"

namespace nimbrook::jobworker {

namespace {

// How a format writes a value inside double quotes.
enum class Escapes {
  kNone,       // no quotes the check follows
  kQuoteOnly,  // '\"' and '\\' (Junos)
  kRouterOS,   // '\"', '\\', '\$', '\?', '\n', '\r', '\t', '\XX' for any other byte
  kJSON,       // '\"', '\\', '\uXXXX' for control characters
};

// How one platform's driver reads its artifact.
struct artifactFormat {
  const char* name;         // for the message
  bool lines;               // read line by line, each line's ends trimmed
  std::string_view syntax;  // characters read as quoting or markup outside quotes
  Escapes escapes = Escapes::kNone;
  bool blanksEndValues = false;  // a blank ends a value outside quotes
  bool quoteWholeValue = false;  // a whole value outside quotes may be put in quotes
  // What stands right before a whole value (then a blank or the line's end after it).
  std::string_view valueAfter = "";
};

artifactFormat formatOf(std::string_view platform, std::string_view transport) {
  if (platform == "junos") {
    // Brackets and braces are list and block syntax, ';' ends a statement.
    return {"Junos set text", true, "\"\\[]{};", Escapes::kQuoteOnly, true, true, " \t\n"};
  }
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
  if (platform == "mikrotik") {
    return {"RouterOS export lines", true, "\"\\$[];#", Escapes::kRouterOS, true, true, "="};
  }
  if (platform == "frr") return {"FRR configuration text", true, ""};
  if (platform == "srlinux") return {"SR Linux JSON", false, "\"\\", Escapes::kJSON};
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
    case '$':
      return "a '$'";
    case '[':
    case ']':
      return "a bracket";
    case '{':
    case '}':
      return "a brace";
    case ';':
      return "a ';'";
    case '#':
      return "a '#'";
    case ' ':
      return "a blank";
    case '\t':
      return "a tab";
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

// The value as written inside the format's double quotes.
std::string escaped(std::string_view value, Escapes e) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(value, i, r);
    if (n == 0) {  // not UTF-8: a byte of its own
      r = 0xFFFD;
      n = 1;
    }
    const std::string_view bytes = value.substr(i, n);
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (e == Escapes::kRouterOS) {
      switch (r) {
        case '$':
        case '?':
          out += '\\';
          out += static_cast<char>(r);
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (isControl(r)) {
        for (unsigned char b : bytes) out += fmt::format("\\{:02X}", b);
        continue;
      }
    }
    if (e == Escapes::kJSON && isControl(r)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      continue;
    }
    out.append(bytes);
  }
  return out;
}

const RE2& placeholderRE() {
  static const RE2* re = new RE2(R"(\{\{nbrk-secret:([a-z_]+\.[a-z_]+:[0-9a-fA-F-]{36})\}\})");
  return *re;
}

}  // namespace

std::optional<std::string> secretRefusal(std::string_view platform, std::string_view transport,
                                         std::string_view ref, std::string_view value,
                                         SecretPosition at) {
  const artifactFormat f = formatOf(platform, transport);
  // Inside quotes a format with escapes writes every syntax character escaped; a whole value
  // outside them goes in quotes where the format allows it.
  const bool quoted =
      f.escapes != Escapes::kNone &&
      (at == SecretPosition::kQuoted || (at == SecretPosition::kBareValue && f.quoteWholeValue));
  const bool carriesControl =
      quoted && (f.escapes == Escapes::kRouterOS || f.escapes == Escapes::kJSON);
  const std::string_view syntaxReading =
      f.escapes != Escapes::kNone ? "read as syntax outside double quotes" : "read as syntax";
  for (size_t i = 0; i < value.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(value, i, r);
    if (n == 0) {  // not UTF-8: a byte of its own, never a control or syntax character
      ++i;
      continue;
    }
    i += n;
    if (isControl(r) && !carriesControl) {
      if (r == '\t' && f.blanksEndValues && !quoted) {
        return refusal(ref, describe(r), r, f, "read as the end of the value");
      }
      return refusal(ref, describe(r), r, f,
                     r == '\n' || r == '\r' ? "read as the end of a line" : "not carry as it is");
    }
    if (quoted) continue;
    if (r == ' ' && f.blanksEndValues) {
      return refusal(ref, describe(r), r, f, "read as the end of the value");
    }
    if (r < 0x80 && f.syntax.find(static_cast<char>(r)) != std::string_view::npos) {
      return refusal(ref, describe(r), r, f, syntaxReading);
    }
  }
  if (f.lines && !quoted) {
    std::string_view inner = base::TrimSpace(value);
    if (inner.size() != value.size()) {
      const bool atStart = inner.empty() || inner.data() != value.data();
      size_t pos = atStart ? 0 : static_cast<size_t>(inner.data() - value.data()) + inner.size();
      char32_t r = 0;
      base::DecodeRune(value, pos, r);
      return refusal(ref, atStart ? "white space at its start" : "white space at its end", r, f,
                     "trim away");
    }
  }
  return std::nullopt;
}

base::Result<FilledSecrets> fillSecrets(std::string_view platform, std::string_view transport,
                                        std::string_view text,
                                        const std::map<std::string, std::string>& secrets) {
  const artifactFormat f = formatOf(platform, transport);
  FilledSecrets out;
  // Whether text[from, to) ends inside double quotes, carried on from where the last call left.
  bool inQuotes = false;
  auto follow = [&](size_t from, size_t to) {
    if (f.escapes == Escapes::kNone) return;
    for (size_t i = from; i < to; ++i) {
      const char c = text[i];
      if (c == '\n' && f.lines) {
        inQuotes = false;
      } else if (!inQuotes) {
        inQuotes = c == '"';
      } else if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      }
    }
  };
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         placeholderRE().Match(input, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - text.data());
    const size_t end = start + m[0].size();
    follow(pos, start);
    out.Text.append(text.substr(pos, start - pos));
    pos = end;
    const std::string ref(m[1].data(), m[1].size());
    const std::string placeholder(m[0].data(), m[0].size());
    auto it = secrets.find(ref);
    if (it == secrets.end() || it->second.empty()) {
      out.Text += placeholder;
      continue;
    }
    const std::string& value = it->second;
    SecretPosition at = SecretPosition::kBare;
    if (inQuotes) {
      at = SecretPosition::kQuoted;
    } else if (f.quoteWholeValue &&
               (start == 0 ? f.valueAfter.find('\n') != std::string_view::npos
                           : f.valueAfter.find(text[start - 1]) != std::string_view::npos) &&
               (end == text.size() ||
                std::string_view(" \t\r\n").find(text[end]) != std::string_view::npos)) {
      at = SecretPosition::kBareValue;
    }
    if (auto why = secretRefusal(platform, transport, ref, value, at)) {
      return base::Fail(base::Error(*why));
    }
    std::string form = value;
    if (at == SecretPosition::kQuoted && f.escapes != Escapes::kNone) {
      form = escaped(value, f.escapes);
    } else if (at == SecretPosition::kBareValue) {
      // Quoted only where reading it bare would change it.
      const bool plain = !secretRefusal(platform, transport, ref, value, SecretPosition::kBare);
      if (!plain) form = fmt::format("\"{}\"", escaped(value, f.escapes));
    }
    if (form != value) out.Forms.emplace_back(form, placeholder);
    out.Text += form;
  }
  out.Text.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace nimbrook::jobworker
