#include "internal/httpc/httpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_map>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/base/thread_pool.h"
#include "internal/httpc/router_trust.h"
#include "internal/httpc/tls.h"

namespace nimbrook::httpc {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::ToLowerASCII;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxHeaderBytes = 1u << 20;

// Marks the failure of a request that could not be built from its URL.
struct URLParseFailure {};

// Marks a failure before the first byte of the request went out.
struct RequestNotSent {};

// Failures of libcurl that come before anything of the request is sent: the name, the
// connection, the TLS handshake and the certificate check, the URL.
bool beforeSending(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Marks a failure after a final response's status line and headers arrived.
struct BodyReadFailure {
  int status = 0;
};

// Marks a request that went out on a connection that then ended before any answer, and that
// was not sent again.
struct SentWithoutAnswer {};

// A free-standing CURLU handle.
struct URLHandle {
  URLHandle() : u(curl_url()) {}
  ~URLHandle() { curl_url_cleanup(u); }
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
  std::string get(CURLUPart part, unsigned int flags = 0) const {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
  CURLU* u;
};

}  // namespace

base::Status CheckBaseURL(std::string_view url) {
  if (url.empty()) return base::Failf("not set");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      return base::Failf("holds a blank or control character (byte {:#04x})", c);
    }
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return base::Failf("no scheme: write it as https://host[:port][/path]");
  }
  const std::string scheme = ToLowerASCII(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") {
    return base::Failf("the scheme {} is not https or http", Quote(scheme));
  }
  // The authority runs to the first "/", "?" or "#"; its host is what remains without a user
  // part and a port. libcurl would take "https://:8443" or "https://@/" as the empty host.
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return base::Failf("a user part (\"@\") in the address is not supported");
  }
  if (authority.find('\\') != std::string_view::npos) {
    return base::Failf("a backslash in the host");
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Failf("an unclosed [ in the host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return base::Failf("text after the ] of the host");
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]") return base::Failf("no host");
  if (!port.empty()) {
    port.remove_prefix(1);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 ||
        v > 65535) {
      return base::Failf("the port {} is not a number from 1 to 65535", Quote(port));
    }
  }
  // libcurl must read it the same way, or every request would fail after all.
  URLHandle h;
  const std::string text(url);
  if (CURLUcode uc = curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK) {
    return base::Failf("{}", ToLowerASCII(curl_url_strerror(uc)));
  }
  return base::Ok();
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The operation word of error texts: "GET" -> "Get".
std::string opWord(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method[0]) + ToLowerASCII(method.substr(1));
}

bool isAlnumASCII(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isTokenChar(unsigned char c) {
  return isAlnumASCII(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// The URL as errors show it: a password in the user part is masked.
std::string redact(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" +
         std::string(url.substr(start + at));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that identify the caller and must not follow a redirect to another origin.
bool isSensitiveHeader(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "www-authenticate" ||
         lower_name == "cookie" || lower_name == "cookie2";
}

// One HTTP exchange on the worker's multi handle. Fields other than the completion are
// written by the worker while the transfer runs and read by the caller after it ends.
struct Transfer {
  CURL* easy = nullptr;
  std::promise<CURLcode> done;
  bool by_cancel = false;  // set by the worker before done
};

// A multi handle driven by one worker thread: the connection pool of one generation.
// CloseIdleConnections starts a new generation; the old one closes its connections when
// the last request using it ends.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Fails, instead of throwing, when no thread can be started (a task limit): the request
  // that needed the pool fails and the process goes on.
  static Result<std::shared_ptr<Pool>> Start() {
    std::shared_ptr<Pool> p(new Pool());
    // The worker keeps its own reference to the promise: the pool may be gone the moment the
    // destructor sees the worker has ended.
    auto exited = p->exited_;
    base::Status s = base::StartThread([raw = p.get(), exited] {
      raw->loop();
      exited->set_value();
    });
    if (!s) {
      p->exited_->set_value();  // nothing to wait for
      return Fail(base::wrap(s.error(), "start transfer worker"));
    }
    return p;
  }

  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    exitedFuture_.wait();
    curl_multi_cleanup(multi_);
  }

  // Runs t to its end or until ctx ends; the easy handle is back in the caller's hands on
  // return.
  CURLcode Run(const Context& ctx, const std::shared_ptr<Transfer>& t) {
    auto fut = t->done.get_future();
    {
      std::lock_guard lk(mu_);
      to_add_.push_back(t);
    }
    curl_multi_wakeup(multi_);
    auto handle = ctx.AfterFunc([wp = weak_from_this(), wt = std::weak_ptr<Transfer>(t)] {
      auto p = wp.lock();
      auto t = wt.lock();
      if (p && t) p->cancel(t);
    });
    CURLcode rc = fut.get();
    handle.Stop();
    return rc;
  }

 private:
  void cancel(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lk(mu_);
      to_cancel_.push_back(t);
    }
    curl_multi_wakeup(multi_);
  }

  void finish(std::unordered_map<CURL*, std::shared_ptr<Transfer>>::iterator it, CURLcode rc,
              bool by_cancel) {
    std::shared_ptr<Transfer> t = std::move(it->second);
    curl_multi_remove_handle(multi_, it->first);
    active_.erase(it);
    t->by_cancel = by_cancel;
    t->done.set_value(rc);
  }

  void loop() {
    std::vector<std::shared_ptr<Transfer>> adds, cancels;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        adds.swap(to_add_);
        cancels.swap(to_cancel_);
      }
      for (auto& t : adds) {
        CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
        if (mc != CURLM_OK) {
          t->done.set_value(CURLE_FAILED_INIT);
          continue;
        }
        active_.emplace(t->easy, t);
      }
      adds.clear();
      for (auto& t : cancels) {
        auto it = active_.find(t->easy);
        if (it != active_.end() && it->second == t) finish(it, CURLE_ABORTED_BY_CALLBACK, true);
      }
      cancels.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        auto it = active_.find(easy);
        if (it != active_.end()) finish(it, rc, false);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Only reached when no request holds this pool, so nothing is left in flight.
    for (auto it = active_.begin(); it != active_.end(); it = active_.begin()) {
      finish(it, CURLE_ABORTED_BY_CALLBACK, true);
    }
  }

  Pool() : multi_(curl_multi_init()), exitedFuture_(exited_->get_future()) {}

  CURLM* const multi_;
  const std::shared_ptr<std::promise<void>> exited_ = std::make_shared<std::promise<void>>();
  std::future<void> exitedFuture_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> to_add_;                // guarded by mu_
  std::vector<std::shared_ptr<Transfer>> to_cancel_;             // guarded by mu_
  bool stop_ = false;                                            // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker thread only
};

// State of one hop of a request, handed to libcurl's callbacks.
struct Hop {
  Response resp;
  size_t max_body = 0;
  size_t header_bytes = 0;
  bool body_too_large = false;
  bool truncate = false;
  bool truncated = false;
  bool reserved = false;
  bool headers_too_large = false;
  int status_line_code = 0;    // of the response whose headers are being read
  bool final_headers = false;  // a final (non-1xx) response's header block has ended
  std::shared_ptr<const internal::TLSMaterial> material;
  std::shared_ptr<const RouterTrust> router_trust;  // with the host it checks
  std::string router_host;
  std::shared_ptr<internal::LoaderErrorSlot> loader = std::make_shared<internal::LoaderErrorSlot>();
  char errbuf[CURL_ERROR_SIZE] = {};
  // Read by the worker's callbacks while the transfer runs.
  std::chrono::nanoseconds first_byte_timeout{0};
  bool tls_started = false;                 // the TCP connection is up, the handshake begun
  std::optional<base::SteadyTime> sent_at;  // the request went out on a ready connection
  bool no_answer = false;                   // the first byte did not come in time
  // The body, handed to libcurl piece by piece by onRead and never rewound.
  std::string_view upload;
  size_t upload_at = 0;
  bool once = false;            // the request may go out only once
  bool replay_refused = false;  // libcurl set out to send it again
};

// Called once the connection is up (made or reused), right before the request goes out, and
// again when libcurl sets out to repeat the request on a new connection because a kept-alive
// one ended before any answer: the server may have run it, so a request sent once ends there.
int onPrereq(void* ud, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(ud);
  if (hop->once && hop->sent_at) {
    hop->replay_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  hop->sent_at = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// A body given by a callback that cannot go back is one libcurl cannot send twice: asked to
// rewind it for a repeat, it fails the transfer (CURLE_SEND_FAIL_REWIND) instead. A body given
// as CURLOPT_POSTFIELDS it would send again.
size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  const size_t len = std::min(size * n, hop->upload.size() - hop->upload_at);
  std::memcpy(buf, hop->upload.data() + hop->upload_at, len);
  hop->upload_at += len;
  return len;
}

int onSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

// Called about once a second, and more often while data moves: ends a transfer whose answer
// has not begun within the first-byte bound.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(ud);
  if (hop->first_byte_timeout.count() <= 0 || !hop->sent_at || hop->header_bytes > 0) return 0;
  if (std::chrono::steady_clock::now() - *hop->sent_at < hop->first_byte_timeout) return 0;
  hop->no_answer = true;
  return 1;  // aborts the transfer
}

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  hop->header_bytes += len;
  if (hop->header_bytes > kMaxHeaderBytes) {
    hop->headers_too_large = true;
    return 0;
  }
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = hop->resp.headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new (possibly final after 1xx) response begins
    hop->final_headers = false;
    hop->status_line_code = 0;
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
      if (ec == std::errc() && end == code.data() + code.size() && v >= 100) {
        hop->status_line_code = v;
      }
    }
  } else if (line.empty()) {
    if (hop->status_line_code >= 200) hop->final_headers = true;
  } else if (line[0] == ' ' || line[0] == '\t') {
    if (!headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += base::TrimSpace(line);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.push_back(Header{std::string(line.substr(0, colon)),
                             std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  if (len > 0 && hop->resp.body.empty() && !hop->reserved) {
    hop->reserved = true;
    // One allocation for an announced length keeps a large body at its own size in memory.
    std::string cl = hop->resp.header("Content-Length");
    size_t want = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
    if (ec == std::errc() && end == cl.data() + cl.size() && want <= hop->max_body) {
      hop->resp.body.reserve(want + kBodyPadding);
    }
  }
  if (len > 0 && hop->resp.body.size() + len > hop->max_body) {
    if (hop->truncate) {
      hop->resp.body.append(buf, hop->max_body - hop->resp.body.size());
      hop->truncated = true;
    } else {
      hop->body_too_large = true;
    }
    return 0;  // ends the transfer
  }
  hop->resp.body.append(buf, len);
  return len;
}

CURLcode onSSLContext(CURL*, void* ssl_ctx, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  hop->tls_started = true;  // libcurl sets up TLS only on a connected socket
  internal::ConfigureClientCtx(static_cast<SSL_CTX*>(ssl_ctx), hop->material, hop->loader);
  if (hop->router_trust) {
    internal::InstallRouterVerifier(static_cast<SSL_CTX*>(ssl_ctx), hop->router_trust,
                                    hop->router_host, hop->loader);
  }
  return CURLE_OK;
}

struct SList {
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  curl_slist* list = nullptr;
};

class CurlClient final : public Client {
 public:
  CurlClient(ClientOptions opts, std::shared_ptr<const internal::TLSMaterial> material)
      : opts_(std::move(opts)), material_(std::move(material)) {
    if (material_->extra_count > 0) {
      ca_blob_ =
          std::make_shared<const std::string>(material_->system_bundle_pem + material_->extra_pem);
    }
  }

  Result<Response> Do(const Context& ctx, const Request& req) override;

  void CloseIdleConnections() override {
    std::lock_guard lk(mu_);
    pool_.reset();
  }

 private:
  Result<std::shared_ptr<Pool>> pool() {
    std::lock_guard lk(mu_);
    if (!pool_) {
      auto p = Pool::Start();
      if (!p) return p;
      pool_ = std::move(*p);
    }
    return pool_;
  }

  const ClientOptions opts_;
  const std::shared_ptr<const internal::TLSMaterial> material_;
  std::shared_ptr<const std::string> ca_blob_;  // system roots + extra CAs, when extras exist
  Result<std::string> pinAddresses(const Context& ctx, const URLHandle& cur,
                                   std::optional<base::SteadyTime> deadline) const;
  std::mutex mu_;
  std::shared_ptr<Pool> pool_;  // guarded by mu_; made on first use
};

// The CURLOPT_RESOLVE entry ("host:port:addr,addr") of the URL's host when it is a name;
// empty for an address.
Result<std::string> CurlClient::pinAddresses(const Context& ctx, const URLHandle& cur,
                                             std::optional<base::SteadyTime> deadline) const {
  const std::string host = cur.get(CURLUPART_HOST);
  in_addr v4{};
  if (host.empty() || host.front() == '[' || ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string();
  }
  const std::string port = cur.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto bound = std::chrono::steady_clock::time_point::max();
  if (opts_.connect_timeout.count() > 0) {
    bound = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.connect_timeout);
  }
  if (deadline) bound = std::min(bound, *deadline);
  auto addrs = base::ResolveTCP(ctx, host, port, base::SystemClock(), bound);
  if (!addrs) return Fail(addrs.error());
  std::string entry = host + ":" + port + ":";
  bool first = true;
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    if (!first) entry += ',';
    first = false;
    entry += ai->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text);
  }
  if (first) return Fail(base::Errorf("could not resolve {}: no usable address", host));
  return entry;
}

Result<Response> CurlClient::Do(const Context& ctx, const Request& req) {
  const std::string first_method = req.method.empty() ? "GET" : req.method;
  if (!isToken(first_method)) return Fail(Errorf("invalid method {}", Quote(first_method)));
  const std::string op = opWord(first_method);
  auto urlError = [&op](std::string_view url, const Error& cause) {
    return Fail(Error::Wrap(cause, fmt::format("{} {}", op, Quote(redact(url)))));
  };
  auto notSent = [&](std::string_view url, const Error& cause) {
    auto f = urlError(url, cause);
    f.error().WithPayload(RequestNotSent{});
    return f;
  };

  URLHandle cur;
  if (CURLUcode uc = curl_url_set(cur.u, CURLUPART_URL, req.url.c_str(),
                                  CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
      uc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", Quote(req.url), curl_url_strerror(uc))
                    .WithPayload(URLParseFailure{}));
  }
  std::string scheme = ToLowerASCII(cur.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return notSent(req.url, Errorf("unsupported protocol scheme {}", Quote(scheme)));
  }
  for (const auto& h : req.headers) {
    if (!isToken(h.name)) {
      return notSent(req.url, Errorf("invalid header field name {}", Quote(h.name)));
    }
    if (!validHeaderValue(h.value)) {
      return notSent(req.url, Errorf("invalid header field value for {}", Quote(h.name)));
    }
  }
  if (auto e = ctx.Err()) return notSent(req.url, *e);

  const auto timeout = req.timeout.value_or(opts_.timeout);
  std::optional<base::SteadyTime> deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  const Error timeout_error("context deadline exceeded (Client.Timeout exceeded)",
                            std::make_error_code(std::errc::timed_out));

  // Where Authorization may go: the same scheme, host and port (the scheme's default port
  // when none is written), never another port of the same host.
  auto origin = [&cur] {
    return ToLowerASCII(cur.get(CURLUPART_SCHEME)) + "://" + ToLowerASCII(cur.get(CURLUPART_HOST)) +
           ":" + cur.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  };
  const std::string orig_origin = origin();
  std::string method = first_method;
  bool send_body = true;
  std::string url = req.url;
  auto started = this->pool();
  if (!started) return urlError(url, started.error());
  std::shared_ptr<Pool> pool = std::move(*started);

  for (int redirects = 0;;) {
    const bool same_origin = origin() == orig_origin;
    long timeout_ms = 0;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return urlError(url, timeout_error);
      timeout_ms = long(left.count());
    }

    Hop hop;
    hop.max_body = req.max_body_bytes.value_or(opts_.max_body_bytes);
    hop.first_byte_timeout = req.first_byte_timeout.value_or(opts_.first_byte_timeout);
    hop.truncate = opts_.truncate_body;
    hop.material = material_;
    if (opts_.router_trust) {
      hop.router_trust = opts_.router_trust;
      hop.router_host = cur.get(CURLUPART_HOST);
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return urlError(url, Error("cannot create a transfer"));
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Which bound ends a connection phase that runs too long: the connect bound only when it
    // is the shorter.
    bool connectBinds = false;
    if (opts_.connect_timeout.count() > 0) {
      long ms = long(std::chrono::ceil<std::chrono::milliseconds>(opts_.connect_timeout).count());
      connectBinds = timeout_ms == 0 || ms < timeout_ms;
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
    if (hop.first_byte_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
    }
    if (!opts_.use_env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    // A proxy's CONNECT reply is not the server's response: keep it out of the header state.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // TLS: 1.2 or later, no session reuse, our trust roots, our per-handshake loader.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &hop);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_blob blob{};
    if (opts_.router_trust) {
      // libcurl's own checks are off because the verifier installed on the context decides
      // the peer during the handshake; a refused peer fails it before anything is sent.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (material_->insecure) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (ca_blob_) {
      blob = curl_blob{const_cast<char*>(ca_blob_->data()), ca_blob_->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!material_->system_bundle_path.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, material_->system_bundle_path.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    }

    // Method and body, the way the wire expects them.
    const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
    const bool with_body = send_body && (body_method || !req.body.empty());
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !with_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (with_body) {
        hop.upload = req.body;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &hop);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &hop);
      }
      if (method != "POST" || !with_body)
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    SList headers;
    bool has_content_type = false;
    for (const auto& h : req.headers) {
      std::string lower = ToLowerASCII(h.name);
      if (!same_origin && isSensitiveHeader(lower)) continue;
      if (!with_body && (lower == "content-type" || lower == "content-length")) continue;
      if (lower == "content-type") has_content_type = true;
      headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // libcurl's own defaults would change the request: no form content type, no
    // "Expect: 100-continue" stall.
    if (with_body && !has_content_type) headers.add("Content-Type:");
    headers.add("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

    if (req.connect_only) curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    if (req.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    hop.once = req.fresh_connection || (method != "GET" && method != "HEAD");

    // The agent resolves the name itself, as on every other transport: the wait ends with the
    // caller's deadline, a failure says it was the name (and whose fault), and libcurl's
    // resolver thread, which nothing can cut short, is never started. Through a proxy the
    // proxy resolves it.
    SList resolved;
    if (!opts_.use_env_proxy) {
      auto pinned = pinAddresses(ctx, cur, deadline);
      if (!pinned) return notSent(url, pinned.error());
      if (!pinned->empty()) {
        resolved.add(*pinned);
        curl_easy_setopt(e, CURLOPT_RESOLVE, resolved.list);
      }
    }
    // A transfer given up on does not wait for anything of libcurl's at its clean-up.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);

    auto t = std::make_shared<Transfer>();
    t->easy = e;
    CURLcode rc = pool->Run(ctx, t);
    if (rc != CURLE_OK && hop.truncated && !t->by_cancel) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      hop.resp.status = int(status);
      return std::move(hop.resp);
    }
    if (rc != CURLE_OK) {
      // A time-out or a cancel that came before the request's first byte (while connecting)
      // sent nothing either.
      long sent = 0;
      const bool nothingSent =
          curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0;
      if (t->by_cancel) {
        auto err = ctx.Err();
        auto f = urlError(url, err ? *err : base::ContextCanceledError());
        if (nothingSent) f.error().WithPayload(RequestNotSent{});
        return f;
      }
      // Refused as a repeat, or the body could not be given again; or, for a request sent once,
      // a connection of its own that ended with no byte of an answer (libcurl repeats nothing on
      // a new connection, and words it "Empty reply from server").
      const bool endedUnanswered = hop.once && hop.sent_at && hop.header_bytes == 0 &&
                                   (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR);
      if (hop.replay_refused || rc == CURLE_SEND_FAIL_REWIND || endedUnanswered) {
        auto f = urlError(url, Error("the connection ended after the request went out and before "
                                     "any answer; it may have been received, so it is not sent "
                                     "again",
                                     std::make_error_code(std::errc::connection_reset)));
        f.error().WithPayload(SentWithoutAnswer{});
        return f;
      }
      // libcurl looks at its own timer and at the first-byte bound in turns, and on a busy host
      // late, so both may have run out when it does: the failure names the bound whose end came
      // first, the whole request's or the caller's on a tie, as those bound the wait as well.
      const bool answerBegun = !hop.sent_at || hop.header_bytes > 0;
      const auto firstByteEnd =
          answerBegun || hop.first_byte_timeout.count() <= 0
              ? std::optional<base::SteadyTime>()
              : std::optional<base::SteadyTime>(*hop.sent_at + hop.first_byte_timeout);
      const auto ctxDeadline = ctx.Deadline();
      if (hop.no_answer && firstByteEnd && ctxDeadline && *ctxDeadline <= *firstByteEnd &&
          (!deadline || *ctxDeadline < *deadline)) {
        return urlError(url, base::DeadlineExceededError());
      }
      const bool firstByteFirst = firstByteEnd && (!deadline || *firstByteEnd < *deadline) &&
                                  (!ctxDeadline || *firstByteEnd < *ctxDeadline);
      if (firstByteFirst && (hop.no_answer || rc == CURLE_OPERATION_TIMEDOUT)) {
        return urlError(url, Error(fmt::format("no answer within {} of sending the request",
                                               base::FormatDuration(hop.first_byte_timeout)),
                                   std::make_error_code(std::errc::timed_out)));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT || hop.no_answer) {
        Result<Response> f;
        // Still connecting where the connection phase has a bound of its own: the phase is
        // named, with the bound that ended it (the whole request's when that is no longer).
        if (!hop.sent_at && opts_.connect_timeout.count() > 0) {
          const std::string d =
              base::FormatDuration(connectBinds ? opts_.connect_timeout : timeout);
          f = urlError(url, Error(hop.tls_started ? "TLS handshake not done within " + d
                                                  : "connection not made within " + d,
                                  std::make_error_code(std::errc::timed_out)));
        } else {
          f = urlError(url, timeout_error);
        }
        if (nothingSent) f.error().WithPayload(RequestNotSent{});
        return f;
      }
      auto failure = urlError(url, [&] {
        if (hop.body_too_large) {
          return Errorf("response body larger than {} bytes", hop.max_body);
        }
        if (hop.headers_too_large) {
          return Errorf("response headers larger than {} bytes", kMaxHeaderBytes);
        }
        {
          std::lock_guard lk(hop.loader->mu);
          if (hop.loader->error) return *hop.loader->error;
        }
        return Error(hop.errbuf[0] != 0 ? hop.errbuf : curl_easy_strerror(rc));
      }());
      // The answer is known but its body is not: callers word that apart from a request that
      // never got an answer. A redirect that would have been followed is no answer yet.
      const bool followed = opts_.follow_redirects && isRedirect(hop.status_line_code) &&
                            !hop.resp.header("Location").empty();
      if (hop.final_headers && !followed) {
        failure.error().WithPayload(BodyReadFailure{hop.status_line_code});
      } else if (beforeSending(rc)) {
        failure.error().WithPayload(RequestNotSent{});
      }
      return failure;
    }
    if (req.connect_only) return Response{};
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    hop.resp.status = int(status);

    if (!opts_.follow_redirects || !isRedirect(hop.resp.status)) return std::move(hop.resp);
    std::string loc = hop.resp.header("Location");
    if (loc.empty()) return std::move(hop.resp);
    if (redirects >= kMaxRedirects) {
      return urlError(loc, Errorf("stopped after {} redirects", kMaxRedirects));
    }
    if (CURLUcode uc = curl_url_set(cur.u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
        uc != CURLUE_OK) {
      return urlError(
          url, Errorf("failed to parse Location header {}: {}", Quote(loc), curl_url_strerror(uc)));
    }
    if (ToLowerASCII(cur.get(CURLUPART_SCHEME)) != "https") {
      return urlError(loc, Error("redirect to a non-https URL refused"));
    }
    if (hop.resp.status <= 303) {
      send_body = false;
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    url = cur.get(CURLUPART_URL);
    ++redirects;
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  std::string want = ToLowerASCII(name);
  for (const auto& h : headers) {
    if (ToLowerASCII(h.name) == want) return h.value;
  }
  return "";
}

Result<std::unique_ptr<Client>> Client::New(ClientOptions opts) {
  globalInit();
  auto material = internal::LoadTLSMaterial(opts.tls);
  if (!material) return Fail(material.error());
  return std::unique_ptr<Client>(new CurlClient(std::move(opts), std::move(*material)));
}

bool IsURLParseError(const base::Error& e) { return e.payload<URLParseFailure>() != nullptr; }

bool IsNotSent(const base::Error& e) {
  return e.payload<RequestNotSent>() != nullptr || IsURLParseError(e);
}

bool IsSentWithoutAnswer(const base::Error& e) { return e.payload<SentWithoutAnswer>() != nullptr; }

std::optional<int> BodyReadFailureStatus(const base::Error& e) {
  if (const auto* f = e.payload<BodyReadFailure>()) return f->status;
  return std::nullopt;
}

std::string PathEscape(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = isAlnumASCII(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' ||
                c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace nimbrook::httpc
