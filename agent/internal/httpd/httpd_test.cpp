#include "internal/httpd/httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/logger.h"
#include "internal/httpd/serve_stream.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/loopback.h"

namespace nimbrook::httpd {
namespace {

using namespace std::chrono_literals;

Request makeReq(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.rawQuery = std::move(query);
  return r;
}

TEST(Redirect, Targets) {
  struct Case {
    std::string reqPath, target, want;
    std::string rawPath = "";  // when the request's path came escaped
  } cases[] = {
      {"/a/b", "c", "/a/c"},
      {"/a/b", "../x", "/x"},
      {"/a/b/", "../x/", "/a/x/"},
      {"/a", "/p//q/./r/", "/p/q/r/"},
      {"/a", "/s?x=1&y=/../", "/s?x=1&y=/../"},
      {"/a", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a", "https://h.example/x/../y", "https://h.example/x/../y"},
      // What a browser would drop or read as "/" is escaped, in the path and in the query.
      {"/a", "/\\evil.example/", "/%5Cevil.example/"},
      {"/a", "/x\ty z\x7f", "/x%09y%20z%7F"},
      {"/a", "/s?q=a\\b c", "/s?q=a%5Cb%20c"},
      {"/a", "https://h.example/a b", "https://h.example/a%20b"},
      {"/a", "\\evil.example", "/%5Cevil.example"},
      // A relative target resolves against the path as it came, so a decoded "?" stays a byte.
      {"/a?b/c", "d", "/a%3Fb/d", "/a%3Fb/c"},
  };
  for (const auto& c : cases) {
    auto req = makeReq("GET", c.reqPath);
    if (!c.rawPath.empty()) req.rawPath = c.rawPath;
    Response res;
    Redirect(req, res, c.target, 302);
    EXPECT_EQ(res.Get("Location"), c.want) << c.target;
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("Found"), std::string::npos);
  }
  auto post = makeReq("POST", "/x");
  Response res;
  Redirect(post, res, "/y", 303);
  EXPECT_EQ(res.Get("Content-Type"), "");
  EXPECT_EQ(res.body, "");
}

TEST(Mux, CleanPathsAndSubtrees) {
  Mux mux;
  std::string hit;
  mux.Handle("/static/", [&](Request& r, Response&) { hit = "static:" + r.path; });
  mux.Handle("/exact", [&](Request&, Response&) { hit = "exact"; });
  struct Case {
    std::string path, query;
    int status;
    std::string location, hit;
  } cases[] = {
      {"/exact", "", 200, "", "exact"},
      {"//exact", "a=1", 301, "/exact?a=1", ""},
      {"/x/../exact", "", 301, "/exact", ""},
      {"/static", "", 301, "/static/", ""},
      {"/static/a/b.css", "", 200, "", "static:/static/a/b.css"},
      {"/nothing", "", 404, "", ""},
      {"/exact/", "", 404, "", ""},
      // The cleaned path is the decoded one: escaped again it names this agent's path, never
      // another host ("/\\host" and "/<TAB>/host" are "//host" to a browser), a query or an
      // escape that reads back as another byte.
      {"/\\evil.example//", "", 301, "/%5Cevil.example/", ""},
      {"/\t/evil.example//", "", 301, "/%09/evil.example/", ""},
      {"/\\\\evil.example/./", "", 301, "/%5C%5Cevil.example/", ""},
      {"//\\evil.example", "", 301, "/%5Cevil.example", ""},
      {"/\r\n/evil.example//", "", 301, "/%0D%0A/evil.example/", ""},
      {"/ \\evil.example//", "", 301, "/%20%5Cevil.example/", ""},
      {"/\x0b\x0c\x7f/evil.example/..", "", 301, "/%0B%0C%7F", ""},
      {"/%5Cevil.example//", "", 301, "/%255Cevil.example/", ""},
      {"/a?b#c//", "", 301, "/a%3Fb%23c/", ""},
      {"/caf\xc3\xa9//", "", 301, "/caf%C3%A9/", ""},
      {"/\\evil.example//", "q=\\x", 301, "/%5Cevil.example/?q=%5Cx", ""},
  };
  for (const auto& c : cases) {
    hit.clear();
    auto req = makeReq("GET", c.path, c.query);
    Response res;
    mux(req, res);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.Get("Location"), c.location) << c.path;
    EXPECT_EQ(hit, c.hit) << c.path;
  }
}

TEST(EscapePath, ReadsBackAsTheSamePath) {
  std::string every = "/";
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  const std::string esc = EscapePath(every);
  std::string back;
  for (size_t i = 0; i < esc.size(); ++i) {
    const unsigned char c = esc[i];
    EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '\\' && c != '?' && c != '#') << int(c);
    if (c == '%') {
      ASSERT_LE(i + 2, esc.size() - 1);
      back.push_back(static_cast<char>(std::stoi(esc.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      back.push_back(static_cast<char>(c));
    }
  }
  EXPECT_EQ(back, every);
  EXPECT_EQ(EscapePath("/a-b_c.d~e!$&'()*+,;=:@/"), "/a-b_c.d~e!$&'()*+,;=:@/");
  EXPECT_EQ(EscapePath("/%41"), "/%2541");
}

TEST(Query, FirstValueAndBodyWins) {
  auto q = ParseQuery("a=1&a=2&b=x+y%21&c");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Get("a"), "1");
  EXPECT_EQ(q->Get("b"), "x y!");
  EXPECT_TRUE(q->Has("c"));
  EXPECT_FALSE(ParseQuery("a=%zz"));
  auto req = makeReq("POST", "/f", "k=query&only=q");
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  req.body = "k=body";
  auto f = req.Form();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Get("k"), "body");
  EXPECT_EQ(f->Get("only"), "q");
  req.body = "k=%";
  EXPECT_FALSE(req.Form());
}

TEST(Cookies, FirstByName) {
  auto req = makeReq("GET", "/");
  req.headers.push_back({"Cookie", "a=1; nimbrook_session=v.s; nimbrook_session=second"});
  EXPECT_EQ(req.Cookie("nimbrook_session").value_or("-"), "v.s");
  EXPECT_FALSE(req.Cookie("missing"));
}

TEST(AddressGroup, IPv4ByAddressIPv6ByItsSlash64) {
  struct Case {
    std::string ip, group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressGroup(c.ip), c.group) << c.ip;
}

// What a connection in the set is doing when a newcomer finds every slot taken.
enum class Doing {
  kIdle,       // kept alive, between requests
  kSilent,     // new, nothing sent yet
  kHandshake,  // new, in its TLS handshake (nothing of a request yet, a deadline set)
  kSlow,       // new, its request coming slower than the pace
  kPace,       // new, its request coming at the pace or better
  kSlowAgain,  // kept alive, its next request slower than the pace
  kPaceAgain,  // kept alive, its next request at the pace
  kServed,     // its request wholly read, the agent working on it
  kUnread,     // its reply not taken by the client
  kTaken,      // its reply taken at a good pace
};

struct Held {
  std::string name, group;
  Doing doing;
};

// Fills a set of conns.size() slots on a fake clock, one admission a millisecond in the
// order given, then lets `after` pass and admits a newcomer of `newcomer`. Which was cut ("" when
// none and the newcomer was refused).
std::string admitAtTheBound(const std::vector<Held>& conns, const std::string& newcomer,
                            std::chrono::nanoseconds after, Pace pace = {}) {
  base::FakeClock clock;
  base::CapturedLog log;
  auto set = std::make_shared<ConnSet>(conns.size(), log.logger(), "full",
                                       std::vector<base::Attr>{}, pace, &clock);
  std::mutex mu;
  std::vector<std::string> cut;
  std::map<std::string, std::shared_ptr<ConnSet::Slot>> slots;
  std::vector<std::thread> leaving;
  for (const auto& conn : conns) {
    clock.Advance(1ms);
    auto slot = set->Admit(
        [&, name = conn.name] {
          std::lock_guard l(mu);
          cut.push_back(name);
          // A cut connection's own thread leaves the set, as a server's does.
          leaving.emplace_back([s = slots[name]] { s->Release(); });
        },
        conn.group);
    EXPECT_NE(slot, nullptr) << conn.name;
    if (slot == nullptr) return "not admitted";
    auto again = [&] {
      slot->SetIdle(false);
      slot->RequestRead();
      slot->SetIdle(true);
    };
    // At the pace a request or reply moves a gigabyte a second; slower ones one byte in all.
    constexpr size_t kFast = size_t(1) << 40;
    switch (conn.doing) {
      case Doing::kIdle:
        again();
        break;
      case Doing::kSilent:
        break;
      case Doing::kHandshake:
        slot->SetDeadline(std::chrono::steady_clock::now() + 10s);
        break;
      case Doing::kSlow:
      case Doing::kPace:
        slot->SetIdle(false);
        slot->Received(conn.doing == Doing::kPace ? kFast : 1);
        break;
      case Doing::kSlowAgain:
      case Doing::kPaceAgain:
        again();
        slot->SetIdle(false);
        slot->Received(conn.doing == Doing::kPaceAgain ? kFast : 1);
        break;
      case Doing::kServed:
        slot->SetIdle(false);
        slot->RequestRead();
        break;
      case Doing::kUnread:
      case Doing::kTaken:
        slot->SetIdle(false);
        slot->RequestRead();
        slot->Replying();
        if (conn.doing == Doing::kTaken) slot->Sent(kFast);
        break;
    }
    std::lock_guard l(mu);
    slots[conn.name] = slot;
  }
  clock.Advance(after);
  auto admitted = set->Admit([] {}, newcomer);
  std::lock_guard l(mu);
  for (auto& t : leaving) t.join();
  EXPECT_EQ(log.find("full").size(), 1u);
  EXPECT_LE(cut.size(), 1u);
  EXPECT_EQ(admitted != nullptr, !cut.empty()) << "admitted exactly when room was made";
  return cut.empty() ? "" : cut.front();
}

// Which connection makes room at the bound, by what each is doing and which client holds it.
TEST(ConnSet, RoomComesFromWaitingConnectionsThenSlowOnes) {
  using enum Doing;
  struct Case {
    std::string name;
    std::vector<Held> conns;
    std::string newcomer;
    std::string cut;  // "" when the newcomer is refused
    std::chrono::nanoseconds after = 10s;
  } cases[] = {
      {"an address holding two more than the newcomer's gives first, its longest-waiting",
       {{"a1", "A", kIdle}, {"a2", "A", kSlow}, {"a3", "A", kPace}, {"b1", "B", kServed}},
       "B",
       "a1"},
      {"there, a kept-alive connection between requests",
       {{"a1", "A", kPace}, {"a2", "A", kIdle}, {"a3", "A", kServed}, {"b1", "B", kServed}},
       "C",
       "a2"},
      {"a request arriving at the pace is never cut, whoever asks",
       {{"a1", "A", kPace}, {"a2", "A", kPace}, {"a3", "A", kServed}, {"b1", "B", kServed}},
       "C",
       ""},
      {"an address two ahead with nothing to cut: the longest-waiting of any other",
       {{"a1", "A", kPace}, {"a2", "A", kPace}, {"a3", "A", kPace}, {"b1", "B", kSlow}},
       "C",
       "b1"},
      {"an address with nothing to cut passes to the next busiest",
       {{"a1", "A", kServed},
        {"a2", "A", kServed},
        {"a3", "A", kServed},
        {"c1", "C", kIdle},
        {"b1", "B", kIdle},
        {"b2", "B", kIdle}},
       "D",
       "b1"},
      {"the address two ahead goes first, though another's connection waited longer",
       {{"c1", "C", kIdle}, {"a1", "A", kIdle}, {"a2", "A", kIdle}, {"a3", "A", kIdle}},
       "B",
       "a1"},
      {"one address alone uses the whole bound and makes room from its own longest-waiting",
       {{"a1", "A", kPace}, {"a2", "A", kIdle}, {"a3", "A", kSlow}, {"a4", "A", kPace}},
       "A",
       "a2"},
      {"a request of one's own at the pace is never cut for one's own newcomer",
       {{"a1", "A", kPace}, {"a2", "A", kServed}, {"a3", "A", kPaceAgain}},
       "A",
       ""},
      {"a wholly read request is never cut",
       {{"a1", "A", kServed}, {"a2", "A", kServed}, {"b1", "B", kServed}},
       "C",
       ""},
      {"no address two ahead: the longest-waiting goes, whichever address holds it",
       {{"a1", "A", kSlow}, {"a2", "A", kSlow}, {"b1", "B", kIdle}},
       "B",
       "a1"},
      {"a new connection that sent nothing waits from its accepting, grace or not",
       {{"a1", "A", kSilent}, {"a2", "A", kServed}},
       "A",
       "a1",
       1ms},
      {"so does one in its TLS handshake",
       {{"a1", "A", kServed}, {"a2", "A", kHandshake}},
       "A",
       "a2",
       1ms},
      {"waiting connections go before a reply the client does not take",
       {{"a1", "A", kUnread}, {"a2", "A", kIdle}, {"a3", "A", kTaken}, {"b1", "B", kServed}},
       "C",
       "a2"},
      {"with none waiting, that reply goes",
       {{"a1", "A", kUnread}, {"a2", "A", kTaken}, {"b1", "B", kServed}},
       "C",
       "a1"},
      {"a reply the client takes at a good pace is never cut",
       {{"a1", "A", kTaken}, {"a2", "A", kTaken}, {"a3", "A", kServed}},
       "B",
       ""},
      {"within the grace time an unread reply is kept", {{"a1", "A", kUnread}}, "B", "", 1s},
      {"within it a kept-alive request slower than the pace is kept",
       {{"a1", "A", kSlowAgain}},
       "B",
       "",
       1s},
      {"past it, the slowest of those behind goes",
       {{"a1", "A", kPaceAgain}, {"a2", "A", kSlowAgain}, {"b1", "B", kUnread}},
       "C",
       "a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admitAtTheBound(c.conns, c.newcomer, c.after), c.cut);
  }
}

// 128 addresses holding one connection each, all doing the same, and an operator's newcomer
// from a fresh address: every slot held one to an address leaves room unless each keeps the
// pace or is being served.
TEST(ConnSet, OneConnectionFromEachOf128Addresses) {
  using enum Doing;
  struct Case {
    std::string name;
    std::vector<Doing> doing;  // taken in turn by the 128
    std::string cut;           // "" when the operator is refused
  } cases[] = {
      {"idle", {kIdle}, "h0"},
      {"new and silent", {kSilent}, "h0"},
      {"in a TLS handshake", {kHandshake}, "h0"},
      {"new and slow", {kSlow}, "h0"},
      {"a kept-alive request slower than the pace", {kSlowAgain}, "h0"},
      {"arriving at the pace", {kPace}, ""},
      {"being served", {kServed}, ""},
      {"every state in turn: the longest-waiting goes",
       {kServed, kPace, kTaken, kSlowAgain, kUnread, kIdle, kSilent, kHandshake, kSlow},
       "h5"},
      {"kept or behind, the slowest of those behind goes",
       {kServed, kPace, kTaken, kPaceAgain, kUnread, kSlowAgain},
       "h4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Held> conns;
    for (size_t i = 0; i < kMaxConns; ++i) {
      conns.push_back({"h" + std::to_string(i),
                       AddressGroup(fmt::format("10.0.{}.{}", i / 250, i % 250 + 1)),
                       c.doing[i % c.doing.size()]});
    }
    EXPECT_EQ(admitAtTheBound(conns, AddressGroup("192.168.1.1"), 10s), c.cut);
  }
}

// A raw client, so the tests see exactly what goes over the wire.
// A client that reads slowly asks for a small receive buffer (rcvbuf bytes, before it connects).
int dial(const std::string& addr, const char* from = nullptr, int rcvbuf = 0) {
  std::string host, port;
  EXPECT_TRUE(SplitHostPort(addr, host, port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) {
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  }
  if (from != nullptr) {
    // Loopback holds all of 127.0.0.0/8: a second client address needs no network of its own.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes, the text contains `until`, or the time passes.
std::string readUntil(int fd, std::string_view until, std::chrono::milliseconds max = 5000ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < end) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool peerClosed(int fd, std::chrono::milliseconds max) {
  auto end = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      if (::recv(fd, &c, 1, 0) <= 0) return true;
    }
  }
  return false;
}

// The port of a listener's "127.0.0.1:port".
int port(const Server& srv) { return std::stoi(srv.Addr().substr(srv.Addr().rfind(':') + 1)); }

struct Running {
  explicit Running(Handler h, Options o = {}) : srv(std::move(h), o) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    th = std::thread([this] { served = srv.Serve(); });
  }
  ~Running() {
    (void)srv.Shutdown(2s);
    th.join();
  }
  Server srv;
  std::thread th;
  Status served;
};

// On the wire, escaped or raw, a path that cleans to "/\\host" or "/<TAB>/host" is answered with
// a Location on this server.
TEST(Server, CleaningRedirectStaysOnThisServer) {
  auto mux = std::make_shared<Mux>();
  mux->Handle("/", [](Request&, Response& res) { res.body = "ok"; });
  Running r([mux](Request& req, Response& res) { (*mux)(req, res); });
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/%5Cevil.example//", "/%5Cevil.example/"},
      {"/%09/evil.example//", "/%09/evil.example/"},
      {"/%5C%5Cevil.example//", "/%5C%5Cevil.example/"},
      {"/\\evil.example//", "/%5Cevil.example/"},
      {"/%2F%5Cevil.example", "/%5Cevil.example"},
      {"/%0d%0aSet-Cookie:%20x=1//", "/%0D%0ASet-Cookie:%20x=1/"},
      {"/%5Cevil.example//?next=\\x", "/%5Cevil.example/?next=%5Cx"},
  };
  for (const auto& c : cases) {
    int fd = dial(r.srv.Addr());
    sendAll(fd, "GET " + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = readUntil(fd, "");
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 301")) << c.target << "\n" << got;
    EXPECT_NE(got.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos)
        << c.target << "\n"
        << got;
    EXPECT_EQ(got.find("\r\nSet-Cookie"), std::string::npos) << got;
  }
}

TEST(Server, HeaderInjectionBecomes500) {
  Running r([](Request& req, Response& res) {
    res.Set("X-Echo", req.Query("v"));
    res.body = "ok";
  });
  int fd = dial(r.srv.Addr());
  sendAll(fd, "GET /?v=a%0D%0ASet-Cookie:+x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = readUntil(fd, "Internal Server Error\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
  sendAll(fd, "GET /?v=fine HTTP/1.1\r\nHost: h\r\n\r\n");
  got = readUntil(fd, "ok");
  EXPECT_NE(got.find("X-Echo: fine"), std::string::npos) << got;
  ::close(fd);
}

TEST(Server, BoundsAndTimeouts) {
  Options o;
  o.timeouts.readHeader = 300ms;
  Running r([](Request& req, Response& res) { res.body = std::to_string(req.body.size()); }, o);
  // Half a header: dropped after the header time-out.
  int fd = dial(r.srv.Addr());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_TRUE(peerClosed(fd, 3000ms));
  ::close(fd);
  // A body over 1 MiB.
  fd = dial(r.srv.Addr());
  sendAll(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n");
  std::string got = readUntil(fd, "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  ::close(fd);
  // A header over 64 KiB.
  fd = dial(r.srv.Addr());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  got = readUntil(fd, "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got;
  ::close(fd);
}

// A request's Host header fields (RFC 9112, section 3.2): one is needed in HTTP/1.1, more than
// one is refused in any version; a refusal closes the connection.
TEST(Server, HostHeaderRules) {
  Running r([](Request& req, Response& res) {
    res.body = "host=" + std::string(req.HeaderValue("Host"));
  });
  const std::string missing = "Bad Request: missing required Host header\n";
  const std::string many = "Bad Request: too many Host headers\n";
  const std::string malformed = "Bad Request: malformed Host header\n";
  struct Case {
    std::string request;
    std::string status, body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "200", "host=a"},
      {"GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", "200", "host="},
      {"GET / HTTP/1.0\r\n\r\n", "200", "host="},
      {"GET / HTTP/1.1\r\n\r\n", "400", missing},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "400", missing},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400", many},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nhost: a\r\n\r\n", "400", many},
      {"GET / HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n", "400", many},
      // A port that is not digits, or a host that a browser would read as another, is refused;
      // bracketed IPv6 literals pass with and without a port.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1@evil.example\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: user@127.0.0.1\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1/evil.example\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\\evil.example\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: :8080\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: [::1]8080\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: [::1@evil]\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.0\r\nHost: a b\r\n\r\n", "400", malformed},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n", "200", "host=[::1]:8080"},
      {"GET / HTTP/1.1\r\nHost: [::ffff:127.0.0.1]\r\nConnection: close\r\n\r\n", "200",
       "host=[::ffff:127.0.0.1]"},
      {"GET / HTTP/1.1\r\nHost: Agent-1.example:8443\r\nConnection: close\r\n\r\n", "200",
       "host=Agent-1.example:8443"},
  };
  for (const auto& c : cases) {
    int fd = dial(r.srv.Addr());
    sendAll(fd, c.request);
    std::string got = readUntil(fd, "");
    EXPECT_EQ(got.substr(9, 3), c.status) << c.request << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << c.request << got;
    EXPECT_TRUE(peerClosed(fd, 2000ms)) << c.request;
    ::close(fd);
  }
}

// Framing as RFC 9112, section 6 has it: chunked must be the final coding and is the only one
// decoded, Transfer-Encoding never stands beside Content-Length or in HTTP/1.0. A refusal
// closes the connection, so nothing hidden in the body is served as a request of its own.
TEST(Server, TransferCodingRules) {
  std::atomic<int> served{0};
  Running r([&](Request& req, Response& res) {
    ++served;
    res.body = req.path + " " + req.body;
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string cl = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string notFinal = "Bad Request: chunked is not the final transfer coding\n";
  const std::string both = "Bad Request: both Transfer-Encoding and Content-Length\n";
  const std::string ctlExt = "Bad Request: control byte in a chunk extension\n";
  const std::string te = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name, head, body, status, reply;
    bool serves = false;
    std::string version = "HTTP/1.1";
  } cases[] = {
      {"chunked, identity with a length", "Transfer-Encoding: chunked, identity\r\n" + cl, smuggled,
       "400", both},
      {"a length, then chunked", cl + "Transfer-Encoding: chunked\r\n", smuggled, "400",
       "Bad Request\n"},
      {"chunked, then a length", "Transfer-Encoding: chunked\r\n" + cl, smuggled, "400",
       "Bad Request\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled, "400", notFinal},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", smuggled, "400", notFinal},
      {"empty coding list", "Transfer-Encoding: ,\r\n", smuggled, "400", notFinal},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + smuggled, "400",
       "Bad Request: chunked applied more than once\n"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled, "501",
       "Not Implemented: unsupported transfer coding\n"},
      {"gzip, then chunked in another field",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled, "501",
       "Not Implemented: unsupported transfer coding\n"},
      {"Chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled, "400",
       "Bad Request: Transfer-Encoding in an HTTP/1.0 request\n", false, "HTTP/1.0"},
      {"Chunked", "Transfer-Encoding:  Chunked \r\nConnection: close\r\n",
       "5;name=\"v\"\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", "200", "/ hello", true},
      // Inside a quoted chunk extension only a tab may stand among the control bytes: a bare
      // line end there ends the line for a reader in front of this server.
      {"LF in a quoted extension", te, "5;a=\"\n\"\r\nhello\r\n0\r\n\r\n" + smuggled, "400",
       ctlExt},
      {"NUL in a quoted extension", te,
       std::string("5;a=\"\0\"\r\nhello\r\n0\r\n\r\n", 21) + smuggled, "400", ctlExt},
      {"LF in the last chunk's quoted extension", te, "0;a=\"\n\"\r\n\r\n" + smuggled, "400",
       ctlExt},
      {"escaped LF in a quoted extension", te, "5;a=\"\\\n\"\r\nhello\r\n0\r\n\r\n" + smuggled,
       "400", ctlExt},
      {"DEL in a quoted extension", te, "5;a=\"\x7f\"\r\nhello\r\n0\r\n\r\n" + smuggled, "400",
       ctlExt},
      {"ESC in a quoted extension", te, "5;a=\"\x1b[0m\"\r\nhello\r\n0\r\n\r\n" + smuggled, "400",
       ctlExt},
      {"CR in a quoted extension", te, "5;a=\"\r\"\r\nhello\r\n0\r\n\r\n" + smuggled, "400",
       "Bad Request\n"},
      {"LF in an unquoted extension", te, "5;a=\n\r\nhello\r\n0\r\n\r\n" + smuggled, "400",
       "Bad Request\n"},
      {"tab and high bytes in a quoted extension", te + "Connection: close\r\n",
       "5;a=\"x\ty \xc3\xa9\\\"\"\r\nhello\r\n0;b=\"\t\"\r\n\r\n", "200", "/ hello", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served = 0;
    int fd = dial(r.srv.Addr());
    sendAll(fd, "POST / " + c.version + "\r\nHost: h\r\n" + c.head + "\r\n" + c.body);
    std::string got = readUntil(fd, "");
    EXPECT_EQ(got.substr(9, 3), c.status) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.reply)) << got;
    EXPECT_TRUE(peerClosed(fd, 2000ms));
    EXPECT_EQ(served, c.serves ? 1 : 0);
    ::close(fd);
  }
}

// Every byte of a request counts: a chunk-size line or a trailer section that never ends is
// cut once the read buffer is full, and many chunks whose lines each fit still end at the
// request's budget. The well-formed request after each shows the server still serves.
TEST(Server, EndlessChunkLinesAndTrailersAreCut) {
  Running r([](Request& req, Response& res) { res.body = std::to_string(req.body.size()); });
  const std::string post = "POST /logout HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string tooLong = "Bad Request: chunk line or trailer section too long\n";
  const std::string ext(16 * 1024, 'b');
  struct Case {
    std::string name, start;
    std::function<std::string()> more;
    std::string status, reply;
  } cases[] = {
      {"endless extension", post + "1;a=", [&] { return ext; }, "400", tooLong},
      {"endless trailer lines", post + "0\r\n",
       [] { return "X-T: " + std::string(200, 'a') + "\r\n"; }, "400", tooLong},
      {"one endless trailer", post + "0\r\nX-T: ", [&] { return ext; }, "400", tooLong},
      {"chunks past the budget", post,
       [] { return "1;a=" + std::string(60000, 'b') + "\r\nx\r\n"; }, "413",
       "Request Entity Too Large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    std::string got = testutil::SendUntilAnswered(port(r.srv), c.start, c.more, size_t(256) << 20,
                                                  nullptr, 5000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms) << "closed after the answer";
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.reply)) << got.substr(0, 200);
  }
  int fd = dial(r.srv.Addr());
  sendAll(fd, post + "3;a=" + std::string(30000, 'b') + "\r\nabc\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_NE(readUntil(fd, "\r\n\r\n3").find("HTTP/1.1 200"), std::string::npos);
  ::close(fd);
}

// A handler that holds requests for "/hold" until released, so a test can keep connections busy.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;       // guarded by mu
  bool release = false;  // guarded by mu
  Handler handler() {
    return [this](Request& req, Response& res) {
      if (req.path == "/hold") {
        std::unique_lock l(mu);
        ++entered;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
      res.body = "done " + req.path;
    };
  }
  void releaseAll() {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
};

std::string get(int fd, const std::string& path) {
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  return readUntil(fd, "done " + path);
}

// A kept-alive connection counts as waiting once its thread is back at reading, a moment after
// the client has the reply; a connection that comes before that finds no room and is closed at
// once. These admissions therefore try again until the server takes them, pausing between
// tries so that a loaded machine's slow thread has a few seconds to get back to reading.
int dialServed(const std::string& addr, const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    int fd = dial(addr);
    if (get(fd, path).find("done " + path) != std::string::npos) return fd;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

int dialHeld(const std::string& addr, Holder& hold, int entered) {
  for (int i = 0; i < 200; ++i) {
    int fd = dial(addr);
    sendAll(fd, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    for (;;) {
      {
        std::lock_guard l(hold.mu);
        if (hold.entered == entered) return fd;
      }
      if (peerClosed(fd, 20ms)) break;
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// At the bound the connection that has waited longest for a request makes room; with every
// connection busy a new one is closed at once, with one warning for the burst.
TEST(Server, ConnectionBoundClosesIdleFirstThenNewOnes) {
  Holder hold;
  base::CapturedLog log;
  Options o;
  o.maxConns = 3;
  o.logger = log.logger();
  Running r(hold.handler(), o);
  // Held requests end before the server does, whatever fails.
  struct Release {
    Holder& h;
    ~Release() { h.releaseAll(); }
  } release{hold};
  const std::string addr = r.srv.Addr();
  int a = dialServed(addr, "/");
  int b = dialHeld(addr, hold, 1);
  int c = dialHeld(addr, hold, 2);
  ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
  // Full: the kept-alive a goes, d is served.
  int d = dialServed(addr, "/");
  ASSERT_GE(d, 0);
  EXPECT_TRUE(peerClosed(a, 2000ms));
  // Full again: d, waiting now, goes for e, which stays busy.
  int e = dialHeld(addr, hold, 3);
  ASSERT_GE(e, 0);
  EXPECT_TRUE(peerClosed(d, 2000ms));
  // Every connection busy: new ones are closed unanswered, and the listener goes on.
  for (int i = 0; i < 2 * base::kLimitBurst; ++i) {
    int f = dial(addr);
    sendAll(f, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(readUntil(f, "", 2000ms), "") << i;
    ::close(f);
  }
  auto warns = log.find("http connection limit reached; closing slow, idle or new connections");
  ASSERT_EQ(warns.size(), size_t(base::kLimitBurst)) << "a flood of refusals is paced";
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["limit"], 3);
  EXPECT_EQ(warns[0]["addr"], addr);
  hold.releaseAll();
  for (int fd : {b, c, e}) {
    EXPECT_NE(readUntil(fd, "done /hold").find("done /hold"), std::string::npos);
    ::close(fd);
  }
  int g = dialServed(addr, "/");
  EXPECT_GE(g, 0);
  for (int fd : {a, d, g}) ::close(fd);
}

// A connection that dribbles its header is cut at the header time-out, which frees its slot.
TEST(Server, DribbledHeaderFreesItsSlot) {
  Options o;
  o.maxConns = 1;
  o.timeouts.readHeader = 300ms;
  Running r([](Request& req, Response& res) { res.body = "done " + req.path; }, o);
  int slow = dial(r.srv.Addr());
  std::atomic<bool> cut{false};
  std::thread dribble([&] {
    const std::string text = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: ";
    for (size_t i = 0; !cut; ++i) {
      if (::send(slow, &text[i % text.size()], 1, MSG_NOSIGNAL) != 1) cut = true;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(testutil::Eventually([&] { return cut.load(); }, 10s));
  dribble.join();
  // The slot is free again (a refused try is closed at once, so keep trying).
  EXPECT_TRUE(testutil::Eventually([&] {
    int fd = dial(r.srv.Addr());
    bool ok = get(fd, "/").find("done /") != std::string::npos;
    ::close(fd);
    return ok;
  }));
  ::close(slow);
}

// One client holding every slot with requests it never finishes (a header or a body sent a
// byte at a time) does not lock another client out: each newcomer from another address takes
// the slot of an unfinished request. The dribbling client's own newcomer takes one of its own
// too, which has waited longer than the other client's kept-alive connections.
TEST(Server, DribblingClientCannotLockOutAnother) {
  base::CapturedLog log;
  Options o;
  o.logger = log.logger();
  o.maxConns = 8;
  // No grace, and a pace no dribble reaches: every request still arriving is unfinished.
  o.pace = {.grace = 0ns, .minRate = size_t(1) << 30};
  Running r([](Request& req, Response& res) { res.body = "done " + req.path; }, o);
  const std::string addr = r.srv.Addr();
  std::vector<int> dribblers;
  for (size_t i = 0; i < o.maxConns; ++i) {
    int fd = dial(addr, "127.0.0.2");
    sendAll(fd,
            i % 2 == 0 ? "G" : "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nx");
    dribblers.push_back(fd);
  }
  auto cutCount = [&] {
    int n = 0;
    for (int fd : dribblers) n += peerClosed(fd, 1ms) ? 1 : 0;
    return n;
  };
  // Three operator connections, kept open, are each answered at the cost of one unfinished
  // request.
  std::vector<int> operators;
  for (int i = 0; i < 3; ++i) {
    int fd = dial(addr, "127.0.0.1");
    EXPECT_NE(get(fd, "/status").find("done /status"), std::string::npos) << i;
    operators.push_back(fd);
  }
  EXPECT_TRUE(testutil::Eventually([&] { return cutCount() == 3; }, 5s)) << cutCount();
  // The dribbling client's newcomer, at the bound again, displaces one of its own.
  int extra = dial(addr, "127.0.0.2");
  sendAll(extra, "G");
  EXPECT_TRUE(testutil::Eventually([&] { return cutCount() == 4; }, 5s)) << cutCount();
  EXPECT_FALSE(peerClosed(extra, 100ms));
  for (int fd : operators) {
    EXPECT_NE(get(fd, "/again").find("done /again"), std::string::npos) << "kept";
    ::close(fd);
  }
  ::close(extra);
  for (int fd : dribblers) ::close(fd);
}

// A client that asks for replies and never reads them holds each connection in the reply's
// write. Such a reply counts as unfinished like a request that never ends: another client's
// newcomer takes its slot.
TEST(Server, UnreadRepliesCannotLockOutAnother) {
  Options o;
  o.maxConns = 4;
  o.pace = {.grace = 0ns, .minRate = size_t(1) << 30};
  const std::string big(64 * 1024, 'b');
  Running r([&](Request& req,
                Response& res) { res.body = req.path == "/big" ? big : "done " + req.path; },
            o);
  const std::string addr = r.srv.Addr();
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<int> readers;
  for (size_t i = 0; i < o.maxConns; ++i) {
    int fd = dial(addr, "127.0.0.2", 4096);
    // The first few replies fill the sockets' buffers; the next waits on the client.
    sendAll(fd, pipelined);
    readers.push_back(fd);
  }
  // Each has its requests read and its reply stalled: a loaded machine takes its time to get
  // there, and until then the readers are still moving and rightly kept.
  std::this_thread::sleep_for(3s);
  // A connection still writing replies the sockets take at once is not cut: the operator tries
  // again (for a few seconds) until they have stalled; their write time-out, 30 s, is far off.
  // Each operator connection stays open, so each takes a slot of an unread reply.
  std::vector<int> operators;
  for (int i = 0; i < 2; ++i) {
    int fd = dialServed(addr, "/status");
    EXPECT_GE(fd, 0) << i;
    operators.push_back(fd);
  }
  // The second took a reader's slot, not the first operator connection's.
  for (int fd : operators) {
    EXPECT_NE(get(fd, "/again").find("done /again"), std::string::npos);
    ::close(fd);
  }
  for (int fd : readers) ::close(fd);
}

// Over TLS a connection that dribbles its handshake has sent no request yet: it waits, from its
// accepting, and another client's newcomer, or the same client's, takes its slot.
TEST(Server, DribbledTLSHandshakesCannotLockOutAnother) {
  auto ca = testpki::TestCA::New();
  ASSERT_TRUE(ca) << ca.error().message();
  auto cert = (*ca)->IssueServer();
  ASSERT_TRUE(cert) << cert.error().message();
  std::shared_ptr<SSL_CTX> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx.get(), cert->cert_file.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx.get(), cert->key_file.c_str(), SSL_FILETYPE_PEM), 1);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  Options o;
  o.maxConns = 8;
  o.pace = {.grace = 300ms, .minRate = 1024};
  Server srv([](Request& req, Response& res) { res.body = "done " + req.path; }, o);
  srv.SetTLS(sctx);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::thread th([&] { (void)srv.Serve(); });
  const std::string addr = srv.Addr();
  // A TLS client's GET on a new connection from `from`, which then stays open; the reply's
  // text, "" when refused.
  std::vector<std::pair<SSL*, int>> kept;
  auto tlsGet = [&](const char* from, const std::string& path) {
    int fd = dial(addr, from);
    SSL* ssl = SSL_new(cctx.get());
    SSL_set_fd(ssl, fd);
    kept.emplace_back(ssl, fd);
    std::string got;
    if (SSL_connect(ssl) == 1) {
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
      if (SSL_write(ssl, req.data(), int(req.size())) > 0) {
        char buf[4096];
        for (int n; got.find("done " + path) == std::string::npos &&
                    (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
          got.append(buf, size_t(n));
        }
      }
    }
    return got;
  };
  // Every slot: a ClientHello's record header, then a byte now and then.
  std::vector<int> dribblers;
  const std::string hello("\x16\x03\x01\x02\x00\x01", 6);
  for (size_t i = 0; i < o.maxConns; ++i) {
    int fd = dial(addr, "127.0.0.2");
    sendAll(fd, hello);
    dribblers.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (int fd : dribblers) (void)::send(fd, "\0", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto cutCount = [&] {
    int n = 0;
    for (int fd : dribblers) n += peerClosed(fd, 1ms) ? 1 : 0;
    return n;
  };
  std::this_thread::sleep_for(400ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(tlsGet("127.0.0.1", "/op").find("done /op"), std::string::npos) << i;
  }
  EXPECT_NE(tlsGet("127.0.0.2", "/own").find("done /own"), std::string::npos);
  stop = true;
  drip.join();
  // Each of the four newcomers took one dribbler's slot.
  EXPECT_EQ(cutCount(), 4);
  for (int fd : dribblers) ::close(fd);
  for (auto [ssl, fd] : kept) {
    SSL_free(ssl);
    ::close(fd);
  }
  (void)srv.Shutdown(2s);
  th.join();
}

// Clients of one IPv6 /64 count as one address when room is made. The half that serves runs
// in a child of this binary started under `unshare --net`, on a loopback that holds addresses
// of two /64s.
constexpr const char* kSlash64ChildEnv = "NB_HTTPD_IN_NETNS";

void shell(const std::string& cmd) {
  const std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\" " + cmd;
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// A connection to [::1]:port from `from`.
int dial6(int port, const std::string& from) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 src{};
  src.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << from;
  return fd;
}

void slash64HoldsAsOneAddress() {
  shell("ip link set lo up");
  // Eight addresses of the other client's /64, one of the operator's.
  for (int i = 1; i <= 8; ++i) {
    shell("ip -6 addr add 2001:db8:1:2::" + std::to_string(i) + "/128 dev lo nodad");
  }
  shell("ip -6 addr add 2001:db8:9:9::1/128 dev lo nodad");
  if (::testing::Test::HasFatalFailure()) return;
  Options o;
  o.maxConns = 8;
  o.pace = {.grace = 0ns, .minRate = size_t(1) << 30};
  Server srv([](Request& req, Response& res) { res.body = "done " + req.path; }, o);
  ASSERT_TRUE(srv.Listen("[::1]:0"));
  std::thread th([&] { (void)srv.Serve(); });
  // Every slot held by one /64, each connection from an address of its own, each unfinished.
  std::vector<int> dribblers;
  for (int i = 1; i <= 8; ++i) {
    int fd = dial6(port(srv), "2001:db8:1:2::" + std::to_string(i));
    sendAll(fd, "G");
    dribblers.push_back(fd);
  }
  // Each address holds one slot, the operator none: taken per address no room would be made.
  // The operator's connections stay open, so each one takes a slot of the /64.
  std::vector<int> operators;
  for (int i = 0; i < 2; ++i) {
    int fd = dial6(port(srv), "2001:db8:9:9::1");
    EXPECT_NE(get(fd, "/status").find("done /status"), std::string::npos) << i;
    operators.push_back(fd);
  }
  int cut = 0;
  for (int fd : dribblers) cut += peerClosed(fd, 50ms) ? 1 : 0;
  EXPECT_EQ(cut, 2);
  for (int fd : operators) ::close(fd);
  for (int fd : dribblers) ::close(fd);
  (void)srv.Shutdown(2s);
  th.join();
}

TEST(Server, OneSlash64IsOneClientWhenRoomIsMade) {
  if (std::getenv(kSlash64ChildEnv) != nullptr) {
    slash64HoldsAsOneAddress();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net is not permitted here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd = std::string(kSlash64ChildEnv) + "=1 unshare --net '" + self +
                          "' --gtest_filter=Server.OneSlash64IsOneClientWhenRoomIsMade 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// A listener with an allowlist refuses an address outside it before it holds a slot: however
// many such connections stay open, the one slot stays free for the address inside it.
TEST(Server, AllowlistRefusesBeforeASlot) {
  std::atomic<int> served{0};
  Options o;
  o.maxConns = 1;
  o.acceptAddress = [](const std::string& ip) { return ip == "127.0.0.1"; };
  Running r(
      [&](Request& req, Response& res) {
        ++served;
        res.body = "done " + req.path;
      },
      o);
  std::vector<int> outside;
  for (int i = 0; i < 4; ++i) {
    int fd = dial(r.srv.Addr(), "127.0.0.2");
    sendAll(fd, "GET /in HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(readUntil(fd, "", 2000ms), "") << "closed unanswered";
    outside.push_back(fd);
  }
  int in = dial(r.srv.Addr(), "127.0.0.1");
  EXPECT_NE(get(in, "/in").find("done /in"), std::string::npos);
  EXPECT_EQ(served, 1);
  ::close(in);
  for (int fd : outside) ::close(fd);
}

// A connection whose thread cannot start is closed; the listener answers the next one.
TEST(Server, RefusedThreadStartClosesOnlyThatConnection) {
  base::CapturedLog log;
  std::atomic<int> calls{0};
  Options o;
  o.logger = log.logger();
  // Start 1 is the watchdog; starts 2, 3 and 5 are refused.
  o.startThread = [&](std::function<void()> fn) -> Status {
    const int n = ++calls;
    if (n == 2 || n == 3 || n == 5) return base::Failf("Resource temporarily unavailable");
    return base::StartThread(std::move(fn));
  };
  Running r([](Request&, Response& res) { res.body = "done"; }, o);
  for (bool answered : {false, false, true, false, true}) {
    int fd = dial(r.srv.Addr());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = readUntil(fd, "");
    if (answered) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    } else {
      EXPECT_EQ(got, "");
    }
    ::close(fd);
  }
  auto warns = log.find("http connection thread failed to start; connection closed");
  ASSERT_EQ(warns.size(), 3u) << "each refusal within the pace";
  EXPECT_EQ(warns[0]["err"], "Resource temporarily unavailable");
  EXPECT_EQ(warns[0]["addr"], r.srv.Addr());
}

// A request whose handling runs out of memory fails alone: its client hears 503 and why, the
// next request is served.
TEST(Server, OutOfMemoryFailsOnlyThatRequest) {
  base::CapturedLog log;
  Options o;
  o.logger = log.logger();
  Running r(
      [](Request& req, Response& res) {
        if (req.path == "/big") throw std::bad_alloc();
        res.body = "done";
      },
      o);
  for (const char* path : {"/big", "/"}) {
    SCOPED_TRACE(path);
    int fd = dial(r.srv.Addr());
    sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string got = readUntil(fd, "");
    ::close(fd);
    if (std::string(path) == "/big") {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
      EXPECT_NE(got.find("out of memory"), std::string::npos) << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    }
  }
  auto errs = log.find("out of memory while serving a request");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["path"], "/big");
}

// The watchdog's start is refused: Serve says so instead of serving without time-outs.
TEST(Server, RefusedWatchdogFailsServe) {
  Options o;
  o.startThread = [](std::function<void()>) -> Status {
    return base::Failf("Resource temporarily unavailable");
  };
  Server srv([](Request&, Response&) {}, o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto s = srv.Serve();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "starting the connection watchdog: Resource temporarily unavailable");
}

// 128 client addresses holding one connection each, kept alive between requests or sending a
// header a byte at a time, leave the operator room: each of its new connections takes the slot
// of the one that has waited longest, and the operator's own stay open beside them.
TEST(Server, OneConnectionFromEachOf128AddressesLeavesRoom) {
  struct Form {
    std::string name, start;
    bool answered;  // the holders' start is a whole request
  } forms[] = {
      {"idle", "GET /mine HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"header dribble", "G", false},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    Options o;
    o.maxConns = kMaxConns;
    Running r([](Request& req, Response& res) { res.body = "done " + req.path; }, o);
    const std::string addr = r.srv.Addr();
    std::vector<int> holders;
    for (size_t i = 0; i < o.maxConns; ++i) {
      const std::string from = fmt::format("127.0.{}.{}", 1 + i / 200, 1 + i % 200);
      int fd = dial(addr, from.c_str());
      sendAll(fd, form.start);
      if (form.answered) {
        EXPECT_NE(readUntil(fd, "done /mine").find("done /mine"), std::string::npos) << from;
      }
      holders.push_back(fd);
    }
    // Every holder is back to waiting on its connection before the operator comes.
    std::this_thread::sleep_for(100ms);
    std::vector<int> operators;
    for (int i = 0; i < 4; ++i) {
      int fd = dial(addr, "127.0.0.1");
      EXPECT_NE(get(fd, "/status").find("done /status"), std::string::npos) << i;
      operators.push_back(fd);
    }
    // The first four holders made room, in the order they came; the others hear nothing.
    for (size_t i = 0; i < holders.size(); ++i) {
      if (i < 4) {
        // An orderly end, not a reset.
        pollfd p{holders[i], POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 2000), 1) << i;
        char c;
        EXPECT_EQ(::recv(holders[i], &c, 1, 0), 0) << i << ": " << std::strerror(errno);
        continue;
      }
      pollfd p{holders[i], POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
    }
    for (int fd : operators) {
      EXPECT_NE(get(fd, "/again").find("done /again"), std::string::npos) << "kept";
      ::close(fd);
    }
    for (int fd : holders) ::close(fd);
  }
}

// The listening socket of a server listening on 127.0.0.1:port, or -1.
int listeningFd(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening != 0) {
      return fd;
    }
  }
  return -1;
}

// Makes the kernel answer this thread's accepts on `fd` with EMFILE, as a full descriptor
// table does, for good. The thread's own filter: the rest of the process keeps its
// descriptors (the sanitizers need some for their own checks).
bool acceptsFailWithEMFILE(int fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// With the descriptor table full the listener cannot take a connection: it says so, paced, and
// keeps trying (as it did before, silently) until it is stopped.
TEST(Server, FullDescriptorTableIsLoggedAndOutlasted) {
  base::CapturedLog log;
  Options o;
  o.logger = log.logger();
  Server srv([](Request& req, Response& res) { res.body = "done " + req.path; }, o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const int listener = listeningFd(port(srv));
  ASSERT_GE(listener, 0);
  std::promise<int> filtered;  // 0, or why the filter is refused
  std::atomic<bool> returned{false};
  Status served;
  std::thread th([&] {
    const bool ok = acceptsFailWithEMFILE(listener);
    filtered.set_value(ok ? 0 : errno);
    if (!ok) return;
    served = srv.Serve();
    returned = true;
  });
  if (const int refused = filtered.get_future().get(); refused != 0) {
    th.join();
    GTEST_SKIP() << "a seccomp filter cannot be installed here: " << std::strerror(refused);
  }
  // A client waits in the backlog; the listener cannot take it.
  int fd = dial(srv.Addr());
  const std::string msg = "web UI cannot accept: too many open files";
  EXPECT_TRUE(testutil::Eventually([&] { return !log.find(msg).empty(); }, 5s));
  // It tries again every few milliseconds: a second of that is a few lines, and it goes on.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(returned);
  auto warns = log.find(msg);
  EXPECT_EQ(warns.size(), size_t(base::kLimitBurst)) << "paced";
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["addr"], srv.Addr());
  EXPECT_EQ(warns[0]["err"], std::string(std::strerror(EMFILE)));
  EXPECT_TRUE(srv.Shutdown(2s));
  th.join();
  EXPECT_TRUE(served) << "a stop is no failure";
  ::close(fd);
}

TEST(Server, IdleConnectionsDoNotStarve) {
  Running r([](Request&, Response& res) { res.body = "pong"; });
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = dial(r.srv.Addr());
    sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(readUntil(fd, "pong").find("pong"), std::string::npos);
    idle.push_back(fd);
  }
  int fd = dial(r.srv.Addr());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(readUntil(fd, "pong", 2000ms).find("pong"), std::string::npos);
  ::close(fd);
  for (int f : idle) ::close(f);
}

TEST(Server, GracefulStopWithStuckRequest) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  auto srv = std::make_unique<Server>([&](Request&, Response& res) {
    entered = true;
    while (!release) std::this_thread::sleep_for(10ms);
    res.body = "late";
  });
  ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
  std::thread th([&] { EXPECT_TRUE(srv->Serve()); });
  int idleFd = dial(srv->Addr());
  int fd = dial(srv->Addr());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  auto s = srv->Shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(s);
  EXPECT_LT(took, 2s);
  th.join();
  EXPECT_TRUE(peerClosed(idleFd, 2000ms));
  release = true;
  EXPECT_NE(readUntil(fd, "late").find("Connection: close"), std::string::npos);
  ::close(fd);
  ::close(idleFd);
}

TEST(Server, StopPastItsDeadlineCancelsRequestContexts) {
  std::atomic<bool> entered{false}, cancelled{false};
  Server srv([&](Request& req, Response& res) {
    entered = true;
    cancelled = req.ctx.WaitFor(10s);
    res.body = "gave up";
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::thread th([&] { (void)srv.Serve(); });
  int fd = dial(srv.Addr());
  sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(srv.Shutdown(200ms));
  EXPECT_NE(readUntil(fd, "gave up", 3000ms).find("gave up"), std::string::npos);
  EXPECT_TRUE(cancelled);
  th.join();
  ::close(fd);
}

}  // namespace
}  // namespace nimbrook::httpd
