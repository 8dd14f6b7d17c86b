// The eAPI command runner and the decoders of its replies.
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/client/json_decode.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/redact.h"
#include "internal/httpc/router_trust.h"

namespace nimbrook::eos {
namespace {

using base::Error;
using base::Fail;
using base::Failf;

// The nesting bound of the core client's decoder, applied before any tree is built.
constexpr int kMaxDepth = client::internal::kMaxJSONDepth;

// Collects the parser's own words for a body that does not parse (exceptions stay off).
struct ErrorSax : nlohmann::json_sax<JSON> {
  std::string message = "invalid JSON";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
};

const char* kindOf(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error parseError(std::string_view cause) { return base::Errorf("parse eAPI response: {}", cause); }

Error mismatch(const JSON& v, std::string_view where) {
  return parseError(fmt::format("json: cannot unmarshal {} into {}", kindOf(v), where));
}

// The eAPI error member as the runner reports it; nothing for an absent or null member.
base::Status checkError(const JSON& reply) {
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return Fail(mismatch(*it, "eapiResponse.error"));
  const JSON& e = *it;
  int64_t code = 0;
  std::string message;
  JSON data = JSON::array();
  if (auto c = e.find("code"); c != e.end() && !c->is_null()) {
    if (!c->is_number()) return Fail(mismatch(*c, "eapiError.code"));
    code = intFromJSON(&*c);
  }
  if (auto m = e.find("message"); m != e.end() && !m->is_null()) {
    if (!m->is_string()) return Fail(mismatch(*m, "eapiError.message"));
    message = m->get<std::string>();
  }
  if (auto d = e.find("data"); d != e.end() && !d->is_null()) {
    if (!d->is_array()) return Fail(mismatch(*d, "eapiError.data"));
    data = *d;
  }
  // The switch echoes the refused line, which may hold a secret of the configuration.
  std::string detail = drivers::RedactSecrets(extractEapiErrorDetail(data));
  message = drivers::RedactSecrets(message);
  Error err = detail.empty() ? base::Errorf("eAPI error {}: {}", code, message)
                             : base::Errorf("eAPI error {}: {} ({})", code, message, detail);
  return Fail(std::move(err.WithPayload(notApplied{})));
}

std::string basicAuth(std::string_view user, std::string_view pass) {
  std::string plain = fmt::format("{}:{}", user, pass);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  OPENSSL_cleanse(plain.data(), plain.size());
  return "Basic " + out;
}

}  // namespace

std::string extractEapiErrorDetail(const JSON& data) {
  if (!data.is_array()) return "";
  for (auto it = data.rbegin(); it != data.rend(); ++it) {
    if (!it->is_object()) continue;
    auto errs = it->find("errors");
    if (errs == it->end() || !errs->is_array()) continue;
    std::string out;
    for (const JSON& e : *errs) {
      if (!e.is_string()) continue;
      const std::string& s = e.get_ref<const std::string&>();
      if (s.empty()) continue;
      if (!out.empty()) out += "; ";
      out += s;
    }
    if (!out.empty()) return out;
  }
  return "";
}

base::Result<JSON> decodeReply(std::string_view body) {
  if (client::internal::FirstValueDepth(body) > kMaxDepth) {
    return Fail(parseError(fmt::format("json: nesting deeper than {} levels", kMaxDepth)));
  }
  // EOS may pass a description's bytes through as they were typed: one that is not UTF-8
  // costs the text it stands in, never the whole answer.
  std::string fixed;
  body = base::AsValidUTF8(body, fixed);
  JSON reply = JSON::parse(body, nullptr, false);
  if (reply.is_discarded()) {
    ErrorSax sax;
    JSON::sax_parse(body, &sax);
    return Fail(parseError(sax.message));
  }
  if (reply.is_null()) return JSON::array();
  if (!reply.is_object()) return Fail(mismatch(reply, "eapiResponse"));
  if (auto s = checkError(reply); !s) return Fail(s.error());
  auto it = reply.find("result");
  if (it == reply.end() || it->is_null()) return JSON::array();
  if (!it->is_array()) return Fail(mismatch(*it, "eapiResponse.result"));
  return std::move(*it);
}

namespace {

const char* typeName(simdjson::ondemand::json_type t) {
  switch (t) {
    case simdjson::ondemand::json_type::array:
      return "array";
    case simdjson::ondemand::json_type::object:
      return "object";
    case simdjson::ondemand::json_type::number:
      return "number";
    case simdjson::ondemand::json_type::string:
      return "string";
    case simdjson::ondemand::json_type::boolean:
      return "bool";
    default:
      return "null";
  }
}

// The answer to the route query (result[1]): its prefixes go to out. An answer that is no
// route table of the default VRF (another shape, another VRF, the switch's own "errors") gives
// the text saying what came back instead; a syntax fault of the reply, an error.
base::Result<std::string> readRouteTable(simdjson::ondemand::value& answer,
                                         std::vector<std::string>& out) {
  namespace od = simdjson::ondemand;
  auto syntax = [](simdjson::error_code ec) {
    return Fail(parseError(simdjson::error_message(ec)));
  };
  od::json_type t;
  if (auto ec = answer.type().get(t)) return syntax(ec);
  if (t != od::json_type::object) return fmt::format("result[1] is a JSON {}", typeName(t));
  od::object node;
  if (auto ec = answer.get_object().get(node)) return syntax(ec);
  bool vrfsSeen = false, errorsSeen = false, table = false;
  std::vector<std::string> errors;
  std::string problem;
  for (auto field : node) {
    std::string_view key;
    if (auto ec = field.unescaped_key().get(key)) return syntax(ec);
    od::value v;
    if (auto ec = field.value().get(v)) return syntax(ec);
    if (key == "errors") {
      errorsSeen = true;
      od::array list;
      if (v.get_array().get(list) != simdjson::SUCCESS) continue;
      for (auto e : list) {
        std::string_view text;
        if (e.get_string().get(text) == simdjson::SUCCESS && !text.empty()) {
          errors.emplace_back(text);
        }
      }
      continue;
    }
    if (key != "vrfs" || vrfsSeen) continue;  // the first member of a name counts
    vrfsSeen = true;
    od::json_type vt;
    if (auto ec = v.type().get(vt)) return syntax(ec);
    if (vt != od::json_type::object) {
      problem = fmt::format("vrfs is a JSON {}", typeName(vt));
      continue;
    }
    od::object vrfs;
    if (auto ec = v.get_object().get(vrfs)) return syntax(ec);
    bool defaultSeen = false;
    std::vector<std::string> others;
    for (auto vf : vrfs) {
      std::string_view name;
      if (auto ec = vf.unescaped_key().get(name)) return syntax(ec);
      if (name != "default") {
        others.emplace_back(name);
        continue;
      }
      if (defaultSeen) continue;
      defaultSeen = true;
      od::value dv;
      if (auto ec = vf.value().get(dv)) return syntax(ec);
      od::json_type dt;
      if (auto ec = dv.type().get(dt)) return syntax(ec);
      if (dt != od::json_type::object) {
        problem = fmt::format("vrfs.default is a JSON {}", typeName(dt));
        continue;
      }
      od::object def;
      if (auto ec = dv.get_object().get(def)) return syntax(ec);
      bool entriesSeen = false;
      for (auto df : def) {
        std::string_view k;
        if (auto ec = df.unescaped_key().get(k)) return syntax(ec);
        if (k != "bgpRouteEntries" || entriesSeen) continue;
        entriesSeen = true;
        od::value ev;
        if (auto ec = df.value().get(ev)) return syntax(ec);
        od::json_type et;
        if (auto ec = ev.type().get(et)) return syntax(ec);
        if (et != od::json_type::object) {
          problem = fmt::format("vrfs.default.bgpRouteEntries is a JSON {}", typeName(et));
          continue;
        }
        od::object entries;
        if (auto ec = ev.get_object().get(entries)) return syntax(ec);
        for (auto entry : entries) {
          std::string_view prefix;
          if (auto ec = entry.unescaped_key().get(prefix)) return syntax(ec);
          out.emplace_back(prefix);
        }
        table = true;
      }
      if (!entriesSeen) problem = "vrfs.default holds no bgpRouteEntries";
    }
    if (!defaultSeen) {
      problem = others.empty() ? "vrfs holds no VRF"
                               : fmt::format("vrfs holds no \"default\" VRF, only {}",
                                             fmt::join(others, ", "));
    }
  }
  if (errorsSeen) {
    out.clear();
    return errors.empty()
               ? std::string("result[1] holds errors")
               : fmt::format("the switch answered with errors: {}",
                             drivers::RedactSecrets(fmt::format("{}", fmt::join(errors, "; "))));
  }
  if (!vrfsSeen) return std::string("result[1] holds no vrfs");
  if (!table) {
    out.clear();
    return problem;
  }
  return std::string();
}

Error notATable(std::string_view what) {
  return base::Errorf("answer is no route table: {}", what);
}

}  // namespace

base::Result<std::vector<std::string>> readRouteEntriesWhole(std::string& body) {
  namespace od = simdjson::ondemand;
  if (client::internal::FirstValueDepth(body) > kMaxDepth) {
    return Fail(parseError(fmt::format("json: nesting deeper than {} levels", kMaxDepth)));
  }
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  auto syntax = [](simdjson::error_code ec) {
    return Fail(parseError(simdjson::error_message(ec)));
  };
  od::parser parser;
  if (auto ec = parser.allocate(std::max<size_t>(body.size(), 64), kMaxDepth)) return syntax(ec);
  od::document doc;
  if (auto ec = parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
    return syntax(ec);
  }
  od::json_type top;
  if (auto ec = doc.type().get(top)) return syntax(ec);
  // Only a route table that says it is empty counts as no prefixes: an answer of any other
  // shape was not understood, and is a failed query, never "0 prefixes".
  if (top == od::json_type::null) return Fail(notATable("the reply is null"));
  if (top != od::json_type::object)
    return Fail(parseError("json: cannot unmarshal into eapiResponse"));
  od::object obj;
  if (auto ec = doc.get_object().get(obj)) return syntax(ec);

  std::vector<std::string> prefixes;
  std::optional<Error> eapiError;
  std::optional<std::string> problem;  // why the answer is no route table
  bool resultSeen = false;
  size_t answers = 0;
  for (auto field : obj) {
    std::string_view key;
    if (auto ec = field.unescaped_key().get(key)) return syntax(ec);
    od::value v;
    if (auto ec = field.value().get(v)) return syntax(ec);
    od::json_type t;
    if (auto ec = v.type().get(t)) return syntax(ec);
    if (key == "error") {
      if (t == od::json_type::null) continue;
      if (t != od::json_type::object) {
        return Fail(parseError("json: cannot unmarshal into eapiResponse.error"));
      }
      // The error member is small: read it as the generic runner does.
      od::object eo;
      std::string_view raw;
      if (auto ec = v.get_object().get(eo)) return syntax(ec);
      if (auto ec = eo.raw_json().get(raw)) return syntax(ec);
      JSON reply = JSON::object();
      reply["error"] = JSON::parse(raw, nullptr, false);
      if (reply["error"].is_discarded()) return Fail(parseError("invalid error member"));
      if (auto s = checkError(reply); !s) eapiError = s.error();
    } else if (key == "result") {
      if (t == od::json_type::null) continue;
      if (t != od::json_type::array) {
        return Fail(parseError("json: cannot unmarshal into eapiResponse.result"));
      }
      resultSeen = true;
      answers = 0;
      prefixes.clear();
      problem.reset();
      od::array arr;
      if (auto ec = v.get_array().get(arr)) return syntax(ec);
      for (auto elem : arr) {
        od::value ev;
        if (auto ec = elem.get(ev)) return syntax(ec);
        if (answers++ != 1) continue;
        auto why = readRouteTable(ev, prefixes);
        if (!why) return Fail(why.error());
        if (!why->empty()) problem = std::move(*why);
      }
    }
  }
  if (eapiError) return Fail(*eapiError);
  if (!resultSeen) return Fail(notATable("the reply holds no result"));
  if (answers < 2) {
    return Fail(notATable(fmt::format("the reply holds {} results, expected 2", answers)));
  }
  if (problem) return Fail(notATable(*problem));
  return prefixes;
}

namespace {

// A forward walk over a reply's bytes that finds the route entries object and the error
// member without indexing the whole reply: only the entries themselves are handed to
// simdjson, a window at a time, so the index simdjson builds stays the size of a window.
// Anything unexpected stops the walk (found stays false) and the caller reads the reply
// whole, which reports the fault precisely.
class ReplyWalker {
 public:
  ReplyWalker(std::string_view body, size_t window) : b_(body), window_(window) {}

  bool found = false;            // the walk reached the end of the reply
  bool entriesFound = false;     // result[1].vrfs.default.bgpRouteEntries was an object
  bool errorsSeen = false;       // result[1] holds the switch's own "errors"
  std::string_view errorMember;  // raw JSON of the last non-null "error" member
  std::vector<std::string> prefixes;
  std::optional<Error> windowError;  // a window simdjson refused

  void Run() {
    ws();
    if (peek() != '{') return;
    bool fine = object([&](std::string_view key) {
      if (key == "error") {
        size_t start = p_;
        if (!skipValue()) return false;
        std::string_view raw = b_.substr(start, p_ - start);
        if (raw != "null") errorMember = raw;
        return true;
      }
      if (key == "result") return result();
      return skipValue();
    });
    ws();
    found = fine && p_ == b_.size();  // trailing text: the whole reader words it
  }

 private:
  char peek() const { return p_ < b_.size() ? b_[p_] : '\0'; }
  void ws() {
    while (p_ < b_.size() &&
           (b_[p_] == ' ' || b_[p_] == '\n' || b_[p_] == '\r' || b_[p_] == '\t')) {
      ++p_;
    }
  }

  // A string at p_ (its opening quote); its raw contents.
  bool str(std::string_view* raw) {
    if (peek() != '"') return false;
    size_t start = ++p_;
    for (;;) {
      size_t q = b_.find('"', p_);
      if (q == std::string_view::npos) return false;
      size_t bs = 0;
      while (q - bs > start && b_[q - bs - 1] == '\\') ++bs;
      p_ = q + 1;
      if (bs % 2 == 0) {
        if (raw != nullptr) *raw = b_.substr(start, q - start);
        return true;
      }
    }
  }

  // The object at p_, each member's value handed to onValue (positioned at the value).
  template <class Fn>
  bool object(Fn onValue) {
    ++p_;  // "{"
    if (++depth_ > kMaxDepth) return false;
    ws();
    if (peek() == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      ws();
      std::string_view key;
      if (!str(&key)) return false;
      if (key.find('\\') != std::string_view::npos) return false;  // escaped names: read whole
      ws();
      if (peek() != ':') return false;
      ++p_;
      ws();
      if (!onValue(key)) return false;
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // Any value, skipped: containers by counting brackets outside strings.
  bool skipValue() {
    ws();
    char c = peek();
    if (c == '"') return str(nullptr);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (p_ < b_.size()) {
        char d = b_[p_];
        if (d == '"') {
          if (!str(nullptr)) return false;
          continue;
        }
        ++p_;
        if (d == '{' || d == '[') {
          if (depth_ + ++depth > kMaxDepth) return false;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    size_t start = p_;
    while (p_ < b_.size() && std::strchr(",}] \t\r\n", b_[p_]) == nullptr) ++p_;
    return p_ > start;
  }

  bool result() {
    if (peek() != '[') return b_.substr(p_, 4) == "null" && skipValue();
    ++p_;
    ++depth_;
    ws();
    if (peek() == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (size_t index = 0;; ++index) {
      ws();
      if (!(index == 1 && peek() == '{' ? path(0) : skipValue())) return false;
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // Inside result[1]: "vrfs", "default", then the entries; the first member of each name
  // counts, as it does for the whole reader.
  bool path(int level) {
    static constexpr std::string_view kPath[] = {"vrfs", "default", "bgpRouteEntries"};
    bool taken = false;
    return object([&](std::string_view key) {
      if (level == 0 && key == "errors") errorsSeen = true;
      if (taken || key != kPath[level]) return skipValue();
      taken = true;
      if (peek() != '{') return skipValue();
      return level == 2 ? entries() : path(level + 1);
    });
  }

  // The entries object: whole members go to simdjson, about window_ bytes at a time.
  bool entries() {
    entriesFound = true;
    ++p_;  // "{"
    ++depth_;
    ws();
    if (peek() == '}') {
      ++p_;
      --depth_;
      return true;
    }
    size_t windowStart = p_;
    for (;;) {
      ws();
      if (!str(nullptr)) return false;  // the prefix; simdjson reads it, escapes included
      ws();
      if (peek() != ':') return false;
      ++p_;
      if (!skipValue()) return false;
      size_t memberEnd = p_;
      ws();
      if (peek() == ',') {
        ++p_;
        if (memberEnd - windowStart >= window_) {
          readWindow(b_.substr(windowStart, memberEnd - windowStart));
          windowStart = p_;
        }
        continue;
      }
      if (peek() != '}') return false;
      readWindow(b_.substr(windowStart, memberEnd - windowStart));
      ++p_;
      --depth_;
      return true;
    }
  }

  void readWindow(std::string_view members) {
    namespace od = simdjson::ondemand;
    if (windowError) return;
    buf_.clear();
    buf_.reserve(members.size() + 2 + simdjson::SIMDJSON_PADDING);
    buf_.push_back('{');
    buf_.append(members);
    buf_.push_back('}');
    auto bad = [&](simdjson::error_code ec) {
      windowError = parseError(simdjson::error_message(ec));
    };
    od::document doc;
    if (auto ec = parser_.iterate(buf_.data(), buf_.size(), buf_.capacity()).get(doc)) {
      return bad(ec);
    }
    od::object obj;
    if (auto ec = doc.get_object().get(obj)) return bad(ec);
    for (auto field : obj) {
      std::string_view prefix;
      if (auto ec = field.unescaped_key().get(prefix)) return bad(ec);
      prefixes.emplace_back(prefix);
    }
  }

  std::string_view b_;
  size_t p_ = 0;
  int depth_ = 0;  // containers the walk is inside
  size_t window_;
  std::string buf_;
  simdjson::ondemand::parser parser_{size_t(1) << 32};
};

}  // namespace

base::Result<std::vector<std::string>> readRouteEntriesWindowed(std::string& body, size_t window) {
  ReplyWalker w(body, window);
  w.Run();
  // Anything but a route table is read whole, which says what came back.
  if (!w.found || !w.entriesFound || w.errorsSeen) return readRouteEntriesWhole(body);
  if (!w.errorMember.empty()) {
    JSON reply = JSON::object();
    std::string fixed;
    reply["error"] = JSON::parse(base::AsValidUTF8(w.errorMember, fixed), nullptr, false);
    if (!reply["error"].is_object()) return readRouteEntriesWhole(body);
    if (auto s = checkError(reply); !s) return Fail(s.error());
  }
  if (w.windowError) return Fail(*w.windowError);
  return std::move(w.prefixes);
}

base::Result<std::vector<std::string>> readRouteEntries(std::string& body) {
  // Small replies are read whole; a full table is walked so that memory stays near its size.
  if (body.size() <= kWholeReplyBytes) return readRouteEntriesWhole(body);
  return readRouteEntriesWindowed(body, kRouteWindowBytes);
}

bool mayHaveRun(const base::Error& e) {
  return e.payload<notApplied>() == nullptr && !httpc::IsURLParseError(e);
}

std::string endpointFor(std::string_view host, int64_t port) {
  if (port == 0) port = 443;
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) {
    return fmt::format("https://[{}]:{}/command-api", host, port);
  }
  return fmt::format("https://{}:{}/command-api", host, port);
}

base::Result<std::string> Driver::post(const base::Context& ctx,
                                       const std::vector<std::string>& cmds,
                                       std::string_view format, size_t max_body,
                                       std::optional<base::Duration> firstByte,
                                       std::optional<base::Duration> whole) {
  const int64_t id = ++msgID_;
  drivers::Json cmdList = drivers::Json::array();
  cmdList.push_back("enable");
  for (const auto& c : cmds) cmdList.push_back(c);
  drivers::Json req = drivers::Json::object();
  req["jsonrpc"] = "2.0";
  req["method"] = "runCmds";
  req["params"] = drivers::Json::object();
  req["params"]["version"] = 1;
  req["params"]["cmds"] = std::move(cmdList);
  req["params"]["format"] = std::string(format);
  req["id"] = id;
  std::string body = req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  if (!httpClient_) {
    return Fail(base::Error("eAPI request: not connected").WithPayload(notApplied{}));
  }
  // A request that changes the switch never rides a kept-alive connection, which libcurl
  // would answer, when it ends early, by sending the request again.
  const bool reads = std::all_of(cmds.begin(), cmds.end(),
                                 [](const std::string& c) { return c.starts_with("show "); });
  httpc::Request hr{
      .method = "POST",
      .url = baseURL_,
      .headers = {{"Content-Type", "application/json"},
                  {"Authorization", basicAuth(username_, password_)}},
      .body = std::move(body),
      .timeout = whole,
      .max_body_bytes = max_body,
      .first_byte_timeout = firstByte,
      .fresh_connection = !reads,
  };
  auto resp = httpClient_->Do(ctx, hr);
  OPENSSL_cleanse(hr.headers[1].value.data(), hr.headers[1].value.size());
  if (!resp) {
    if (httpc::IsURLParseError(resp.error())) return Fail(resp.error());
    Error e = base::wrap(resp.error(), "eAPI request");
    // No connection or no handshake: the switch never saw the request.
    if (httpc::IsNotSent(resp.error())) e.WithPayload(notApplied{});
    return Fail(std::move(e));
  }
  if (resp->status != 200) {
    Error e = base::Errorf("eAPI HTTP {}: {}", resp->status, drivers::RedactSecrets(resp->body));
    // A client error turns the request away before any command runs; a server error of the
    // front end may come after the commands ran (a gateway that gave up waiting on them).
    if (resp->status >= 400 && resp->status < 500) e.WithPayload(notApplied{});
    return Fail(std::move(e));
  }
  return std::move(resp->body);
}

base::Result<JSON> Driver::runCmdsFormat(const base::Context& ctx,
                                         const std::vector<std::string>& cmds,
                                         std::string_view format) {
  auto body = post(ctx, cmds, format, kMaxReplyBytes);
  if (!body) return Fail(body.error());
  return decodeReply(*body);
}

base::Result<std::vector<std::string>> Driver::routeQuery(const base::Context& ctx,
                                                          const std::string& cmd) {
  auto body = post(ctx, {cmd}, "json", kMaxRouteReplyBytes);
  if (!body) return Fail(base::wrap(body.error(), "eAPI {}", base::Quote(cmd)));
  auto prefixes = readRouteEntries(*body);
  if (!prefixes) return Fail(base::wrap(prefixes.error(), "eAPI {}", base::Quote(cmd)));
  return prefixes;
}

}  // namespace nimbrook::eos
