/*
 * Sends requests to the router's HTTP API and reads its replies, and turns printed or written set
 * and delete lines into operations for it. Each public call (configure, awaitConfigureIdle,
 * retrieve, configFile, the show and reset commands, ping) builds its JSON data and hands it to
 * post. post form-encodes the data with the key and runs it through the one httpc client. The
 * caller then judges the reply with strictEnvelope or parseEnvelope. Failures are tagged with
 * payloads (noReply in post; nothingCommitted, requestEnded or apiAnswered in the callers), which
 * answered, refusedBeforeCommit's callers and mayHaveRun read back to tell whether the router may
 * have acted.
 */
#include "internal/drivers/vyos/httpclient.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/text.h"

namespace nimbrook::vyos {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Nesting bound checked on the raw text before parsing, so nlohmann's recursive parser never meets
// deeper input; a body of 5000 opening brackets is refused here.
constexpr int kMaxDepth = 512;

// Carried by the error of a request that got no reply at all.
struct noReply {};

// Indent -1 writes one line with no blanks between tokens, e.g. {"op":"save"}. ensure_ascii false
// keeps non-ASCII bytes as they are. replace puts U+FFFD for invalid UTF-8 instead of throwing.
template <class J>
std::string dumpCompact(const J& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string apiBaseURL(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) {
    return fmt::format("https://[{}]:{}", host, port);
  }
  return fmt::format("https://{}:{}", host, port);
}

std::string formEscape(std::string_view s) {
  // Each byte is classed on its own: unreserved bytes are copied, a space becomes '+', and
  // anything else becomes '%' plus two uppercase hex digits, taken from the high and the low
  // nibble. For example, '/' (0x2F) gives "%2F", and é, as the UTF-8 bytes C3 A9, gives "%C3%A9".
  // The reserve is only a guess; the string still grows past it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2 + 8);
  // The byte is read as unsigned so that c >> 4 stays within 0..15 for bytes above 0x7F and
  // indexes kHex correctly.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string formBody(std::string_view data, std::string_view key) {
  // Both values are escaped, so an '&', '=' or '+' in either cannot split or join fields: the key
  // "k3y &=+ é" is sent as "k3y+%26%3D%2B+%C3%A9".
  return "data=" + formEscape(data) + "&key=" + formEscape(key);
}

std::optional<apiResponse> parseEnvelope(std::string_view body) {
  // The depth check comes before the parse. The parse then runs with no callback and with
  // exceptions off, so a syntax error yields a discarded value rather than a throw.
  if (!base::JSONDepthWithin(body, kMaxDepth)) return std::nullopt;
  // One byte that is not UTF-8 in a description costs that text, never the whole reply.
  std::string fixed;
  json j = json::parse(base::AsValidUTF8(body, fixed), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  apiResponse r;
  // A bare JSON null is taken as an empty envelope: Success false, no Data, empty Error.
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  // success and error are refused only when present, not null and of the wrong type, e.g.
  // {"success":"yes"}. A missing key keeps the default.
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.Success = it->get<bool>();
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    r.Error = it->get<std::string>();
  }
  // A null data is left absent, so dataAsText gives "null" both for a missing data and for a null
  // one.
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) r.Data = std::move(*it);
  return r;
}

// A string is returned as its bare text, with no quotes and no escaping. Anything else is dumped
// with a 2-space indent; nlohmann::json keeps object keys in sorted order, so {"z":1,"a":…} prints
// "a" first. A second pass rewrites bytes. These characters can only occur inside JSON strings of
// the dump, so the result stays valid JSON.
std::string dataAsText(const std::optional<json>& data) {
  if (!data) return "null";
  if (data->is_string()) return data->get<std::string>();
  const std::string raw = data->dump(2, ' ', false, json::error_handler_t::replace);
  // <, > and & are written as escapes, as are the two line separators that break scripts.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ordered_json keeps "op" before "path" in insertion order. An empty path leaves the key out, so
// {"delete",{}} becomes {"op":"delete"}.
std::string encodeOps(const std::vector<apiRequest>& ops) {
  ordered_json arr = ordered_json::array();
  for (const auto& op : ops) {
    ordered_json o = ordered_json::object();
    o["op"] = op.Op;
    if (!op.Path.empty()) o["path"] = op.Path;
    arr.push_back(std::move(o));
  }
  return dumpCompact(arr);
}

// A quote only flips the quoted flag and is dropped, so x'y z'w gives the word "xy zw". Only a
// space splits: a tab stays inside a word. Empty words are dropped, so a lone '' adds nothing. An
// unclosed quote runs to the end of the text. Double quotes and backslashes are plain bytes here.
std::vector<std::string> parsePathFromSetCommand(std::string_view rest) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  for (char c : rest) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<apiRequest> parseSetCommands(std::string_view text) {
  std::vector<apiRequest> ops;
  size_t i = 0;
  // Using <= lets a last line without a newline be read. After the last line, i becomes size + 1
  // and the loop ends.
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, nl - i));
    // i moves on before any continue, so every skipped line still advances.
    i = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string_view op, rest;
    // The prefix must be exactly "set " or "delete " with a space, so a bare "set",
    // "set\tprotocols" and "SET x" are all skipped.
    if (line.starts_with("set ")) {
      op = "set";
      rest = line.substr(4);
    } else if (line.starts_with("delete ")) {
      op = "delete";
      rest = line.substr(7);
    } else {
      continue;
    }
    auto path = parsePathFromSetCommand(rest);
    // A line whose path comes out empty, such as "set ''", gives no operation.
    if (path.empty()) continue;
    ops.push_back({std::string(op), std::move(path)});
  }
  return ops;
}

// A word is tracked by inWord rather than by cur being non-empty, so '' or "" still yields an
// empty word. Outside any quote, each byte is copied, escaped, quoted or refused. A # ends the
// line only where no word has begun, so "r7#a" stays one word.
Result<std::vector<std::string>> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;  // quotes alone make a word, an empty one
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      // exchange moves the finished word out and leaves cur empty for the next.
      if (inWord) words.push_back(std::exchange(cur, {}));
      inWord = false;
      ++i;
      continue;
    }
    if (c == '#' && !inWord) break;
    inWord = true;
    if (c == '\'') {
      // Single quotes copy their contents without any change. Adjoining pieces join one word, so
      // 'it'\''s ours' gives "it's ours".
      const size_t e = line.find('\'', i + 1);
      if (e == std::string_view::npos) return base::Failf("unclosed single quote");
      cur.append(line.substr(i + 1, e - i - 1));
      i = e + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= n) return base::Failf("unclosed double quote");
        const char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`') {
          return base::Failf("{} inside double quotes would be expanded by the shell",
                             d == '$' ? "$" : "a backtick");
        }
        // Only ", \, $ and a backtick lose their backslash. Any other backslash is kept with its
        // byte, so \n inside double quotes stays as the two bytes backslash and n.
        if (d == '\\' && i + 1 < n &&
            std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          cur.push_back(line[++i]);
        } else {
          cur.push_back(d);
        }
      }
      // Steps past the closing double quote on which the inner loop stopped.
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return base::Failf("trailing backslash");
      // A bare backslash takes whatever byte follows, including a space, a quote or a #.
      cur.push_back(line[i + 1]);
      i += 2;
    } else if (c == '$' || c == '`') {
      return base::Failf("{} outside single quotes would be expanded by the shell",
                         c == '$' ? "$" : "a backtick");
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

Result<setLines> readSetLines(std::string_view text) {
  setLines out;
  size_t i = 0;
  // no counts every line, blank ones included; the ++no in the loop header also runs on continue,
  // so errors name the line as it stands in the text.
  for (int no = 1; i <= text.size(); ++no) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(i, nl - i));
    i = nl + 1;
    if (line.empty()) continue;
    auto words = shellWords(line);
    if (!words) {
      return base::Failf("configuration line {} cannot be sent as written ({}): {}", no,
                         words.error().message(), base::Quote(line));
    }
    // A line that is only a comment gives no words and is skipped without being counted as
    // dropped.
    if (words->empty()) continue;
    // Other verbs, and a set or delete with no path (e.g. "set # nothing"), count as dropped
    // rather than failing the text.
    if ((words->front() != "set" && words->front() != "delete") || words->size() < 2) {
      ++out.dropped;
      continue;
    }
    // The verb is taken off the front; the remaining words are the path.
    std::string op = std::move(words->front());
    words->erase(words->begin());
    out.ops.push_back({std::move(op), std::move(*words)});
  }
  return out;
}

// ---- client ----

Result<std::unique_ptr<httpClient>> httpClient::newHTTPClient(
    const std::string& host, int port, std::string apiKey,
    std::shared_ptr<const httpc::RouterTrust> trust, base::Duration dial) {
  // The httpc client is built first, so a failure there returns before any httpClient exists.
  // use_env_proxy false means proxy variables in the environment are ignored.
  auto c = httpc::Client::New({
      .timeout = kAPITimeout,
      .connect_timeout = dial,
      .use_env_proxy = false,
      // The key rides in the body: a redirect must never carry it elsewhere.
      .follow_redirects = false,
      .max_body_bytes = kMaxAPIBody,
      .router_trust = std::move(trust),
  });
  if (!c) return Fail(c.error());
  // The constructor is private, which make_unique cannot reach, hence the plain new.
  std::unique_ptr<httpClient> h(new httpClient());
  h->baseURL_ = apiBaseURL(host, port);
  h->apiKey_ = std::move(apiKey);
  h->dial_ = dial;
  h->http_ = std::move(*c);
  return h;
}

Result<httpc::Response> httpClient::post(const Context& ctx, std::string_view endpoint,
                                         std::string_view data,
                                         std::optional<base::Duration> firstByte,
                                         std::optional<base::Duration> whole) {
  httpc::Request req;
  req.method = "POST";
  // Plain concatenation: each endpoint passed here starts with "/".
  req.url = baseURL_ + std::string(endpoint);
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = formBody(data, apiKey_);
  // When these are nullopt, the client's own timeouts apply.
  req.first_byte_timeout = firstByte;
  req.timeout = whole;
  // A change never rides a kept-alive connection, which libcurl would answer, when it ends
  // early, by sending the request again.
  req.fresh_connection = endpoint != "/retrieve" && endpoint != "/show";
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    base::Error e = resp.error();
    // A body that failed to read came after a status line, so it counts as an answer and gets no
    // noReply. Every other transport failure is marked as having no reply.
    if (!httpc::BodyReadFailureStatus(e)) {
      // On a node of its own without text, so that a payload a caller puts on the error it
      // returns (configure's) leaves this one in place.
      e = base::Error::Wrap(e, "");
      e.WithPayload(noReply{});
    }
    // The message then names no URL, since it did not parse. The check reads the original error,
    // not the wrapped e.
    if (httpc::IsURLParseError(resp.error())) return Fail(base::wrap(e, "create request"));
    return Fail(base::wrap(e, "http request to {}", req.url));
  }
  return resp;
}

namespace {

// The envelope of a 200 reply to one of the three strict endpoints.
Result<apiResponse> strictEnvelope(const httpc::Response& resp, std::string_view endpoint) {
  // Any status but 200 fails with the status and the body, even when that body is an envelope. A
  // 400 envelope therefore reads "HTTP 400 from /configure: {…}". success is left for the caller
  // to judge.
  if (resp.status != 200) {
    return base::Failf("HTTP {} from {}: {}", resp.status, endpoint, base::ToValidUTF8(resp.body));
  }
  auto env = parseEnvelope(resp.body);
  if (!env) {
    return base::Failf("parse response: reply is not a JSON envelope (body: {})",
                       base::ToValidUTF8(resp.body));
  }
  return std::move(*env);
}

}  // namespace

// True for any error without noReply. post sets noReply only on transport failures before a status
// line, so errors built from a reply count as answered.
bool answered(const base::Error& e) { return e.payload<noReply>() == nullptr; }

bool refusedBeforeCommit(int status, std::string_view body) {
  // A refused key counts whatever the body says, even plain "Unauthorized".
  if (status == 401 || status == 403) return true;
  if (status != 200 && status != 400) return false;
  auto env = parseEnvelope(body);
  if (!env || env->Success) return false;
  const std::string said = base::ToLowerASCII(env->Error);
  // Any mention of a commit rules a refusal out: "Value is not valid\nSet failed at commit" gives
  // false even though it contains "set failed".
  if (said.find("commit") != std::string::npos) return false;
  // The session refuses a path in set or delete and discards itself before any commit.
  for (const char* m :
       {"set failed", "delete failed", "is not a valid operation", "missing required field"}) {
    if (said.find(m) != std::string::npos) return true;
  }
  return false;
}

// Only a transport failure, or a reply that is not a 200 success envelope, reaches the payload
// logic. A transport failure that IsNotSent marks is known to have changed nothing.
Status httpClient::configure(const Context& ctx, const std::vector<apiRequest>& ops) {
  auto resp = post(ctx, "/configure", encodeOps(ops));
  if (!resp) {
    // A request that never reached the router changed nothing there.
    base::Error e = resp.error();
    if (httpc::IsNotSent(e)) e.WithPayload(nothingCommitted{});
    return Fail(std::move(e));
  }
  auto env = strictEnvelope(*resp, "/configure");
  // Placeholder only; each branch that falls through to the payload logic replaces it.
  base::Error failed("");
  if (!env) {
    failed = env.error();
  } else if (!env->Success) {
    failed = base::Errorf("configure failed: {}", env->Error);
  } else {
    return base::Ok();
  }
  // The refusal check runs before the plain envelope check, so a refusal carries nothingCommitted
  // alone. Any other envelope, at any status, carries requestEnded. A proxy's HTML page gets
  // neither.
  if (refusedBeforeCommit(resp->status, resp->body)) {
    failed.WithPayload(nothingCommitted{});
  } else if (parseEnvelope(resp->body)) {
    failed.WithPayload(requestEnded{});
  }
  return Fail(std::move(failed));
}

Status httpClient::awaitConfigureIdle(const Context& ctx) {
  // "[]" is the encoding of no operations, sent as data=%5B%5D.
  auto resp = post(ctx, "/configure", "[]");
  if (!resp) return Fail(resp.error());
  // Statuses the API gives from inside its configure handler, after taking the lock: the
  // commit of nothing, or its complaint about it. The rest (a refused key, a proxy's page) say
  // nothing of the lock.
  const bool handled = resp->status == 200 || resp->status == 400 || resp->status == 500;
  // success is not read: a 400 "No configuration changes to commit" or a 500 envelope still means
  // the handler ran. A 403 envelope or a 200 that is not JSON fails.
  if (!handled || !parseEnvelope(resp->body)) {
    return base::Failf("HTTP {} from /configure: {}", resp->status, base::ToValidUTF8(resp->body));
  }
  return base::Ok();
}

Result<std::string> httpClient::retrieve(const Context& ctx, std::string_view op,
                                         const std::vector<std::string>& path) {
  return retrieveFor(ctx, op, path, std::nullopt, std::nullopt);
}

Result<std::string> httpClient::retrieveFor(const Context& ctx, std::string_view op,
                                            const std::vector<std::string>& path,
                                            std::optional<base::Duration> firstByte,
                                            std::optional<base::Duration> whole) {
  // This json sorts its keys, which still puts "op" before "path". Unlike encodeOps, an empty path
  // is sent as "path":[].
  json data = {{"op", std::string(op)}, {"path", path}};
  auto resp = post(ctx, "/retrieve", dumpCompact(data), firstByte, whole);
  if (!resp) return Fail(resp.error());
  auto env = strictEnvelope(*resp, "/retrieve");
  if (!env) return Fail(env.error());
  if (!env->Success) return base::Failf("retrieve failed: {}", env->Error);
  return dataAsText(env->Data);
}

Status httpClient::configFile(const Context& ctx, std::string_view op, std::string_view file) {
  // ordered_json keeps "op" before "file". An empty file name leaves "file" out.
  ordered_json data = {{"op", std::string(op)}};
  if (!file.empty()) data["file"] = std::string(file);
  auto resp = post(ctx, "/config-file", dumpCompact(data));
  if (!resp) return Fail(resp.error());
  auto env = strictEnvelope(*resp, "/config-file");
  base::Error failed("");
  if (!env) {
    failed = env.error();
  } else if (!env->Success) {
    failed = base::Errorf("config-file {} failed: {}", op, env->Error);
  } else {
    return base::Ok();
  }
  // The API answers with its envelope only once the request is over.
  if (parseEnvelope(resp->body)) failed.WithPayload(requestEnded{});
  return Fail(std::move(failed));
}

Result<std::string> httpClient::opCommand(const Context& ctx, std::string_view endpoint,
                                          std::string_view op,
                                          const std::vector<std::string>& path) {
  json data = {{"op", std::string(op)}, {"path", path}};
  auto resp = post(ctx, endpoint, dumpCompact(data));
  if (!resp) return Fail(resp.error());
  // Only the API's own envelope says the command ran: a proxy's error page in front of a
  // stopped API daemon is no output.
  auto env = strictEnvelope(*resp, endpoint);
  if (!env) {
    base::Error e = env.error();
    // 401 or 403 counts as the API's own answer even without an envelope. A non-200 envelope also
    // counts, while a proxy page does not.
    if (resp->status == 401 || resp->status == 403 || parseEnvelope(resp->body)) {
      e.WithPayload(apiAnswered{});
    }
    return Fail(std::move(e));
  }
  if (!env->Success) {
    return Fail(base::Errorf("{} command failed: {}", op, env->Error).WithPayload(apiAnswered{}));
  }
  return dataAsText(env->Data);
}

bool mayHaveRun(const base::Error& e) {
  // True unless the request never went out, its URL did not parse, or the API itself answered. A
  // time-out, a cut connection or a proxy's page all leave it true.
  return !httpc::IsNotSent(e) && !httpc::IsURLParseError(e) && e.payload<apiAnswered>() == nullptr;
}

Result<std::string> httpClient::showCommand(const Context& ctx, std::string_view command) {
  std::vector<std::string> words;
  // base::Fields splits the command into words: "bgp summary" becomes ["bgp", "summary"] as the
  // path.
  for (auto w : base::Fields(command)) words.emplace_back(w);
  return opCommand(ctx, "/show", "show", words);
}

Result<std::string> httpClient::reset(const Context& ctx, const std::vector<std::string>& path) {
  return opCommand(ctx, "/reset", "reset", path);
}

Status httpClient::ping(const Context& ctx) {
  // The answer is small: all of it comes within the dial time-out, or the router is not taken
  // as reachable (one that drips it would hold the caller, and a deploy its lock).
  auto r = retrieveFor(ctx, "showConfig", {"system", "host-name"}, dial_, dial_);
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace nimbrook::vyos
