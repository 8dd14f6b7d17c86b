#include "testing/fakerouter/ros_fake.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace nimbrook::fakerouter {

namespace {

// One accepted connection, plain or TLS, read and written whole.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  bool readFull(char* p, size_t n) {
    while (n > 0) {
      int r = ssl ? SSL_read(ssl, p, int(std::min<size_t>(n, 1 << 20))) : int(::recv(fd, p, n, 0));
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  bool writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int w = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                  : int(::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  }
  // The fake's own decoder: every prefix form, 0xF0 and above refused.
  std::optional<std::string> readWord() {
    unsigned char b;
    if (!readFull(reinterpret_cast<char*>(&b), 1)) return std::nullopt;
    size_t len = 0;
    int extra = 0;
    if ((b & 0x80) == 0) {
      len = b;
    } else if ((b & 0xC0) == 0x80) {
      len = b & 0x3F;
      extra = 1;
    } else if ((b & 0xE0) == 0xC0) {
      len = b & 0x1F;
      extra = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = b & 0x0F;
      extra = 3;
    } else {
      return std::nullopt;
    }
    for (int i = 0; i < extra; ++i) {
      unsigned char c;
      if (!readFull(reinterpret_cast<char*>(&c), 1)) return std::nullopt;
      len = (len << 8) | c;
    }
    if (len > (64u << 20)) return std::nullopt;
    std::string w(len, '\0');
    if (len > 0 && !readFull(w.data(), len)) return std::nullopt;
    return w;
  }
};

std::string md5hex(const std::string& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

using Sentences = std::vector<std::vector<std::string>>;

Sentences trap(const std::string& msg) { return {{"!trap", "=message=" + msg}, {"!done"}}; }

// Writes a print's generated rows about 1 MiB at a time, then "!done"; false when the peer
// stopped reading.
bool writeGenerated(Stream& s, const RosFake::Synthetic& table,
                    const std::vector<std::pair<std::string, std::string>>& queries,
                    const std::atomic<bool>& stop) {
  std::string chunk;
  for (size_t i = 0; i < table.count && !stop; ++i) {
    RosFake::Row r = table.row(i);
    if (!r.contains(".id")) r[".id"] = fmt::format("*{:X}", 0x10000000 + i);
    bool keep = true;
    for (const auto& [k, v] : queries) {
      auto it = r.find(k);
      if (it == r.end() || it->second != v) keep = false;
    }
    if (!keep) continue;
    std::vector<std::string> words{"!re"};
    for (const auto& [k, v] : r) words.push_back("=" + k + "=" + v);
    chunk += RosFake::EncodeSentence(words);
    if (chunk.size() >= (1u << 20)) {
      if (!s.writeAll(chunk)) return false;
      chunk.clear();
    }
  }
  return s.writeAll(chunk + RosFake::EncodeSentence({"!done"}));
}

}  // namespace

std::string RosFake::Command::Attr(const std::string& k) const {
  auto it = attrs.find(k);
  return it == attrs.end() ? std::string() : it->second;
}

std::string RosFake::EncodeWord(const std::string& w) {
  std::string out;
  size_t n = w.size();
  if (n < 0x80) {
    out.push_back(char(n));
  } else if (n < 0x4000) {
    out.push_back(char(0x80 | (n >> 8)));
    out.push_back(char(n));
  } else if (n < 0x200000) {
    out.push_back(char(0xC0 | (n >> 16)));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
  } else {
    out.push_back(char(0xE0 | (n >> 24)));
    out.push_back(char(n >> 16));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
  }
  return out + w;
}

std::string RosFake::EncodeSentence(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += EncodeWord(w);
  out.push_back('\0');
  return out;
}

base::Result<std::unique_ptr<RosFake>> RosFake::Start(Options opts) {
  // TLS writes to a peer that has gone raise SIGPIPE; the agent ignores it process-wide, and so
  // does every process that runs this fake.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<RosFake> f(new RosFake());
  f->opts_ = std::move(opts);
  f->login_ = f->opts_.login;
  if (!f->opts_.cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, f->opts_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, f->opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return base::Failf("fake routeros: loading certificate failed");
    }
    f->ssl_ctx_ = ctx;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(f->opts_.port));
  if (inet_pton(AF_INET, f->opts_.host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return base::Failf("fake routeros: host {} is not an IPv4 address", f->opts_.host);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "fake routeros: listen"));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  f->listen_fd_ = fd;
  f->port_ = ntohs(addr.sin_port);
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

RosFake::~RosFake() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(conns_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void RosFake::acceptLoop() {
  while (!stop_) {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    if (stop_ || dropped_) {
      ::close(c);
      if (stop_) return;
      continue;
    }
    const int n = ++connections_;
    fds_.push_back(c);
    conns_.emplace_back([this, c, n] { serve(c, n); });
  }
}

void RosFake::Seed(const std::string& path, std::vector<Row> rows) {
  std::lock_guard lk(mu_);
  auto& m = menus_[path];
  for (auto& r : rows) {
    if (!r.contains(".id")) r[".id"] = fmt::format("*{:X}", next_id_++);
    m.push_back(std::move(r));
  }
}

std::vector<RosFake::Row> RosFake::Rows(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = menus_.find(path);
  return it == menus_.end() ? std::vector<Row>{} : it->second;
}

std::map<std::string, std::vector<RosFake::Row>> RosFake::Menus() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::vector<Row>> out;
  for (const auto& [path, rows] : menus_) {
    if (!rows.empty()) out[path] = rows;
  }
  return out;
}

void RosFake::RefuseRemove(const std::string& path, Row match, std::string message) {
  std::lock_guard lk(mu_);
  refuseRemove_.push_back({path, std::move(match), std::move(message)});
}

void RosFake::RefuseAdd(const std::string& path, Row match, std::string message) {
  std::lock_guard lk(mu_);
  refuseAdd_.push_back({path, std::move(match), std::move(message)});
}

void RosFake::UniqueBy(const std::string& path, std::vector<std::string> keys) {
  std::lock_guard lk(mu_);
  unique_[path] = std::move(keys);
}

void RosFake::Inspectable(const std::string& path, std::vector<std::string> attributes) {
  std::string node;
  for (size_t i = 1; i <= path.size(); ++i) {
    node.push_back(i == path.size() || path[i] == '/' ? ',' : path[i]);
  }
  std::lock_guard lk(mu_);
  inspect_[node + "find"] = std::move(attributes);
}

std::vector<std::pair<std::string, RosFake::Row>> RosFake::Added() const {
  std::lock_guard lk(mu_);
  return added_;
}

void RosFake::SetMissingMenus(std::vector<std::string> menus) {
  std::lock_guard lk(mu_);
  missing_ = std::move(menus);
}

void RosFake::Synthesize(const std::string& path, Synthetic table) {
  std::lock_guard lk(mu_);
  synthetic_[path] = std::make_shared<const Synthetic>(std::move(table));
}

void RosFake::AddHook(Hook h) {
  std::lock_guard lk(mu_);
  hooks_.push_back(std::move(h));
}

void RosFake::ClearHooks() {
  std::lock_guard lk(mu_);
  hooks_.clear();
}

void RosFake::AnswerLate(Late l) {
  std::lock_guard lk(mu_);
  late_.push_back({std::move(l), 0});
}

void RosFake::DropOffAt(DropOff d) {
  std::lock_guard lk(mu_);
  drop_.push_back({std::move(d), 0});
}

std::optional<std::chrono::milliseconds> RosFake::lateness(const Command& c,
                                                           std::function<void()>* held) {
  std::lock_guard lk(mu_);
  std::optional<std::chrono::milliseconds> out;
  // Every rule counts the commands it names, whichever of them holds this one.
  for (auto& r : late_) {
    if (r.late.word != c.word) continue;
    const int n = r.seen++;
    if (out || n < r.late.skip || (r.late.count > 0 && n >= r.late.skip + r.late.count)) continue;
    out = r.late.delay;
    *held = r.late.held;
  }
  return out;
}

void RosFake::FatalAt(Fatal f) {
  std::lock_guard lk(mu_);
  fatal_.push_back({std::move(f), 0});
}

std::optional<RosFake::Fatal> RosFake::fatal(const Command& c) {
  std::lock_guard lk(mu_);
  std::optional<Fatal> out;
  for (auto& r : fatal_) {
    if (r.fatal.word != c.word || r.seen++ != r.fatal.skip || out) continue;
    out = r.fatal;
  }
  return out;
}

bool RosFake::dropsOff(const Command& c, bool* silent) {
  std::lock_guard lk(mu_);
  bool out = false;
  for (auto& r : drop_) {
    if (r.drop.word != c.word || r.seen++ != r.drop.skip || out) continue;
    out = true;
    *silent = r.drop.silent;
  }
  return out;
}

void RosFake::dropOff(int fd, bool silent) {
  std::lock_guard lk(mu_);
  dropped_ = true;
  // Later dials are refused: a listening socket that is shut down leaves the listening state.
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (silent) return;
  for (int f : fds_) ::shutdown(f, SHUT_RDWR);
  ::shutdown(fd, SHUT_RDWR);
}

std::vector<RosFake::Command> RosFake::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<std::string> RosFake::ReceivedWords() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : received_) out.push_back(c.word);
  return out;
}

void RosFake::ClearReceived() {
  std::lock_guard lk(mu_);
  received_.clear();
}

void RosFake::serve(int fd, int conn) {
  Stream s{fd, nullptr};
  if (ssl_ctx_) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) {
      ERR_clear_error();
      SSL_free(s.ssl);
      ::shutdown(fd, SHUT_RDWR);
      ++closed_;
      return;
    }
  }
  bool loggedIn = false;
  bool challenged = false;
  for (;;) {
    std::vector<std::string> words;
    bool ok = true;
    for (;;) {
      auto w = s.readWord();
      if (!w) {
        ok = false;
        break;
      }
      if (w->empty()) {
        if (words.empty()) continue;
        break;
      }
      words.push_back(std::move(*w));
    }
    if (!ok) break;
    // Gone from the network: nothing arrives any more, nothing is answered.
    if (dropped_) continue;
    Command c;
    c.word = words[0];
    c.conn = conn;
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      c.args.push_back(w);
      if (w.starts_with("=")) {
        size_t eq = w.find('=', 1);
        if (eq == std::string::npos) {
          c.attrs[w.substr(1)] = "";
        } else {
          c.attrs[w.substr(1, eq - 1)] = w.substr(eq + 1);
        }
      } else if (w.starts_with("?")) {
        size_t eq = w.find('=', 1);
        c.queries.emplace_back(w.substr(1, eq == std::string::npos ? std::string::npos : eq - 1),
                               eq == std::string::npos ? "" : w.substr(eq + 1));
      }
    }
    {
      std::lock_guard lk(mu_);
      received_.push_back(c);
    }
    Sentences out;
    bool closeConn = false;
    bool reset = false;
    bool silence = false;
    std::vector<std::string> endless;
    std::vector<std::string> raw;
    std::optional<Generated> gen;
    if (!loggedIn) {
      if (c.word != "/login") {
        out = trap("not logged in");
      } else if (login_ == Login::Silent) {
        silence = true;
      } else if (login_ == Login::Trap) {
        out = trap("invalid user name or password (6)");
      } else if (login_ == Login::Fatal) {
        out = {{"!fatal", "=message=too many sessions"}};
        closeConn = true;
      } else if (login_ == Login::Plain) {
        if (c.Attr("name") == opts_.user && c.Attr("password") == opts_.password) {
          loggedIn = true;
          out = {{"!done"}};
        } else {
          out = trap("invalid user name or password (6)");
        }
      } else if (!challenged || !c.attrs.contains("response")) {
        challenged = true;
        out = {{"!done", "=ret=" + opts_.challenge_hex}};
      } else {
        std::string want =
            "00" + md5hex(std::string(1, '\0') + opts_.password + unhex(opts_.challenge_hex));
        if (c.Attr("name") == opts_.user && c.Attr("response") == want) {
          loggedIn = true;
          out = {{"!done"}};
        } else {
          out = trap("invalid user name or password (6)");
        }
      }
    } else if (auto f = fatal(c)) {
      if (f->taken) (void)answer(c, &closeConn, &silence, &endless, &raw, &gen, &reset);
      out = {{"!fatal", f->message}};  // RouterOS sends the reason as a bare word
      closeConn = true;
      reset = false;
      silence = false;
      endless.clear();
      raw.clear();
      gen.reset();
    } else {
      out = answer(c, &closeConn, &silence, &endless, &raw, &gen, &reset);
    }
    // The command was taken (the model above ran), but its answer never leaves.
    if (bool quiet = false; dropsOff(c, &quiet)) {
      dropOff(fd, quiet);
      if (quiet) continue;
      break;
    }
    if (silence) continue;
    std::function<void()> held;
    if (auto delay = lateness(c, &held)) {
      if (held) held();
      const auto until = std::chrono::steady_clock::now() + *delay;
      while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string bytes;
    for (const auto& w : raw) bytes += EncodeWord(w);
    for (const auto& sentence : out) bytes += EncodeSentence(sentence);
    if (!s.writeAll(bytes)) break;
    if (reset) {
      // Out of the list before the close: nothing else acts on the number once it is free.
      {
        std::lock_guard lk(mu_);
        std::erase(fds_, fd);
      }
      if (s.ssl) SSL_free(s.ssl);
      const linger now{1, 0};  // close sends a reset, not a FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(fd);
      ++closed_;
      return;
    }
    if (gen && !writeGenerated(s, *gen->table, gen->queries, stop_)) break;
    if (!endless.empty()) {
      // About 1 MiB of the repeated words per write, until the peer stops reading.
      std::string unit;
      for (const auto& w : endless) unit += EncodeWord(w);
      std::string chunk;
      if (!unit.empty()) {
        while (chunk.size() < (1u << 20)) chunk += unit;
      }
      while (!chunk.empty() && !stop_ && s.writeAll(chunk)) {
      }
      break;
    }
    if (closeConn) break;
  }
  if (s.ssl) {
    SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ++closed_;
  // The descriptor is closed by the destructor's sweep, never reused under a shutdown.
}

std::vector<std::vector<std::string>> RosFake::answer(const Command& c, bool* closeConn,
                                                      bool* silence,
                                                      std::vector<std::string>* endless,
                                                      std::vector<std::string>* raw,
                                                      std::optional<Generated>* gen, bool* reset) {
  std::vector<Hook> hooks;
  {
    std::lock_guard lk(mu_);
    hooks = hooks_;
  }
  for (const auto& h : hooks) {
    if (auto r = h(c)) {
      *closeConn = r->close;
      *reset = r->reset;
      *silence = r->silence;
      *endless = r->endless;
      *raw = r->words;
      return r->sentences;
    }
  }
  return model(c, gen);
}

std::vector<std::vector<std::string>> RosFake::model(const Command& c,
                                                     std::optional<Generated>* gen) {
  size_t slash = c.word.rfind('/');
  if (slash == std::string::npos || slash == 0) return trap("no such command");
  const std::string path = c.word.substr(0, slash);
  const std::string verb = c.word.substr(slash + 1);
  std::lock_guard lk(mu_);
  for (const auto& m : missing_) {
    if (path == m || (path.starts_with(m) && path[m.size()] == '/'))
      return trap("no such command prefix");
  }
  if (c.word == "/console/inspect") {
    auto it = inspect_.find(c.Attr("path"));
    if (c.Attr("request") != "child" || it == inspect_.end()) return trap("no such item");
    Sentences out = {{"!re", "=type=self", "=name=find", "=node-type=cmd"}};
    for (const auto& a : it->second) {
      out.push_back({"!re", "=type=child", "=name=" + a, "=node-type=arg"});
    }
    out.push_back({"!re", "=type=child", "=name=where", "=node-type=arg"});
    out.push_back({"!done"});
    return out;
  }
  auto& rows = menus_[path];
  auto findId = [&](const std::string& id) {
    return std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
      auto it = r.find(".id");
      return it != r.end() && it->second == id;
    });
  };
  if (verb == "print") {
    Sentences out;
    for (const auto& r : rows) {
      bool keep = true;
      for (const auto& [k, v] : c.queries) {
        auto it = r.find(k);
        if (it == r.end() || it->second != v) keep = false;
      }
      if (!keep) continue;
      std::vector<std::string> s{"!re"};
      for (const auto& [k, v] : r) s.push_back("=" + k + "=" + v);
      out.push_back(std::move(s));
    }
    if (auto it = synthetic_.find(path); it != synthetic_.end()) {
      *gen = Generated{it->second, c.queries};
      return out;  // the generated rows and "!done" follow
    }
    out.push_back({"!done"});
    return out;
  }
  // Whether row holds every pair of match.
  auto holds = [](const Row& row, const Row& match) {
    return std::all_of(match.begin(), match.end(), [&](const auto& kv) {
      auto it = row.find(kv.first);
      return it != row.end() && it->second == kv.second;
    });
  };
  if (verb == "add") {
    for (const auto& f : refuseAdd_) {
      if (f.path == path && holds(c.attrs, f.match)) return trap(f.message);
    }
    if (auto u = unique_.find(path); u != unique_.end()) {
      for (const auto& row : rows) {
        bool same = std::all_of(u->second.begin(), u->second.end(), [&](const std::string& k) {
          return row.contains(k) && c.Attr(k) == row.at(k);
        });
        if (same) return trap("failure: already have such entry");
      }
    }
    Row r = c.attrs;
    // place-before puts the row in front of that row, as RouterOS does in an ordered menu.
    auto at = rows.end();
    if (auto before = r.find("place-before"); before != r.end()) {
      at = findId(before->second);
      if (at == rows.end()) return trap("no such item");
      r.erase(before);
    }
    std::string id = fmt::format("*{:X}", next_id_++);
    r[".id"] = id;
    added_.emplace_back(path, r);
    rows.insert(at, std::move(r));
    return {{"!done", "=ret=" + id}};
  }
  // A route refresh (the peer sends its routes again) and a resend (this router sends its own)
  // on one BGP session, as RouterOS 7 takes them: the session by .id and one address family,
  // under the argument name the seeded version uses (address-family before 7.19, afi since).
  if (path == "/routing/bgp/session" && (verb == "refresh" || verb == "resend")) {
    std::string arg = "afi";
    if (auto res = menus_.find("/system/resource"); res != menus_.end() && !res->second.empty()) {
      const std::string v =
          res->second.front().count("version") ? res->second.front().at("version") : std::string();
      int major = 0, minor = 0;
      if (std::sscanf(v.c_str(), "%d.%d", &major, &minor) == 2 && major == 7 && minor < 19) {
        arg = "address-family";
      }
    }
    for (const auto& [k, v] : c.attrs) {
      if (k != ".id" && k != arg) return trap("unknown parameter " + k);
    }
    if (c.Attr(arg).empty()) return trap("missing value(s) of argument(s) " + arg);
    if (findId(c.Attr(".id")) == rows.end()) return trap("no such item");
    return {{"!done"}};
  }
  if (verb == "set" || verb == "enable" || verb == "disable" || verb == "remove") {
    std::string ids = c.Attr(".id");
    if (ids.empty()) return trap("no such item");
    size_t start = 0;
    while (start <= ids.size()) {
      size_t comma = ids.find(',', start);
      std::string id =
          ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? ids.size() + 1 : comma + 1;
      auto it = findId(id);
      if (it == rows.end()) return trap("no such item");
      if (verb == "remove") {
        for (const auto& f : refuseRemove_) {
          if (f.path == path && holds(*it, f.match)) return trap(f.message);
        }
        rows.erase(it);
      } else if (verb == "set") {
        for (const auto& [k, v] : c.attrs) {
          if (k != ".id") (*it)[k] = v;
        }
      } else {
        (*it)["disabled"] = verb == "disable" ? "true" : "false";
      }
    }
    return {{"!done"}};
  }
  return trap("no such command");
}

}  // namespace nimbrook::fakerouter
