#include "internal/httpc/httpc.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "testing/httpsserver/https_server.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/tarpit.h"

namespace nimbrook::httpc {
namespace {

using base::Context;
using httpsserver::Fault;
using httpsserver::Server;
namespace hs = httpsserver;

using namespace std::chrono_literals;

TEST(PathEscape, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"a/../b", "a%2F..%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b", "a%20b"},
      {"a?b#c", "a%3Fb%23c"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"a:b@c&d=e+f$", "a:b@c&d=e+f$"},
      {"100%", "100%25"},
      {"ü", "%C3%BC"},
      {"", ""},
      {"A-Z_a~z.0", "A-Z_a~z.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(CheckBaseURL, Table) {
  struct Case {
    std::string url;
    std::string err;  // empty: usable
  } cases[] = {
      {"https://core.example.net", ""},
      {"https://core.example.net/v1", ""},
      {"http://127.0.0.1:8080/api", ""},
      {"HTTPS://core.example.net:8443", ""},
      {"https://[::1]:8443/v1", ""},
      {"", "not set"},
      {"127.0.0.1:1", "no scheme: write it as https://host[:port][/path]"},
      {"core.example.net", "no scheme: write it as https://host[:port][/path]"},
      {"not a url", "holds a blank or control character (byte 0x20)"},
      {"https://core.example.net/ ", "holds a blank or control character (byte 0x20)"},
      {"https://core.example.net/\tx", "holds a blank or control character (byte 0x09)"},
      {"ftp://core.example.net", "the scheme \"ftp\" is not https or http"},
      {"https://", "no host"},
      {"https:///v1", "no host"},
      {"https://:8443/v1", "no host"},
      {"https://@/", "a user part (\"@\") in the address is not supported"},
      {"https://127.0.0.1:1@evil.example/", "a user part (\"@\") in the address is not supported"},
      {"https://core.example.net:x/", "the port \"x\" is not a number from 1 to 65535"},
      {"https://core.example.net:0/", "the port \"0\" is not a number from 1 to 65535"},
      {"https://core.example.net:/", "the port \"\" is not a number from 1 to 65535"},
      {"https://[::1/", "an unclosed [ in the host"},
  };
  for (const auto& c : cases) {
    auto got = CheckBaseURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.err) << c.url;
    }
  }
}

// A TLS server from a test CA and a client that trusts that CA.
class HttpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::move(*ca);
    server_ = startServer(
        {}, [](const hs::Request& r) { return hs::Response::Text(200, "hello " + r.path); });
    ASSERT_NE(server_, nullptr);
  }

  std::unique_ptr<Server> startServer(hs::Options o, Server::Handler h) {
    o.ca = ca_.get();
    auto s = Server::Start(std::move(o), std::move(h));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::unique_ptr<Client> client(ClientOptions o = {}) {
    if (o.tls.ca_file.empty() && o.tls.ca_pem.empty()) o.tls.ca_file = ca_->ca_file();
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  Result<Response> get(Client& c, const std::string& url, std::vector<Header> headers = {}) {
    return c.Do(Context::Background(), Request{.url = url, .headers = std::move(headers)});
  }

  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpcTest, RequestsArriveAsSent) {
  server_->SetHandler([](const hs::Request& r) {
    return hs::Response{201, {{"X-Echo", r.method}, {"x-second", "b"}}, "body:" + r.body};
  });
  auto c = client();
  std::string large(3u << 20, 0);
  for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 23);
  struct Case {
    Request req;
    std::string method, content_type, content_length, body;
    bool has_content_type;
  } cases[] = {
      {{.method = "GET", .url = server_->URL() + "/a"}, "GET", "", "", "", false},
      {{.method = "POST",
        .url = server_->URL() + "/b",
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"x":1})"},
       "POST",
       "application/json",
       "7",
       R"({"x":1})",
       true},
      // No body: Content-Length 0, and no content type invented for it.
      {{.method = "POST", .url = server_->URL() + "/c"}, "POST", "", "0", "", false},
      {{.method = "PUT", .url = server_->URL() + "/d", .body = "x"}, "PUT", "", "1", "x", false},
      {{.method = "DELETE", .url = server_->URL() + "/e"}, "DELETE", "", "", "", false},
      // A body larger than libcurl's upload buffer comes whole, in order.
      {{.method = "POST", .url = server_->URL() + "/f", .body = large},
       "POST",
       "",
       std::to_string(large.size()),
       large,
       false},
  };
  for (const auto& tc : cases) {
    server_->ClearRequests();
    auto r = c->Do(Context::Background(), tc.req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "body:" + tc.body);
    EXPECT_EQ(r->header("x-echo"), tc.method);
    EXPECT_EQ(r->header("X-SECOND"), "b");
    EXPECT_EQ(r->header("missing"), "");
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, tc.method);
    EXPECT_EQ(reqs[0].body, tc.body);
    EXPECT_EQ(reqs[0].has_header("Content-Type"), tc.has_content_type) << tc.method;
    EXPECT_EQ(reqs[0].header("Content-Type"), tc.content_type);
    EXPECT_EQ(reqs[0].header("Content-Length"), tc.content_length) << tc.method;
    EXPECT_FALSE(reqs[0].has_header("Expect"));
  }
}

// Paths go out as given: neither doubled slashes nor escaped dots are rewritten.
TEST_F(HttpcTest, PathIsSentUnchanged) {
  auto c = client();
  for (std::string path : {"//api/v1/jobs", "/api/v1/artifacts/a%2F..%2Fb",
                           "/api/v1/artifacts/%2E%2E", "/x/../y?q=1"}) {
    server_->ClearRequests();
    auto r = get(*c, server_->URL() + path);
    ASSERT_TRUE(r) << r.error().message();
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, path);
  }
}

TEST_F(HttpcTest, ErrorTextsNameMethodAndURL) {
  auto c = client();
  // A server that closes each connection without answering (a closed port could be taken by
  // another test in the meantime).
  auto dropping = startServer({.tls = false}, nullptr);
  dropping->AddFault({.drop = true});
  dropping->AddFault({.drop = true});
  const std::string dropped_url = dropping->URL() + "/x";
  // "/s/<status>" answers with that status and a body that breaks off after 5 bytes.
  server_->SetHandler([](const hs::Request& r) {
    hs::Response res = hs::Response::Text(std::stoi(r.path.substr(3)), std::string(64, 'x'));
    if (res.status == 302) res.headers.push_back({"Location", "/elsewhere"});
    return res;
  });
  for (const char* path : {"/s/200", "/s/500", "/s/200", "/s/302"}) {
    server_->AddFault({.path = path, .cut_body = 5});
  }
  const std::string cut = server_->URL() + "/s/";
  struct Case {
    Request req;
    std::string prefix;
    bool parse_error = false;
    std::optional<int> body_status;  // the answer's status when only its body failed
  } cases[] = {
      {{.url = cut + "200"}, "Get \"" + cut + "200\": ", false, 200},
      {{.url = cut + "500"}, "Get \"" + cut + "500\": ", false, 500},
      {{.method = "POST", .url = cut + "200"}, "Post \"" + cut + "200\": ", false, 200},
      // A redirect that would be followed is not yet the answer.
      {{.url = cut + "302"}, "Get \"" + cut + "302\": "},
      {{.method = "POST", .url = dropped_url}, "Post \"" + dropped_url + "\": "},
      {{.method = "PATCH", .url = dropped_url}, "Patch \"" + dropped_url + "\": "},
      {{.url = "ftp://example.test/x"},
       "Get \"ftp://example.test/x\": unsupported protocol scheme \"ftp\""},
      {{.url = "https://u:secret@127.0.0.1:1/x", .headers = {{"X-A", "a\r\nInjected: 1"}}},
       "Get \"https://u:***@127.0.0.1:1/x\": invalid header field value for \"X-A\""},
      {{.method = "G T", .url = server_->URL()}, "invalid method \"G T\""},
      {{.url = "::not a url"}, "parse \"::not a url\": ", true},
      {{.url = "https://[::1/x"}, "parse \"https://[::1/x\": ", true},
  };
  for (const auto& tc : cases) {
    auto r = c->Do(Context::Background(), tc.req);
    ASSERT_FALSE(r) << tc.req.url;
    EXPECT_TRUE(r.error().message().starts_with(tc.prefix)) << r.error().message();
    EXPECT_EQ(IsURLParseError(r.error()), tc.parse_error) << r.error().message();
    EXPECT_EQ(BodyReadFailureStatus(r.error()), tc.body_status) << r.error().message();
  }
  EXPECT_EQ(dropping->Requests().size(), 2u);
}

TEST_F(HttpcTest, TrustsSystemRootsPlusExtraCA) {
  auto other_ca = testpki::TestCA::New("another CA");
  ASSERT_TRUE(other_ca);
  std::string dir = ca_->dir();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/garbage.pem", "-----BEGIN CERTIFICATE-----\nxx\n"));
  ASSERT_TRUE(
      base::WriteFileAtomic(dir + "/both.pem", (*other_ca)->ca_pem() + "junk\n" + ca_->ca_pem()));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/empty.pem", ""));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/huge.pem",
                                    std::string(kMaxPEMFileBytes, '#') + "\n" + ca_->ca_pem()));
  struct Case {
    std::string name;
    TLSOptions tls;
    bool ok;
  } cases[] = {
      {"ca file", {.ca_file = ca_->ca_file()}, true},
      {"ca pem", {.ca_pem = ca_->ca_pem()}, true},
      {"second cert of a bundle", {.ca_file = dir + "/both.pem"}, true},
      {"without system roots", {.system_roots = false, .ca_file = ca_->ca_file()}, true},
      {"another CA", {.ca_file = (*other_ca)->ca_file()}, false},
      {"missing ca file is skipped", {.ca_file = dir + "/missing.pem"}, false},
      // A file that was read and holds no certificate adds nothing; the system's roots decide.
      {"ca file without a certificate", {.ca_file = dir + "/garbage.pem"}, false},
      {"empty ca file", {.ca_file = dir + "/empty.pem"}, false},
      {"nothing trusted", {.system_roots = false}, false},
      {"insecure", {.system_roots = false, .insecure_skip_verify = true}, true},
  };
  for (const auto& tc : cases) {
    auto c = Client::New({.tls = tc.tls});
    ASSERT_TRUE(c) << tc.name << ": " << c.error().message();
    auto r = get(**c, server_->URL() + "/t");
    EXPECT_EQ(r.has_value(), tc.ok)
        << tc.name << ": " << (r ? std::string("ok") : r.error().message());
  }
  // A CA path that exists but cannot be read fails the build of the client; so does a bundle
  // given as text (one not yet saved) that holds no certificate, or that is larger than the
  // file it goes to may be.
  const struct {
    TLSOptions tls;
    std::string want;
  } bad[] = {
      {{.ca_file = dir}, "reading CA file: "},
      {{.ca_file = dir + "/huge.pem"},
       "reading CA file: read " + dir + "/huge.pem: file larger than 4194304 bytes"},
      {{.ca_pem = "-----BEGIN CERTIFICATE-----\ntruncated"},
       "reading CA bundle: it holds no certificate"},
      {{.ca_pem = *base::ReadFile(dir + "/huge.pem")},
       "reading CA bundle: larger than 4194304 bytes"},
  };
  for (const auto& b : bad) {
    auto c = Client::New({.tls = b.tls});
    ASSERT_FALSE(c) << b.want;
    EXPECT_TRUE(c.error().message().starts_with(b.want)) << c.error().message();
  }
}

TEST_F(HttpcTest, CACertificateCountReadsAsTheClientDoes) {
  auto other_ca = testpki::TestCA::New("another CA");
  ASSERT_TRUE(other_ca);
  const std::string dir = ca_->dir();
  const struct {
    std::string name, content;
    int want;
  } cases[] = {
      {"one", ca_->ca_pem(), 1},
      {"two around junk", (*other_ca)->ca_pem() + "junk\n" + ca_->ca_pem(), 2},
      {"empty", "", 0},
      {"truncated block", "-----BEGIN CERTIFICATE-----\nxx\n", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/count.pem", c.content));
    auto n = CACertificateCount(dir + "/count.pem");
    ASSERT_TRUE(n) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.name;
  }
  auto missing = CACertificateCount(dir + "/missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().message();
}

// A connect-only request verifies the server as any request does and sends nothing.
TEST_F(HttpcTest, ConnectOnlyHandshakesAndSendsNothing) {
  auto other_ca = testpki::TestCA::New("another CA");
  ASSERT_TRUE(other_ca);
  const struct {
    std::string name;
    TLSOptions tls;
    bool ok;
  } cases[] = {
      {"trusted", {.ca_pem = ca_->ca_pem()}, true},
      {"another CA", {.ca_pem = (*other_ca)->ca_pem()}, false},
  };
  for (const auto& tc : cases) {
    auto c = client({.tls = tc.tls});
    ASSERT_NE(c, nullptr);
    const uint64_t before = server_->Connections();
    auto r =
        c->Do(Context::Background(), Request{.url = server_->URL() + "/x", .connect_only = true});
    EXPECT_EQ(r.has_value(), tc.ok) << tc.name << ": " << (r ? "ok" : r.error().message());
    if (r) {
      EXPECT_EQ(r->status, 0) << tc.name;
    }
    EXPECT_EQ(server_->Connections(), before + 1) << tc.name;
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(HttpcTest, ClientCertificateChecksAtBuild) {
  auto a = ca_->IssueClient("a", "agent-a");
  auto b = ca_->IssueClient("b", "agent-b");
  ASSERT_TRUE(a && b);
  std::string dir = ca_->dir();
  struct Case {
    std::string name, cert, key, error;  // error: empty when New succeeds
  } cases[] = {
      {"matching pair", a->cert_file, a->key_file, ""},
      {"key of another pair", a->cert_file, b->key_file,
       "loading client cert: tls: private key does not match public key"},
      {"key missing", a->cert_file, dir + "/nokey.pem",
       "loading client cert: open " + dir + "/nokey.pem: no such file or directory"},
      {"key file without a key", a->cert_file, a->cert_file,
       "loading client cert: tls: failed to find any PEM data in key input"},
      {"cert file without a cert", a->key_file, a->key_file,
       "loading client cert: tls: failed to find any PEM data in certificate input"},
      // A certificate that does not exist yet means no client certificate, not a failure.
      {"cert missing", dir + "/nocert.pem", b->key_file, ""},
      {"no key path", a->cert_file, "", ""},
  };
  for (const auto& tc : cases) {
    auto c =
        Client::New({.tls = {.ca_file = ca_->ca_file(), .cert_file = tc.cert, .key_file = tc.key}});
    if (tc.error.empty()) {
      EXPECT_TRUE(c) << tc.name << ": " << c.error().message();
    } else {
      ASSERT_FALSE(c) << tc.name;
      EXPECT_EQ(c.error().message(), tc.error) << tc.name;
    }
  }
}

// The pair is read from disk at every handshake: a kept-alive connection keeps the old
// certificate, a new connection after CloseIdleConnections presents the new one.
TEST_F(HttpcTest, ClientCertificateReloadedAtNextHandshake) {
  auto mtls = startServer({.client_certs = hs::ClientCertMode::kRequire},
                          [](const hs::Request&) { return hs::Response::Text(200, "ok"); });
  auto one = ca_->IssueClient("one", "cert-one");
  auto two = ca_->IssueClient("two", "cert-two");
  ASSERT_TRUE(one && two);
  std::string cert = ca_->dir() + "/agent.pem", key = ca_->dir() + "/agent-key.pem";
  auto install = [&](const testpki::IssuedCert& ic) {
    ASSERT_TRUE(base::WriteFileAtomic(cert, ic.cert_pem, {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(key, ic.key_pem));
  };
  install(*one);
  auto c = client({.tls = {.ca_file = ca_->ca_file(), .cert_file = cert, .key_file = key}});

  ASSERT_TRUE(get(*c, mtls->URL() + "/1"));
  install(*two);
  ASSERT_TRUE(get(*c, mtls->URL() + "/2"));
  c->CloseIdleConnections();
  ASSERT_TRUE(get(*c, mtls->URL() + "/3"));

  auto reqs = mtls->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].peer_common_name, "cert-one");
  EXPECT_EQ(reqs[1].peer_common_name, "cert-one");
  EXPECT_EQ(reqs[1].connection_id, reqs[0].connection_id);
  EXPECT_EQ(reqs[2].peer_common_name, "cert-two");
  EXPECT_NE(reqs[2].connection_id, reqs[0].connection_id);

  // A pair that stops matching on disk fails the next handshake with the loader's error.
  ASSERT_TRUE(base::WriteFileAtomic(key, one->key_pem));
  c->CloseIdleConnections();
  auto r = get(*c, mtls->URL() + "/4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + mtls->URL() + "/4\": tls: private key does not match public key");
}

TEST_F(HttpcTest, NoCertificateOfferedWithoutIdentity) {
  auto mtls = startServer({.client_certs = hs::ClientCertMode::kRequest},
                          [](const hs::Request&) { return hs::Response::Text(200, "ok"); });
  auto c = client();
  auto r = get(*c, mtls->URL() + "/");
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = mtls->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].peer_cert_pem, "");
}

TEST_F(HttpcTest, TimeOuts) {
  auto c = client({.timeout = 300ms});
  // The client's own time-out.
  server_->AddFault({.hang = true});
  auto r = get(*c, server_->URL() + "/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "Get \"" + server_->URL() + "/slow\": context deadline exceeded (Client.Timeout exceeded)");
  EXPECT_TRUE(base::IsDeadlineExceeded(r.error()));

  // A per-request time-out overrides it.
  auto slow = client({.timeout = 0ns});
  server_->AddFault({.hang = true});
  auto r2 =
      slow->Do(Context::Background(), Request{.url = server_->URL() + "/slow2", .timeout = 200ms});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::IsDeadlineExceeded(r2.error())) << r2.error().message();

  // The caller's deadline.
  server_->AddFault({.hang = true});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto r3 = slow->Do(ctx, Request{.url = server_->URL() + "/slow3"});
  cancel();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(),
            "Get \"" + server_->URL() + "/slow3\": context deadline exceeded");
  EXPECT_TRUE(base::IsDeadlineExceeded(r3.error()));

  // Ending while the body is on its way is still a time-out, not a broken body.
  server_->AddFault({.hang = true, .cut_body = 3});
  auto r4 = get(*c, server_->URL() + "/slow4");
  ASSERT_FALSE(r4);
  EXPECT_EQ(
      r4.error().message(),
      "Get \"" + server_->URL() + "/slow4\": context deadline exceeded (Client.Timeout exceeded)");
  EXPECT_EQ(BodyReadFailureStatus(r4.error()), std::nullopt);
}

// A router that never finishes the connection, or never begins its answer, costs the connect
// or first-byte bound, not the whole request's; an answer that has begun is left to the whole
// bound however slowly it comes.
TEST_F(HttpcTest, ConnectAndFirstByteBounds) {
  testutil::TarPit silent(testutil::TarPit::Mode::kSilent);
  testutil::TarPit greets(testutil::TarPit::Mode::kGreet, "\x16\x03\x03\x00\x7f\x02\x00");
  testutil::UnansweredPort unanswered;
  ASSERT_TRUE(silent.ok() && greets.ok());
  // A real handshake may take longer than 300 ms on a loaded machine; the tar-pits never end.
  auto stalls = client({.timeout = 20s, .connect_timeout = 300ms});
  auto bounded = client({.timeout = 20s, .connect_timeout = 10s, .first_byte_timeout = 300ms});
  auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/x"; };
  struct Case {
    std::string name;
    Client* c;
    std::string url, want;
  } cases[] = {
      {"TLS peer silent after the TCP handshake", stalls.get(), url(silent.port()),
       "TLS handshake not done within 300ms"},
      {"ServerHello cut short", stalls.get(), url(greets.port()),
       "TLS handshake not done within 300ms"},
      {"TCP handshake never answered", stalls.get(), url(unanswered.port()),
       "connection not made within 300ms"},
      {"request taken, never answered", bounded.get(), server_->URL() + "/hang",
       "no answer within 300ms of sending the request"},
  };
  server_->AddFault({.path = "/hang", .hang = true});
  for (const auto& c : cases) {
    auto r = get(*c.c, c.url);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Get \"" + c.url + "\": " + c.want) << c.name;
    EXPECT_TRUE(base::IsDeadlineExceeded(r.error())) << c.name;
  }

  // Begun and stalled: the whole bound ends it, not the first-byte one. The first-byte bound
  // leaves a loaded machine time to send the headers.
  auto shortWhole = client({.timeout = 4s, .first_byte_timeout = 2s});
  server_->AddFault({.path = "/cut", .hang = true, .cut_body = 3});
  auto r = get(*shortWhole, server_->URL() + "/cut");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server_->URL() +
                                     "/cut\": context deadline exceeded (Client.Timeout exceeded)");

  // Bounds of the same length end a request never answered with the whole request's, which
  // began first, however late a busy host gets to look at either.
  auto alike = client({.timeout = 1s, .first_byte_timeout = 1s});
  for (int i = 0; i < 3; ++i) {
    server_->AddFault({.path = "/alike", .hang = true});
    auto both = get(*alike, server_->URL() + "/alike");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(),
              "Get \"" + server_->URL() +
                  "/alike\": context deadline exceeded (Client.Timeout exceeded)");
  }

  // A request's own bound wins over the client's, either way.
  server_->AddFault({.path = "/late", .delay = 600ms});
  auto late = bounded->Do(Context::Background(),
                          Request{.url = server_->URL() + "/late", .first_byte_timeout = 0ns});
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->body, "hello /late");
  auto unbounded = client({.timeout = 20s});
  server_->AddFault({.path = "/hang2", .hang = true});
  auto cut = unbounded->Do(Context::Background(),
                           Request{.url = server_->URL() + "/hang2", .first_byte_timeout = 300ms});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "Get \"" + server_->URL() + "/hang2\": no answer within 300ms of sending the request");
}

TEST_F(HttpcTest, CancelFromAnotherThreadEndsRequestPromptly) {
  auto c = client({.timeout = 0ns});
  server_->AddFault({.hang = true});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(server_->AwaitRequests(1));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->Do(ctx, Request{.method = "POST", .url = server_->URL() + "/block", .body = "x"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + server_->URL() + "/block\": context canceled");
  EXPECT_TRUE(base::IsCanceled(r.error()));
  EXPECT_LT(took, 5s);

  // An already ended context sends nothing.
  server_->ClearRequests();
  auto r2 = c->Do(ctx, Request{.url = server_->URL() + "/never"});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::IsCanceled(r2.error()));
  EXPECT_TRUE(server_->Requests().empty());

  // The client is still usable.
  EXPECT_TRUE(get(*c, server_->URL() + "/after"));
}

TEST_F(HttpcTest, BodyBound) {
  server_->SetHandler([](const hs::Request& r) {
    return hs::Response::Text(200, std::string(std::stoul(r.query), 'x'));
  });
  auto c = client({.max_body_bytes = 1000});
  auto ok = get(*c, server_->URL() + "/?1000");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body.size(), 1000u);
  auto big = get(*c, server_->URL() + "/?1001");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "Get \"" + server_->URL() + "/?1001\": response body larger than 1000 bytes");
  EXPECT_EQ(BodyReadFailureStatus(big.error()), 200);
  auto huge = get(*c, server_->URL() + "/?5000000");
  EXPECT_FALSE(huge);

  // A request's own bound wins over the client's, either way; an announced length is
  // reserved once, with spare bytes after it.
  auto wider = c->Do(Context::Background(),
                     Request{.url = server_->URL() + "/?5000", .max_body_bytes = 5000});
  ASSERT_TRUE(wider) << wider.error().message();
  EXPECT_EQ(wider->body.size(), 5000u);
  EXPECT_GE(wider->body.capacity(), 5000u + kBodyPadding);
  auto narrower =
      c->Do(Context::Background(), Request{.url = server_->URL() + "/?11", .max_body_bytes = 10});
  ASSERT_FALSE(narrower);
  EXPECT_EQ(narrower.error().message(),
            "Get \"" + server_->URL() + "/?11\": response body larger than 10 bytes");

  // Truncating instead: the first bytes come back whatever the body's size.
  auto head = client({.max_body_bytes = 32, .truncate_body = true});
  for (const char* q : {"/?10", "/?32", "/?33", "/?5000000"}) {
    auto r = get(*head, server_->URL() + q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(std::min<size_t>(32, std::stoul(q + 2)), 'x')) << q;
  }
}

// A connection that ends after the request went out and before any answer: libcurl would send
// the request again on a new connection. Only a read on a kept-alive connection may be; a
// change, or a read that hands something out (a fresh connection), arrives exactly once and
// the call fails.
TEST_F(HttpcTest, ARequestThatMayHaveRunIsNeverSentTwice) {
  const std::string big(200'000, 'b');  // more than one read of the body callback
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    bool fresh;
    size_t want_seen;  // 2: sent again on a new connection, and answered there
  } cases[] = {
      {"POST with a body", "POST", R"({"job_id":"j1"})", false, 1},
      {"POST with a large body", "POST", big, false, 1},
      {"POST without a body (token refresh)", "POST", "", false, 1},
      {"PUT", "PUT", "x", false, 1},
      {"DELETE", "DELETE", "", false, 1},
      {"POST on a fresh connection", "POST", "x", true, 1},
      {"GET on a fresh connection (job poll)", "GET", "", true, 1},
      {"GET on a kept-alive connection", "GET", "", false, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = client();
    ASSERT_TRUE(get(*c, server_->URL() + "/warm")) << "a connection to keep alive";
    const uint64_t warm = server_->Requests().back().connection_id;
    server_->ClearRequests();
    server_->AddFault({.path = "/change", .drop = true});
    Request req{.method = tc.method, .url = server_->URL() + "/change", .body = tc.body};
    req.fresh_connection = tc.fresh;
    auto r = c->Do(Context::Background(), req);
    const auto got = server_->Requests();
    ASSERT_EQ(got.size(), tc.want_seen);
    for (const auto& g : got) {
      EXPECT_EQ(g.method, tc.method);
      EXPECT_EQ(g.body, tc.body) << "the whole body each time";
    }
    // A fresh connection is a new one from the start; otherwise the warm one is used first.
    EXPECT_EQ(got[0].connection_id == warm, !tc.fresh);
    if (tc.want_seen == 2) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("{} \"{}/change\": the connection ended after the request went out "
                          "and before any answer; it may have been received, so it is not sent "
                          "again",
                          tc.method == "GET"    ? "Get"
                          : tc.method == "POST" ? "Post"
                          : tc.method == "PUT"  ? "Put"
                                                : "Delete",
                          server_->URL()));
    EXPECT_TRUE(IsSentWithoutAnswer(r.error()));
    EXPECT_FALSE(IsNotSent(r.error()));
    EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::connection_reset));
    // The client goes on: the next call is answered.
    auto again = c->Do(Context::Background(), req);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, 200);
  }
}

// What the library under the client does on Debian 12 (libcurl 7.88) with a request on a
// kept-alive connection that ends before any answer, driven directly: it sends the request
// again, body and all, when the body is given as CURLOPT_POSTFIELDS or is empty; given by a read
// callback that cannot rewind, it fails with CURLE_SEND_FAIL_REWIND. The client therefore gives
// every body by such a callback and refuses a second start of a request itself (an empty body).
TEST_F(HttpcTest, LibcurlRepeatsARequestOnADeadKeptAliveConnection) {
  auto plain = startServer(
      {.tls = false}, [](const hs::Request& r) { return hs::Response::Text(200, "ok " + r.path); });
  ASSERT_NE(plain, nullptr);
  struct Upload {
    std::string_view body;
    size_t at = 0;
  };
  auto read = +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
    auto* u = static_cast<Upload*>(ud);
    const size_t len = std::min(size * n, u->body.size() - u->at);
    std::memcpy(buf, u->body.data() + u->at, len);
    u->at += len;
    return len;
  };
  auto sink = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  struct Case {
    std::string name;
    std::string body;
    bool by_callback;
    size_t want_seen;
    CURLcode want_rc;
  } cases[] = {
      {"postfields", "payload", false, 2, CURLE_OK},
      {"read callback", "payload", true, 1, CURLE_SEND_FAIL_REWIND},
      {"read callback, empty body", "", true, 2, CURLE_OK},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    const std::string warm = plain->URL() + "/warm";
    curl_easy_setopt(e, CURLOPT_URL, warm.c_str());
    ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
    plain->ClearRequests();
    plain->AddFault({.path = "/post", .drop = true});
    const std::string url = plain->URL() + "/post";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(tc.body.size()));
    Upload up{tc.body};
    if (tc.by_callback) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, read);
      curl_easy_setopt(e, CURLOPT_READDATA, &up);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, tc.body.data());
    }
    EXPECT_EQ(curl_easy_perform(e), tc.want_rc);
    const auto got = plain->Requests();
    ASSERT_EQ(got.size(), tc.want_seen);
    for (const auto& g : got) EXPECT_EQ(g.body, tc.body);
  }
}

TEST_F(HttpcTest, ServerFaults) {
  auto c = client();
  server_->AddFault({.path = "/drop", .drop = true});
  auto r = get(*c, server_->URL() + "/drop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + server_->URL() + "/drop\": "))
      << r.error().message();
  server_->AddFault({.status = 503});
  auto r2 = get(*c, server_->URL() + "/x");
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->status, 503);
  // A slow answer within the time-out is still an answer.
  server_->AddFault({.delay = 50ms});
  auto r3 = get(*c, server_->URL() + "/slow");
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(r3->body, "hello /slow");
}

TEST_F(HttpcTest, Redirects) {
  auto plain = startServer({.tls = false},
                           [](const hs::Request&) { return hs::Response::Text(200, "plain"); });
  // "/r?<status>&<location>" answers with that redirect; "/hop/<n>" redirects n times.
  std::string self = server_->URL();              // https://127.0.0.1:p
  std::string other = server_->URL("localhost");  // same server, another host name
  server_->SetHandler([](const hs::Request& r) {
    if (r.path.starts_with("/hop/")) {
      int left = std::stoi(r.path.substr(5));
      if (left == 0) return hs::Response::Text(200, "end");
      return hs::Response{302, {{"Location", "/hop/" + std::to_string(left - 1)}}, ""};
    }
    if (r.path == "/r") {
      auto q = r.query;
      size_t amp = q.find('&');
      return hs::Response{std::stoi(q.substr(0, amp)), {{"Location", q.substr(amp + 1)}}, ""};
    }
    return hs::Response::Text(200, "at " + r.path);
  });
  auto c = client();
  std::vector<Header> auth = {{"Authorization", "Bearer t0k"}, {"X-Keep", "1"}};

  struct Case {
    std::string name;
    std::string method;
    std::string status;
    std::string location;
    std::string error;  // suffix of the error; empty for success
    std::string final_method, final_path, final_auth, final_body;
  } cases[] = {
      {"same host keeps authorization", "GET", "302", self + "/dest", "", "GET", "/dest",
       "Bearer t0k", ""},
      {"relative location", "GET", "301", "/rel", "", "GET", "/rel", "Bearer t0k", ""},
      {"other host drops authorization", "GET", "302", other + "/dest", "", "GET", "/dest", "", ""},
      {"303 turns POST into GET", "POST", "303", "/after", "", "GET", "/after", "Bearer t0k", ""},
      {"307 keeps POST and body", "POST", "307", "/again", "", "POST", "/again", "Bearer t0k",
       "payload"},
      {"308 to another host keeps body, not authorization", "PUT", "308", other + "/p", "", "PUT",
       "/p", "", "payload"},
      {"http refused", "GET", "302", plain->URL() + "/x", "redirect to a non-https URL refused", "",
       "", "", ""},
  };
  for (const auto& tc : cases) {
    server_->ClearRequests();
    std::string url = self + "/r?" + tc.status + "&" + tc.location;
    auto r = c->Do(Context::Background(),
                   Request{.method = tc.method, .url = url, .headers = auth, .body = "payload"});
    if (!tc.error.empty()) {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": {}", tc.location, tc.error))
          << tc.name;
      continue;
    }
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << tc.name;
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 2u) << tc.name;
    EXPECT_EQ(reqs[1].method, tc.final_method) << tc.name;
    EXPECT_EQ(reqs[1].path, tc.final_path) << tc.name;
    EXPECT_EQ(reqs[1].header("Authorization"), tc.final_auth) << tc.name;
    EXPECT_EQ(reqs[1].header("X-Keep"), "1") << tc.name;
    EXPECT_EQ(reqs[1].body, tc.final_body) << tc.name;
  }
  EXPECT_TRUE(plain->Requests().empty());

  // Another port of the same host is another server: the redirect is followed without the
  // token, over a real second listener on loopback.
  auto second = startServer({}, [](const hs::Request& r) {
    return hs::Response::Text(200, "second " + r.method + " " + r.path);
  });
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->URL(), self);
  for (const char* status : {"302", "307"}) {
    SCOPED_TRACE(status);
    server_->ClearRequests();
    second->ClearRequests();
    auto r = c->Do(Context::Background(),
                   Request{.method = "POST",
                           .url = self + "/r?" + status + "&" + second->URL() + "/p",
                           .headers = auth,
                           .body = "payload"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, std::string("second ") + (status[2] == '2' ? "GET" : "POST") + " /p");
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0].header("Authorization"), "Bearer t0k");
    auto reqs = second->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "");
    EXPECT_EQ(reqs[0].header("X-Keep"), "1");
  }

  // At most ten redirects in a row.
  auto ten = get(*c, self + "/hop/10");
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");
  auto eleven = get(*c, self + "/hop/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Get \"/hop/0\": stopped after 10 redirects");

  // Not following hands the redirect back.
  auto no_follow = client({.follow_redirects = false});
  auto r = get(*no_follow, self + "/hop/1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/hop/0");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Proxy settings in the environment are ignored unless the client asks for them.
TEST_F(HttpcTest, EnvironmentProxyOnlyWhenAsked) {
  auto proxy = startServer({.tls = false}, [](const hs::Request&) {
    return hs::Response::Text(403, "no tunnels here");
  });
  ScopedEnv env({{"https_proxy", proxy->URL()},
                 {"HTTPS_PROXY", proxy->URL()},
                 {"no_proxy", ""},
                 {"NO_PROXY", ""}});
  auto direct = client();
  auto r = get(*direct, server_->URL() + "/direct");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(proxy->Requests().empty());

  auto via = client({.use_env_proxy = true});
  EXPECT_FALSE(get(*via, server_->URL() + "/via"));
  auto reqs = proxy->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, fmt::format("127.0.0.1:{}", server_->port()));
}

// Many threads share one client; its pool keeps connections for reuse.
TEST_F(HttpcTest, ConcurrentRequestsShareThePool) {
  auto c = client();
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        auto r = get(*c, fmt::format("{}/t{}/{}", server_->URL(), i, j));
        if (r && r->body == fmt::format("hello /t{}/{}", i, j)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LT(server_->Connections(), uint64_t(kThreads * kEach));
}

}  // namespace
}  // namespace nimbrook::httpc
