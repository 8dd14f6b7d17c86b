// The enrolment's edit of the configuration file. The operator's file keeps every byte it had
// (comments, order, quoting, blank lines) except the two values: libfyaml's event marks say
// where each value sits, and a double-quoted scalar is spliced into the original text there.
// yaml-cpp then reads the result back before anything is written.

#include <libfyaml.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/webui/internal.h"
#include "internal/webui/webui.h"

namespace nimbrook::webui {

namespace {

constexpr size_t kMaxConfigBytes = 4u << 20;

// One parser event with the byte offsets of its main token (none for an empty scalar).
struct Event {
  fy_event_type type = FYET_NONE;
  bool marked = false;
  size_t start = 0, end = 0;
  int column = 0;
  fy_node_style style = FYNS_ANY;
  std::string text;  // a scalar's value
  bool hasTag = false;
  size_t tagStart = 0, tagEnd = 0;
  bool hasAnchor = false;
  size_t anchorEnd = 0;
};

// libfyaml 0.7 can crash freeing a parser that stopped on an error (its indentation stack is
// left broken), so such parsers are kept instead, never touched again: a few kilobytes per
// enrolment submitted against a file that yaml-cpp reads and libfyaml refuses.
void retireFailedParser(fy_parser* p) {
  static std::mutex mu;
  static auto* kept = new std::vector<fy_parser*>();
  std::lock_guard l(mu);
  kept->push_back(p);
}

struct ParserDeleter {
  bool failed = false;
  void operator()(fy_parser* p) const {
    if (failed) {
      retireFailedParser(p);
    } else {
      fy_parser_destroy(p);
    }
  }
};

void markToken(fy_token* t, bool& has, size_t& start, size_t& end) {
  if (t == nullptr) return;
  const fy_mark* s = fy_token_start_mark(t);
  const fy_mark* e = fy_token_end_mark(t);
  if (s == nullptr || e == nullptr) return;
  has = true;
  start = s->input_pos;
  end = e->input_pos;
}

// The offset of the first byte that is not part of a character YAML allows in a stream
// (UTF-8; tab, line feed, carriage return and printable characters), or npos.
size_t firstNonYAMLByte(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = base::DecodeRune(s, i, cp);
    const bool printable = cp == 0x09 || cp == 0x0a || cp == 0x0d || (cp >= 0x20 && cp <= 0x7e) ||
                           cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) ||
                           (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
    if (n == 0 || !printable) return i;
    i += n;
  }
  return std::string_view::npos;
}

void silentDiag(fy_diag*, void*, const char*, size_t) {}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_unref(d); }
};

// A scalar's value, as far as a key comparison needs it. libfyaml 0.7 leaks the buffer it
// builds for a single-quoted scalar with several '' escapes, so those are unescaped here (an
// implicit key is one line, so no folding applies); block scalars are never keys.
std::string scalarText(std::string_view text, fy_event* e, const Event& ev) {
  if (e->scalar.value == nullptr || ev.style == FYNS_LITERAL || ev.style == FYNS_FOLDED) return {};
  if (ev.style == FYNS_SINGLE_QUOTED) {
    if (!ev.marked || ev.end > text.size() || ev.start > ev.end) return {};
    std::string_view raw = text.substr(ev.start, ev.end - ev.start);
    if (raw.find_first_of("\r\n") != std::string_view::npos) return {};
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      out.push_back(raw[i]);
      if (raw[i] == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') ++i;
    }
    return out;
  }
  size_t len = 0;
  const char* v = fy_token_get_text(e->scalar.value, &len);
  return v != nullptr ? std::string(v, len) : std::string();
}

// The events of the first document (the agent reads no other).
Result<std::vector<Event>> parseEvents(std::string_view text) {
  // libfyaml 0.7 loops for ever on bytes that are not UTF-8 in a directive, and crashes when
  // freeing a parser that failed on a control character; neither belongs in YAML text.
  if (size_t at = firstNonYAMLByte(text); at != std::string_view::npos) {
    return base::Failf("parse config: byte {} is not part of a character YAML allows", at);
  }
  // Its messages would otherwise go to standard error.
  fy_diag_cfg dcfg{};
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = silentDiag;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return base::Failf("parse config: cannot create YAML parser");
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> p(fy_parser_create(&cfg));
  if (!p) return base::Failf("parse config: cannot create YAML parser");
  if (fy_parser_set_string(p.get(), text.data(), text.size()) != 0) {
    return base::Failf("parse config: cannot start YAML parser");
  }
  std::vector<Event> out;
  for (;;) {
    fy_event* e = fy_parser_parse(p.get());
    if (e == nullptr) break;
    Event ev;
    ev.type = e->type;
    const fy_mark* s = fy_event_start_mark(e);
    const fy_mark* en = fy_event_end_mark(e);
    if (s != nullptr && en != nullptr) {
      ev.marked = true;
      ev.start = s->input_pos;
      ev.end = en->input_pos;
      ev.column = s->column;
    }
    fy_token* tag = nullptr;
    fy_token* anchor = nullptr;
    if (e->type == FYET_SCALAR) {
      ev.style = fy_event_get_node_style(e);
      tag = e->scalar.tag;
      anchor = e->scalar.anchor;
      ev.text = scalarText(text, e, ev);
      // An empty plain scalar has no place in the text, only its neighbours do. An empty
      // quoted one ("" or '', as the setup wizard writes) does: its quotes, which the marks
      // stand between like those of any quoted scalar.
      if (ev.marked && ev.start == ev.end && ev.style != FYNS_LITERAL && ev.style != FYNS_FOLDED &&
          ev.style != FYNS_SINGLE_QUOTED && ev.style != FYNS_DOUBLE_QUOTED) {
        ev.marked = false;
      }
      if (e->scalar.value == nullptr) ev.marked = false;
    } else if (e->type == FYET_MAPPING_START) {
      tag = e->mapping_start.tag;
      anchor = e->mapping_start.anchor;
    } else if (e->type == FYET_SEQUENCE_START) {
      tag = e->sequence_start.tag;
      anchor = e->sequence_start.anchor;
    }
    markToken(tag, ev.hasTag, ev.tagStart, ev.tagEnd);
    size_t anchorStart = 0;
    markToken(anchor, ev.hasAnchor, anchorStart, ev.anchorEnd);
    fy_parser_event_free(p.get(), e);
    const bool last = ev.type == FYET_DOCUMENT_END || ev.type == FYET_STREAM_END;
    out.push_back(std::move(ev));
    if (last) return out;
  }
  p.get_deleter().failed = true;
  return base::Failf("parse config: the YAML parser refused the document");
}

// The index of the last event of the node that starts at i.
size_t nodeEnd(const std::vector<Event>& ev, size_t i) {
  if (ev[i].type != FYET_MAPPING_START && ev[i].type != FYET_SEQUENCE_START) return i;
  int depth = 0;
  for (size_t j = i; j < ev.size(); ++j) {
    if (ev[j].type == FYET_MAPPING_START || ev[j].type == FYET_SEQUENCE_START) ++depth;
    if (ev[j].type == FYET_MAPPING_END || ev[j].type == FYET_SEQUENCE_END) {
      if (--depth == 0) return j;
    }
  }
  return ev.size() - 1;
}

bool quoted(const Event& e) {
  return e.type == FYET_SCALAR && (e.style == FYNS_SINGLE_QUOTED || e.style == FYNS_DOUBLE_QUOTED);
}

// Where the event's text ends in the input, closing quote included; 0 when it has none.
size_t textEnd(std::string_view text, const Event& e) {
  size_t end = 0;
  if (e.marked) {
    end = e.end;
    if (quoted(e) && end < text.size() && (text[end] == '"' || text[end] == '\'')) ++end;
  }
  if (e.hasTag) end = std::max(end, e.tagEnd);
  if (e.hasAnchor) end = std::max(end, e.anchorEnd);
  return end;
}

// Where a quoted scalar's opening quote or an alias's "*" stands.
size_t textStart(std::string_view text, const Event& e) {
  size_t start = e.start;
  if (start > 0 && ((quoted(e) && (text[start - 1] == '"' || text[start - 1] == '\'')) ||
                    (e.type == FYET_ALIAS && text[start - 1] == '*'))) {
    --start;
  }
  return start;
}

// The position after the ":" that follows a key ending at keyEnd, or npos when the key has
// no indicator (a flow entry such as "{agent_id}").
size_t afterIndicator(std::string_view text, size_t keyEnd) {
  size_t i = keyEnd;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) return std::string_view::npos;
    } else if (c == ':') {
      return i + 1;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

bool blankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Replaces a block scalar: the header's indicators become the quoted value, the header's
// comment and line end stay, the content lines go, trailing blank lines stay.
Status spliceBlockScalar(std::string& text, const Event& v, size_t scanFrom, const std::string& q) {
  const size_t cs = v.start, ce = v.end;
  size_t headerEnd = cs;
  if (cs > 0 && text[cs - 1] == '\n') headerEnd = cs - 1;
  size_t lineStart = headerEnd == 0 ? 0 : text.rfind('\n', headerEnd - 1);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  size_t ind = text.find_first_of("|>", std::max(lineStart, scanFrom));
  if (ind == std::string::npos || ind >= headerEnd) {
    return base::Failf("parse config: block scalar header not found");
  }
  size_t indEnd = ind + 1;
  while (indEnd < headerEnd &&
         std::string_view("+-0123456789").find(text[indEnd]) != std::string_view::npos) {
    ++indEnd;
  }
  size_t keepFrom = cs;
  for (size_t at = cs; at < ce;) {
    size_t nl = text.find('\n', at);
    size_t next = nl == std::string::npos || nl >= ce ? ce : nl + 1;
    if (!blankLine(std::string_view(text).substr(at, next - at))) keepFrom = next;
    at = next;
  }
  const size_t replStart = v.hasTag ? v.tagStart : ind;
  std::string out;
  out.reserve(text.size() + q.size());
  out.append(text, 0, replStart);
  out += q;
  out.append(text, indEnd, cs - indEnd);
  out.append(text, keepFrom, std::string::npos);
  text = std::move(out);
  return base::Ok();
}

}  // namespace

namespace internal {

std::string yamlDoubleQuoted(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = base::DecodeRune(s, i, cp);
    if (n == 0) {
      // Not text: the byte becomes the code point of the same number, still valid YAML.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
               (cp >= 0x80 && cp < 0xa0)) {
      // Line breaks and the byte-order mark never stand raw inside a scalar.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += "\"";
  return out;
}

Status setStringField(std::string& text, std::string_view key, std::string_view value) {
  auto parsed = parseEvents(text);
  if (!parsed) return base::Fail(parsed.error());
  const std::vector<Event>& ev = *parsed;
  size_t i = 0;
  if (i < ev.size() && ev[i].type == FYET_STREAM_START) ++i;
  if (i >= ev.size() || ev[i].type != FYET_DOCUMENT_START) {
    return base::Failf("config root not a mapping document");
  }
  ++i;
  if (i >= ev.size() || ev[i].type != FYET_MAPPING_START) {
    return base::Failf("config root not a mapping");
  }
  const Event& root = ev[i];
  const bool flowRoot = root.marked && root.start < text.size() && text[root.start] == '{';
  const std::string q = yamlDoubleQuoted(value);
  ++i;
  int indent = -1;
  size_t lastEnd = 0;
  while (i < ev.size() && ev[i].type != FYET_MAPPING_END) {
    const size_t ki = i, kj = nodeEnd(ev, ki);
    const size_t vi = kj + 1;
    if (vi >= ev.size() || ev[vi].type == FYET_MAPPING_END) {
      return base::Failf("parse config: mapping entry without a value");
    }
    const size_t vj = nodeEnd(ev, vi);
    const Event& k = ev[ki];
    const Event& v = ev[vi];
    if (indent < 0 && k.marked) {
      const size_t ks = textStart(text, k);
      indent = k.column - (ks < k.start ? 1 : 0);
      // An explicit key ("? key") stands right of its indicator; the entry starts at the "?".
      size_t b = ks;
      while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
      if (b > 0 && text[b - 1] == '?') indent -= static_cast<int>(ks - (b - 1));
    }
    size_t keyEnd = textEnd(text, k);
    for (size_t j = ki; j <= kj; ++j) keyEnd = std::max(keyEnd, textEnd(text, ev[j]));
    size_t pairEnd = keyEnd;
    for (size_t j = vi; j <= vj; ++j) pairEnd = std::max(pairEnd, textEnd(text, ev[j]));
    if (v.type == FYET_MAPPING_START || v.type == FYET_SEQUENCE_START) {
      pairEnd = std::max(pairEnd, ev[vj].marked ? ev[vj].end : 0);
    }
    const size_t colon = afterIndicator(text, keyEnd);
    if (!v.marked && v.type == FYET_SCALAR && colon != std::string::npos) {
      pairEnd = std::max(pairEnd, colon);
    }
    lastEnd = std::max(lastEnd, pairEnd);

    if (k.type == FYET_SCALAR && k.text == key) {
      const size_t tagOrValue = v.hasTag ? v.tagStart : std::string::npos;
      if (v.type == FYET_SCALAR && !v.marked) {
        if (v.hasTag) {
          text.replace(v.tagStart, v.tagEnd - v.tagStart, q);
        } else if (v.hasAnchor) {
          text.insert(v.anchorEnd, " " + q);
        } else if (colon != std::string::npos) {
          text.insert(colon, " " + q);
        } else {
          text.insert(keyEnd, ": " + q);
        }
      } else if (v.type == FYET_SCALAR && (v.style == FYNS_LITERAL || v.style == FYNS_FOLDED)) {
        size_t scanFrom = colon == std::string::npos ? keyEnd : colon;
        if (v.hasAnchor) scanFrom = std::max(scanFrom, v.anchorEnd);
        if (v.hasTag) scanFrom = std::max(scanFrom, v.tagEnd);
        if (auto s = spliceBlockScalar(text, v, scanFrom, q); !s) return s;
      } else {
        size_t start = v.marked ? textStart(text, v) : pairEnd;
        size_t end = v.type == FYET_SCALAR || v.type == FYET_ALIAS ? textEnd(text, v) : pairEnd;
        if (v.type == FYET_ALIAS) end = std::max(end, v.end);
        // A collection's tag goes with it; its anchor stays for any alias that names it.
        start = std::min(start, tagOrValue);
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                               text[end - 1] == '\n' || text[end - 1] == '\r')) {
          --end;
        }
        if (end < start) end = start;
        text.replace(start, end - start, q);
      }
      return base::Ok();
    }
    i = vj + 1;
  }
  if (i >= ev.size()) return base::Failf("parse config: unterminated root mapping");

  const std::string line = std::string(key) + ": " + q;
  if (flowRoot) {
    size_t close = ev[i].marked ? ev[i].start : text.rfind('}');
    if (close == std::string::npos) return base::Failf("parse config: flow mapping without end");
    size_t before = close;
    while (before > 0 && std::string_view(" \t\r\n").find(text[before - 1]) != std::string::npos) {
      --before;
    }
    const bool needComma = before > 0 && text[before - 1] != ',' && text[before - 1] != '{';
    text.insert(before, (needComma ? ", " : " ") + line);
    return base::Ok();
  }
  size_t pos = lastEnd;
  std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string prefix;
  if (!(pos > 0 && text[pos - 1] == '\n')) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      pos = text.size();
      prefix = eol;
    } else {
      pos = nl + 1;
    }
  }
  if (pos >= 2 && text[pos - 1] == '\n') eol = text[pos - 2] == '\r' ? "\r\n" : "\n";
  text.insert(pos,
              prefix + std::string(static_cast<size_t>(std::max(indent, 0)), ' ') + line + eol);
  return base::Ok();
}

}  // namespace internal

Status updateConfigYAMLWithEnrol(const std::string& path, const std::string& agentID,
                                 const std::string& agentToken) {
  // The same lock as the token refresher and the wizard, held from the read to the rename, so
  // neither writer's change is put back by the other's older copy.
  auto lock = config::LockForWrite(path);
  if (!lock) return base::Fail(base::wrap(lock.error(), "lock config"));
  auto data = base::ReadFile(path, kMaxConfigBytes);
  if (!data) return base::Fail(base::wrap(data.error(), "read config"));
  std::string text = *data;
  try {
    (void)YAML::Load(text);
  } catch (const std::exception& e) {
    return base::Failf("parse config: {}", e.what());
  }
  if (auto s = internal::setStringField(text, "agent_id", agentID); !s) return s;
  if (auto s = internal::setStringField(text, "agent_token", agentToken); !s) return s;
  // The edited text must read back as the same document with the two new values.
  try {
    YAML::Node n = YAML::Load(text);
    if (!n.IsMap() || n["agent_id"].as<std::string>() != agentID ||
        n["agent_token"].as<std::string>() != agentToken) {
      return base::Failf("marshal config: the edited file does not read back");
    }
  } catch (const std::exception& e) {
    return base::Failf("marshal config: {}", e.what());
  }

  // The file stays whose it was and readable by whom it was: root's enrolment must not lock the
  // service out of its configuration, nor let anyone new read the token.
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.follow_links = true;
  opts.keep_owner = true;
  opts.keep_mode = true;
  opts.keep_mode_mask = base::kKeepSecretMode;
  auto written = base::WriteFileAtomic(path, text, opts);
  if (written) return base::Ok();
  const auto* stage = written.error().payload<base::AtomicWriteStage>();
  if (stage != nullptr && *stage == base::AtomicWriteStage::SyncDir) {
    // The new file is in place already; only making the rename durable failed.
    return base::Ok();
  }
  if (stage != nullptr && *stage == base::AtomicWriteStage::Create) {
    return base::Fail(base::wrap(written.error(), "create temp"));
  }
  return written;
}

}  // namespace nimbrook::webui
