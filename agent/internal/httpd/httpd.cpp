#include "internal/httpd/httpd.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/base/text.h"
#include "internal/httpd/serve_stream.h"

namespace nimbrook::httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %-escapes; plusIsSpace for query/form text.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool badHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// Bytes a browser reads otherwise than they stand in a Location: it drops tabs and line breaks,
// trims blanks and control bytes, and takes "\" for "/" (so "/\host" is "//host", another
// site). Escaped, each is an ordinary byte of the path or query. Non-ASCII goes too.
std::string escapeLocation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      appendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// True when the target names a scheme or a host (then it is sent as it stands).
bool hasSchemeOrHost(std::string_view t) {
  if (t.starts_with("//")) return true;
  size_t i = 0;
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' ||
                          t[i] == '-' || t[i] == '.')) {
    ++i;
  }
  return i < t.size() && t[i] == ':';
}

}  // namespace

std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

Result<Values> ParseQuery(std::string_view raw) {
  Values out;
  Status err;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      err = base::Failf("invalid semicolon separator in query");
      continue;
    }
    size_t eq = part.find('=');
    auto k = unescape(part.substr(0, eq), true);
    auto v =
        unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) {
      err = base::Failf("invalid URL escape in {}", base::Quote(part));
      continue;
    }
    out.pairs.emplace_back(std::move(*k), std::move(*v));
  }
  if (!err) return base::Fail(err.error());
  return out;
}

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    if (!iequals(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = base::TrimSpace(part.substr(0, eq));
      if (n.empty()) continue;
      std::string_view v = base::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(std::string(n), std::string(v));
    }
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& [n, v] : Cookies()) {
    if (n == name) return std::move(v);
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view key) const {
  auto v = ParseQuery(rawQuery);
  // Like a lenient parser, keep the pairs that did decode.
  if (!v) {
    Values partial;
    std::string_view raw = rawQuery;
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      auto one = ParseQuery(raw.substr(0, amp));
      if (one && !one->pairs.empty() && one->pairs[0].first == key) return one->pairs[0].second;
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    }
    return "";
  }
  return std::string(v->Get(key));
}

Result<Values> Request::Form() const {
  Values out;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view ct = HeaderValue("Content-Type");
    ct = base::TrimSpace(ct.substr(0, ct.find(';')));
    if (iequals(ct, "application/x-www-form-urlencoded")) {
      auto b = ParseQuery(body);
      if (!b) return base::Fail(b.error());
      out = std::move(*b);
    }
  }
  auto q = ParseQuery(rawQuery);
  if (!q) return base::Fail(q.error());
  out.pairs.insert(out.pairs.end(), q->pairs.begin(), q->pairs.end());
  return out;
}

void Response::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

void Response::Add(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  const bool rooted = p.front() == '/';
  const bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = rooted ? "/" : ".";
  if (trailing && out.back() != '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

void Redirect(const Request& req, Response& res, std::string_view target, int status) {
  std::string url(target);
  if (!hasSchemeOrHost(url)) {
    // The escaped form: a decoded "?" or "%" in the request's path must not change the target.
    std::string oldpath = !req.rawPath.empty() ? req.rawPath : req.path.empty() ? "/" : req.path;
    if (url.empty() || url.front() != '/') {
      url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = url.ends_with("/");
    url = CleanPath(url);
    if (trailing && !url.ends_with("/")) url += "/";
    url += query;
  }
  url = escapeLocation(url);
  res.status = status;
  res.Set("Location", url);
  if (req.method == "GET" || req.method == "HEAD") {
    res.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    const char* text = status == 301 ? "Moved Permanently" : status == 303 ? "See Other" : "Found";
    res.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), text);
  }
}

void Mux::Handle(std::string pattern, Handler h) {
  if (pattern.ends_with("/")) {
    subtree_[std::move(pattern)] = std::move(h);
  } else {
    exact_[std::move(pattern)] = std::move(h);
  }
}

void Mux::operator()(Request& req, Response& res) const {
  std::string clean =
      CleanPath(req.path.empty() || req.path.front() != '/' ? "/" + req.path : req.path);
  if (clean != req.path) {
    // The path was decoded: escaped again, a "\", "%", "?" or control byte in it stays a
    // byte of this agent's path and cannot become another host, a query or an escape.
    std::string to = EscapePath(clean);
    if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
    Redirect(req, res, to, 301);
    return;
  }
  if (auto it = exact_.find(req.path); it != exact_.end()) {
    it->second(req, res);
    return;
  }
  if (req.path != "/" && subtree_.contains(req.path + "/")) {
    std::string to = EscapePath(req.path) + "/";
    if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
    Redirect(req, res, to, 301);
    return;
  }
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pat, h] : subtree_) {
    if (req.path.starts_with(pat) && pat.size() >= bestLen) {
      best = &h;
      bestLen = pat.size();
    }
  }
  if (best != nullptr) {
    (*best)(req, res);
    return;
  }
  PlainError(res, 404, "404 page not found");
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return false;
    }
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::string AddressGroup(std::string_view ip) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace internal {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// host[:port] as RFC 3986's authority has it, without userinfo: a bracketed IPv6 literal or a
// name of unreserved and sub-delimiter characters, then digits after a colon. What else a
// browser would take ("@", "/", "\\") makes the port or the host another one than the text
// seems to name; an empty value is what a client without an authority sends.
bool validHostValue(std::string_view v) {
  if (v.empty()) return true;
  std::string_view port;
  if (v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::string_view name = v;
    if (size_t colon = v.find(':'); colon != std::string_view::npos) {
      name = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    if (name.empty()) return false;
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::optional<std::string> hostProblem(const http::request<http::string_body>& in) {
  const size_t hosts = in.count(http::field::host);
  if (hosts > 1) return "Bad Request: too many Host headers";
  if (hosts == 0 && in.version() >= 11) return "Bad Request: missing required Host header";
  if (const auto h = in[http::field::host]; hosts == 1 && !validHostValue({h.data(), h.size()})) {
    return "Bad Request: malformed Host header";
  }
  return std::nullopt;
}

std::optional<Refusal> framingProblem(const http::request<http::string_body>& in) {
  if (in.count(http::field::transfer_encoding) == 0) return std::nullopt;
  // A message with both may be framed one way here and another way by whatever passed it on:
  // never served, whichever coding it names.
  if (in.count(http::field::content_length) > 0) {
    return Refusal{400, "Bad Request: both Transfer-Encoding and Content-Length"};
  }
  if (in.version() < 11) {
    return Refusal{400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request"};
  }
  std::vector<std::string> codings;
  for (auto [it, end] = in.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
      if (!one.empty()) codings.push_back(base::ToLowerASCII(one));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Without chunked last the body's end cannot be found: what follows could be read as
  // another request.
  if (codings.empty() || codings.back() != "chunked") {
    return Refusal{400, "Bad Request: chunked is not the final transfer coding"};
  }
  codings.pop_back();
  if (std::find(codings.begin(), codings.end(), "chunked") != codings.end()) {
    return Refusal{400, "Bad Request: chunked applied more than once"};
  }
  if (!codings.empty()) {
    return Refusal{501, "Not Implemented: unsupported transfer coding"};
  }
  return std::nullopt;
}

bool badChunkExtension(std::string_view ext) {
  return std::any_of(ext.begin(), ext.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool fillRequest(http::request<http::string_body>& in, const ConnInfo& info, Request& req) {
  req.method = std::string(in.method_string());
  req.target = std::string(in.target());
  if (req.target.empty() || req.target.front() != '/') return false;
  size_t q = req.target.find('?');
  req.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  if (size_t h = req.rawQuery.find('#'); h != std::string::npos) req.rawQuery.resize(h);
  auto p = unescape(req.rawPath, false);
  if (!p) return false;
  req.path = std::move(*p);
  for (const auto& f : in) {
    req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  // Taken over, not copied: a body near the limit on every connection is what bounds memory.
  req.body = std::move(in.body());
  req.remoteAddr = info.remoteAddr;
  req.tls = info.tls;
  req.ctx = info.ctx;
  return true;
}

http::response<http::string_body> toBeast(const Response& res, unsigned version, bool keepAlive,
                                          bool head) {
  bool bad = res.status < 100 || res.status > 999;
  for (const auto& h : res.headers) {
    if (h.name.empty() || badHeaderText(h.name) || badHeaderText(h.value) ||
        h.name.find_first_of(" :") != std::string::npos) {
      bad = true;
    }
  }
  http::response<http::string_body> out;
  out.version(version);
  if (bad) {
    out.result(500);
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.set("X-Content-Type-Options", "nosniff");
    out.body() = "Internal Server Error\n";
  } else {
    out.result(static_cast<unsigned>(res.status));
    for (const auto& h : res.headers) out.insert(h.name, h.value);
    out.body() = res.body;
  }
  if (out.find(http::field::content_type) == out.end() && !out.body().empty()) {
    out.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  out.keep_alive(keepAlive);
  out.prepare_payload();
  if (head) out.body().clear();
  return out;
}

}  // namespace internal

// ---- ConnSet ----

ConnSet::ConnSet(size_t max, base::Logger log, std::string limitMsg, std::vector<base::Attr> attrs,
                 Pace pace, const base::Clock* clock)
    : max_(std::max<size_t>(max, 1)),
      log_(std::move(log)),
      limitMsg_(std::move(limitMsg)),
      attrs_(std::move(attrs)),
      pace_(pace),
      clock_(clock != nullptr ? *clock : base::SystemClock()) {}

ConnSet::Slot::~Slot() { Release(); }

void ConnSet::Slot::SetDeadline(std::optional<TimePoint> t) {
  std::lock_guard l(set_->mu_);
  deadline_ = t;
}

void ConnSet::Slot::SetIdle(bool idle) {
  bool stopCut = false;
  {
    std::lock_guard l(set_->mu_);
    const auto now = set_->clock_.Monotonic();
    if (idle && phase_ != Phase::Waiting) {
      // Back from a reply: waiting on a kept-alive connection.
      keptAlive_ = true;
      since_ = now;
      received_ = 0;
    } else if (!idle && phase_ == Phase::Waiting && keptAlive_) {
      // A kept-alive connection's request is paced from its first byte; a new connection's
      // from its accepting, so waiting before the first byte does not buy time.
      since_ = now;
    }
    phase_ = idle ? Phase::Waiting : Phase::Reading;
    stopCut = idle && set_->stopping_;
  }
  if (stopCut) abort();
}

void ConnSet::Slot::Received(size_t n) {
  std::lock_guard l(set_->mu_);
  received_ += n;
}

void ConnSet::Slot::RequestRead() {
  std::lock_guard l(set_->mu_);
  phase_ = Phase::Served;
}

void ConnSet::Slot::Replying() {
  std::lock_guard l(set_->mu_);
  phase_ = Phase::Replying;
  since_ = set_->clock_.Monotonic();
  sent_ = 0;
}

void ConnSet::Slot::Sent(size_t n) {
  std::lock_guard l(set_->mu_);
  sent_ += n;
}

bool ConnSet::Slot::Stopping() const {
  std::lock_guard l(set_->mu_);
  return set_->stopping_;
}

void ConnSet::Slot::abort() {
  std::lock_guard l(cutMu_);
  if (released_ || cutDone_) return;
  cutDone_ = true;
  if (cut_) cut_();
}

void ConnSet::Slot::Release() {
  {
    std::lock_guard l(cutMu_);
    if (released_) return;
    released_ = true;
    cut_ = nullptr;
  }
  {
    std::lock_guard l(set_->mu_);
    if (listed_) {
      set_->slots_.remove(this);
      listed_ = false;
    }
  }
  set_->cv_.notify_all();
}

Status ConnSet::StartWatchdog(const base::ThreadStarter& start) {
  {
    std::lock_guard l(mu_);
    if (watchdog_) return base::Ok();
    watchdog_ = true;
  }
  auto self = shared_from_this();
  auto s = start([self] { self->runWatchdog(); });
  if (!s) {
    std::lock_guard l(mu_);
    watchdog_ = false;
    return base::Fail(base::wrap(s.error(), "starting the connection watchdog"));
  }
  return base::Ok();
}

void ConnSet::runWatchdog() {
  std::unique_lock l(mu_);
  while (!(stopping_ && slots_.empty())) {
    std::vector<std::shared_ptr<Slot>> late;
    const auto now = std::chrono::steady_clock::now();
    for (Slot* c : slots_) {
      if (c->deadline_ && *c->deadline_ <= now) {
        c->deadline_.reset();
        if (auto held = c->weak_from_this().lock()) late.push_back(std::move(held));
      }
    }
    if (!late.empty()) {
      // Cutting may block (a tunnel stream's reset is a frame to write): never under mu_.
      l.unlock();
      for (auto& c : late) c->abort();
      late.clear();
      l.lock();
      continue;
    }
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  watchdog_ = false;
}

ConnSet::Slot* ConnSet::pickVictim(const std::string& group, TimePoint now) const {
  std::map<std::string_view, size_t> held;
  for (const Slot* c : slots_) {
    if (!c->leaving_) ++held[c->group_];
  }
  const size_t own = held.contains(group) ? held.at(group) : 0;
  const auto minRate = static_cast<double>(pace_.minRate);
  auto rateOf = [&](size_t bytes, TimePoint since) {
    return static_cast<double>(bytes) /
           std::max(std::chrono::duration<double>(now - since).count(), 1e-3);
  };
  // Lower goes first: a waiting connection (by how long it waited), then one behind its pace
  // (the slowest).
  enum Standing { kWaiting, kBehind, kKept };
  auto judge = [&](const Slot* c, double& order) {
    const bool pastGrace = now - c->since_ >= pace_.grace;
    switch (c->phase_) {
      case Slot::Phase::Served:
        return kKept;
      case Slot::Phase::Replying:
        order = rateOf(c->sent_, c->since_);
        return pastGrace && order < minRate ? kBehind : kKept;
      case Slot::Phase::Waiting:
        order = std::chrono::duration<double>(c->since_.time_since_epoch()).count();
        return kWaiting;
      case Slot::Phase::Reading:
        if (!c->keptAlive_) {
          // A new connection's first request: waiting unless its bytes keep the pace.
          if (rateOf(c->received_, c->since_) >= minRate) return kKept;
          order = std::chrono::duration<double>(c->since_.time_since_epoch()).count();
          return kWaiting;
        }
        order = rateOf(c->received_, c->since_);
        return pastGrace && order < minRate ? kBehind : kKept;
    }
    return kKept;
  };
  // Ranked: an address holding at least two more than the newcomer's (taking one from an
  // address with one more only swaps their shares) before any other, the most first; then
  // standing and order.
  using Rank = std::tuple<int, size_t, int, double>;
  Slot* best = nullptr;
  Rank bestRank;
  for (Slot* c : slots_) {
    if (c->leaving_) continue;
    double order = 0;
    const Standing st = judge(c, order);
    if (st == kKept) continue;
    const size_t n = held.at(c->group_);
    const bool heavy = n >= own + 2;
    const Rank rank{heavy ? 0 : 1, heavy ? std::numeric_limits<size_t>::max() - n : 0, st, order};
    if (best == nullptr || rank < bestRank) {
      best = c;
      bestRank = rank;
    }
  }
  return best;
}

std::shared_ptr<ConnSet::Slot> ConnSet::Admit(std::function<void()> cut, std::string group) {
  std::unique_lock l(mu_);
  if (stopping_) return nullptr;
  const auto now = clock_.Monotonic();
  if (slots_.size() >= max_) {
    std::vector<base::Attr> attrs{{"limit", max_}};
    attrs.insert(attrs.end(), attrs_.begin(), attrs_.end());
    log_.LogAttrs(base::Level::Warn, limitMsg_, attrs);
    Slot* chosen = pickVictim(group, now);
    if (chosen == nullptr) return nullptr;
    chosen->leaving_ = true;
    if (auto victim = chosen->weak_from_this().lock()) {
      // Cutting may block (a tunnel stream's reset is a frame to write): never under mu_.
      l.unlock();
      victim->abort();
      victim.reset();
      l.lock();
    }
    // A cut connection leaves at once; waiting for it keeps threads within the bound.
    if (!cv_.wait_for(l, kLeaveWait, [&] { return stopping_ || slots_.size() < max_; }) ||
        stopping_) {
      return nullptr;
    }
  }
  auto slot = std::make_shared<Slot>();
  slot->set_ = shared_from_this();
  slot->cut_ = std::move(cut);
  slot->group_ = std::move(group);
  slot->since_ = now;
  slot->listed_ = true;
  slots_.push_back(slot.get());
  return slot;
}

void ConnSet::Stop() {
  std::vector<std::shared_ptr<Slot>> idle;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (Slot* c : slots_) {
      if (c->phase_ != Slot::Phase::Waiting) continue;
      if (auto held = c->weak_from_this().lock()) idle.push_back(std::move(held));
    }
  }
  cv_.notify_all();
  for (auto& c : idle) c->abort();
}

bool ConnSet::WaitEmpty(TimePoint until) {
  std::unique_lock l(mu_);
  return cv_.wait_until(l, until, [&] { return slots_.empty(); });
}

size_t ConnSet::Size() const {
  std::lock_guard l(mu_);
  return slots_.size();
}

// ---- Server ----

// Shared by the server, its accept loop and every connection thread, so a connection that
// outlives Shutdown still has what it touches.
struct Server::State {
  Handler handler;
  Options opts;
  // Every request's context: cancelled when a graceful stop runs out of time, so handlers
  // waiting on the network give up.
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc cancel;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  // The TLS context with its callbacks' state; set before Serve, read-only after.
  std::shared_ptr<SSL_CTX> tls;
  std::shared_ptr<ConnSet> conns;
  std::mutex mu;
  bool stopping = false;  // guarded by mu
};

Server::Server(Handler handler, Options opts) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->opts = std::move(opts);
  std::tie(st_->ctx, st_->cancel) = base::Context::WithCancel(base::Context::Background());
}

Server::~Server() {
  {
    std::lock_guard l(st_->mu);
    st_->stopping = true;
  }
  if (st_->conns) st_->conns->Stop();
  st_->cancel();
}

void Server::SetTLS(std::shared_ptr<SSL_CTX> ctx) { st_->tls = std::move(ctx); }

Status Server::Listen(const std::string& bind) {
  std::string host, port;
  if (!SplitHostPort(bind, host, port)) {
    return base::Failf("listen tcp {}: missing port in address", bind);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(st_->io);
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return base::Failf("listen tcp {}: {}", bind, ec ? ec.message() : "no address");
  }
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acc(st_->io);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Failf("listen tcp {}: {}", bind, ec.message());
  auto local = acc.local_endpoint(ec);
  st_->addr =
      local.address().is_v6() && !local.address().to_v6().is_v4_mapped()
          ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
          : fmt::format("{}:{}",
                        local.address().is_v6() ? local.address().to_v6().to_v4().to_string()
                                                : local.address().to_string(),
                        local.port());
  st_->acceptor.emplace(std::move(acc));
  st_->conns = std::make_shared<ConnSet>(
      st_->opts.maxConns,
      st_->opts.logger.value_or(base::Logger()).Limited(st_->addr, base::LogSource::Client),
      "http connection limit reached; closing slow, idle or new connections",
      std::vector<base::Attr>{{"addr", st_->addr}}, st_->opts.pace);
  return base::Ok();
}

std::string Server::Addr() const { return st_->addr; }

namespace {

struct Peer {
  std::string ip;    // "" when unknown
  std::string text;  // "host:port", "[v6]:port"
};

Peer peerOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  return {a.to_string(), a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                                   : fmt::format("{}:{}", a.to_string(), ep.port())};
}

void serveConn(const std::shared_ptr<Server::State>& st, const std::shared_ptr<ConnSet::Slot>& slot,
               tcp::socket& sock, const std::string& peer) {
  ConnInfo info{.remoteAddr = peer, .tls = st->tls != nullptr, .ctx = st->ctx};
  if (st->tls) {
    // Asio's context frees its handle: it gets a reference of its own.
    SSL_CTX_up_ref(st->tls.get());
    asio::ssl::context ctx(st->tls.get());
    asio::ssl::stream<tcp::socket&> stream(sock, ctx);
    slot->SetDeadline(std::chrono::steady_clock::now() + st->opts.timeouts.readHeader);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      ServeStream(stream, info, st->handler, st->opts, *slot);
      slot->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      stream.shutdown(ec);
    }
  } else {
    ServeStream(sock, info, st->handler, st->opts, *slot);
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  // Bytes the client sent that were never read would turn the close into a reset; read off (a
  // bounded amount), they leave an orderly end, which a browser tells from a failure and
  // answers by sending its request again.
  char rest[4096];
  for (size_t drained = 0; drained < 64 * 1024;) {
    const ssize_t n = ::recv(sock.native_handle(), rest, sizeof rest, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  // Out of the set before the descriptor can be reused.
  slot->Release();
  sock.close(ec);
}

}  // namespace

Status Server::Serve() {
  auto st = st_;
  if (!st->acceptor) return base::Failf("http: server not listening");
  if (auto s = st->conns->StartWatchdog(st->opts.startThread); !s) return s;
  const base::Logger root = st->opts.logger.value_or(base::Logger());
  // Threads refused under a flood of connections are the clients' doing; a full descriptor
  // table is the host's, and a flood of clients must not hide it.
  const base::Logger log = root.Limited(st->addr, base::LogSource::Client);
  const base::Logger hostLog = root.Limited(st->addr, base::LogSource::Agent);
  for (;;) {
    boost::system::error_code ec;
    auto sock = std::make_shared<tcp::socket>(st->io);
    st->acceptor->accept(*sock, ec);
    {
      std::lock_guard l(st->mu);
      if (st->stopping) return base::Ok();
    }
    if (ec) {
      if (ec == asio::error::no_descriptors ||
          (ec.category() == boost::system::system_category() && ec.value() == ENFILE)) {
        // The connection waits in the backlog until a descriptor is free.
        hostLog.Warn("web UI cannot accept: too many open files",
                     {{"addr", st->addr}, {"err", ec.message()}});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return base::Failf("accept: {}", ec.message());
    }
    Peer peer = peerOf(*sock);
    // Refused before it holds a slot, so clients outside an allowlist cannot crowd out those
    // inside it.
    if (st->opts.acceptAddress && !st->opts.acceptAddress(peer.ip)) continue;
    const int fd = sock->native_handle();
    auto slot = st->conns->Admit([fd] { ::shutdown(fd, SHUT_RDWR); }, AddressGroup(peer.ip));
    if (!slot) continue;  // no room made: this one is closed at once
    auto started = st->opts.startThread(
        [st, slot, sock, text = std::move(peer.text)] { serveConn(st, slot, *sock, text); });
    if (!started) {
      slot->Release();
      log.Warn("http connection thread failed to start; connection closed",
               {{"addr", st->addr}, {"err", started.error()}});
    }
  }
}

Status Server::Shutdown(std::chrono::nanoseconds deadline) {
  auto st = st_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard l(st->mu);
    st->stopping = true;
    if (st->acceptor) ::shutdown(st->acceptor->native_handle(), SHUT_RDWR);
  }
  if (!st->conns) return base::Ok();
  st->conns->Stop();
  if (!st->conns->WaitEmpty(until)) {
    st->cancel();
    return base::Fail(base::DeadlineExceededError());
  }
  return base::Ok();
}

}  // namespace nimbrook::httpd
