// The API client against an in-test HTTPS VyOS API: exact form bodies, the status and envelope
// rules of each endpoint, data as text, router certificate trust, no proxy, no redirects.
#include "internal/drivers/vyos/httpclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "testing/httpsserver/https_server.h"
#include "testing/pki/test_ca.h"

namespace nimbrook::vyos {
namespace {

using base::Context;
using httpsserver::Response;

// Each test gets a new test CA and an HTTPS server signed by it. answer_, when set, decides every
// reply; otherwise the server answers a success envelope with data "ok".
class APIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testpki::TestCA::New();
    ASSERT_TRUE(ca);
    ca_ = std::move(*ca);
    auto s = httpsserver::Server::Start({.ca = ca_.get()}, [this](const httpsserver::Request& r) {
      return answer_ ? answer_(r) : Response::JSON(200, R"({"success":true,"data":"ok"})");
    });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // Trust comes from the test CA unless another file is given. The key holds a space, &, = and +
  // and a two-byte UTF-8 character, all of which formEscape must escape.
  std::unique_ptr<httpClient> client(const std::string& host = "127.0.0.1",
                                     std::string caFile = "") {
    auto trust = httpc::RouterTrust::Load(caFile.empty() ? ca_->ca_file() : caFile);
    // ASSERT_* cannot be used in a function that returns a value, so failures here are reported
    // with EXPECT_*.
    EXPECT_TRUE(trust) << trust.error().message();
    auto c = httpClient::newHTTPClient(host, server_->port(), "k3y &=+ é", *trust);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  std::unique_ptr<testpki::TestCA> ca_;
  std::unique_ptr<httpsserver::Server> server_;
  std::function<Response(const httpsserver::Request&)> answer_;
};

TEST_F(APIClientTest, FormBodiesAreExact) {
  auto c = client();
  const Context ctx = Context::Background();
  ASSERT_TRUE(c->configure(
      ctx,
      {{"set", {"interfaces", "ethernet", "eth0", "description", "to core"}}, {"delete", {}}}));
  ASSERT_TRUE(c->retrieve(ctx, "showConfig", {}));
  ASSERT_TRUE(c->configFile(ctx, "save"));
  ASSERT_TRUE(c->showCommand(ctx, "bgp summary"));
  ASSERT_TRUE(c->ping(ctx));
  ASSERT_TRUE(c->configFile(ctx, "load", "/config/a b.conf"));
  ASSERT_TRUE(c->reset(ctx, {"ip", "bgp", "192.0.2.1", "soft"}));
  // The seven calls map one to one onto the recorded requests, in order. ping appears as a
  // /retrieve of system host-name, and retrieve with an empty path still sends "path":[].
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  // Traced through formEscape: a space gives +, & gives %26, = gives %3D, + gives %2B, and é
  // (bytes C3 A9) gives %C3%A9.
  const std::string key = "&key=k3y+%26%3D%2B+%C3%A9";
  struct Want {
    std::string path, body;
  } want[] = {
      {"/configure",
       "data=%5B%7B%22op%22%3A%22set%22%2C%22path%22%3A%5B%22interfaces%22%2C%22ethernet%22%2C%"
       "22eth0%22%2C%22description%22%2C%22to+core%22%5D%7D%2C%7B%22op%22%3A%22delete%22%7D%5D" +
           key},
      {"/retrieve", "data=%7B%22op%22%3A%22showConfig%22%2C%22path%22%3A%5B%5D%7D" + key},
      {"/config-file", "data=%7B%22op%22%3A%22save%22%7D" + key},
      {"/show",
       "data=%7B%22op%22%3A%22show%22%2C%22path%22%3A%5B%22bgp%22%2C%22summary%22%5D%7D" + key},
      {"/retrieve",
       "data=%7B%22op%22%3A%22showConfig%22%2C%22path%22%3A%5B%22system%22%2C%22host-name%22%5D%"
       "7D" +
           key},
      {"/config-file",
       "data=%7B%22op%22%3A%22load%22%2C%22file%22%3A%22%2Fconfig%2Fa+b.conf%22%7D" + key},
      {"/reset",
       "data=%7B%22op%22%3A%22reset%22%2C%22path%22%3A%5B%22ip%22%2C%22bgp%22%2C%22192.0.2.1%22%"
       "2C%22soft%22%5D%7D" +
           key},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, want[i].path);
    EXPECT_EQ(reqs[i].body, want[i].body);
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/x-www-form-urlencoded");
  }
  // Only A-Z a-z 0-9 - _ . ~ survive. '/', '!', '*', quote and parentheses are all
  // percent-escaped, and the space becomes '+'.
  EXPECT_EQ(formEscape("AZaz09-_.~ /!*'()"), "AZaz09-_.~+%2F%21%2A%27%28%29");
}

TEST_F(APIClientTest, StatusAndEnvelopeTable) {
  auto c = client();
  const Context ctx = Context::Background();
  // The operational commands (show, reset) are judged as strictly as the rest: only a 200
  // envelope that says success is output. ENDPOINT and OP stand for each one's own words.
  struct Case {
    const char* name;
    int status;
    // The op column holds ENDPOINT and OP placeholders, because show and reset share one expected
    // text.
    std::string body;
    std::string configure, retrieve, configFile, op;  // "" = success; op: result or "ERR ..."
  } cases[] = {
      {"ok string", 200, R"({"success":true,"data":"text"})", "", "", "", "text"},
      {"not json", 200, "<html>oops</html>",
       "parse response: reply is not a JSON envelope (body: <html>oops</html>)",
       "parse response: reply is not a JSON envelope (body: <html>oops</html>)",
       "parse response: reply is not a JSON envelope (body: <html>oops</html>)",
       "ERR parse response: reply is not a JSON envelope (body: <html>oops</html>)"},
      {"400 envelope", 400, R"({"success":false,"error":"bad path"})",
       R"(HTTP 400 from /configure: {"success":false,"error":"bad path"})",
       R"(HTTP 400 from /retrieve: {"success":false,"error":"bad path"})",
       R"(HTTP 400 from /config-file: {"success":false,"error":"bad path"})",
       R"(ERR HTTP 400 from ENDPOINT: {"success":false,"error":"bad path"})"},
      {"200 failure", 200, R"({"success":false,"error":"nope"})", "configure failed: nope",
       "retrieve failed: nope", "config-file save failed: nope", "ERR OP command failed: nope"},
      {"empty error", 200, R"({"success":false})", "configure failed: ", "retrieve failed: ",
       "config-file save failed: ", "ERR OP command failed: "},
      {"500 plain", 500, "boom", "HTTP 500 from /configure: boom", "HTTP 500 from /retrieve: boom",
       "HTTP 500 from /config-file: boom", "ERR HTTP 500 from ENDPOINT: boom"},
      {"proxy page, API down", 502, "<html>502 Bad Gateway</html>",
       "HTTP 502 from /configure: <html>502 Bad Gateway</html>",
       "HTTP 502 from /retrieve: <html>502 Bad Gateway</html>",
       "HTTP 502 from /config-file: <html>502 Bad Gateway</html>",
       "ERR HTTP 502 from ENDPOINT: <html>502 Bad Gateway</html>"},
      {"wrong type", 200, R"({"success":"yes"})",
       R"(parse response: reply is not a JSON envelope (body: {"success":"yes"}))",
       R"(parse response: reply is not a JSON envelope (body: {"success":"yes"}))",
       R"(parse response: reply is not a JSON envelope (body: {"success":"yes"}))",
       R"(ERR parse response: reply is not a JSON envelope (body: {"success":"yes"}))"},
  };
  // Replaces the first occurrence of each placeholder, which is enough since each expected text
  // holds at most one of each.
  auto fill = [](std::string s, const std::string& endpoint, const std::string& op) {
    auto put = [&](std::string_view word, const std::string& by) {
      if (size_t p = s.find(word); p != std::string::npos) s.replace(p, word.size(), by);
    };
    put("ENDPOINT", endpoint);
    put("OP", op);
    return s;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The lambda holds tc by reference; it is only called during this iteration's requests.
    answer_ = [&](const httpsserver::Request&) { return Response::JSON(tc.status, tc.body); };
    auto msg = [](const base::Status& s) { return s ? std::string() : s.error().message(); };
    auto out = [](const base::Result<std::string>& r) {
      return r ? *r : "ERR " + r.error().message();
    };
    // The "empty error" row shows a missing error key: Error stays "", so the messages end in ":
    // ".
    EXPECT_EQ(msg(c->configure(ctx, {{"set", {"a"}}})), tc.configure);
    auto r = c->retrieve(ctx, "showConfig", {});
    EXPECT_EQ(r ? std::string() : r.error().message(), tc.retrieve);
    EXPECT_EQ(msg(c->configFile(ctx, "save")), tc.configFile);
    EXPECT_EQ(out(c->showCommand(ctx, "bgp summary")), fill(tc.op, "/show", "show"));
    EXPECT_EQ(out(c->reset(ctx, {"ip", "bgp", "192.0.2.1"})), fill(tc.op, "/reset", "reset"));
  }
}

// Only a configure failure certain to have committed nothing says so: the key refused, or a
// path the router rejected with no word of a commit. Any other answer of the API itself says the
// request's work is over; one without its envelope (a proxy's page) does not.
TEST_F(APIClientTest, ConfigureRefusedBeforeCommit) {
  auto c = client();
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
    // ended says whether either payload is expected. Only replies with no envelope, like a proxy's
    // page or a bare 400 HTML body, set it false.
    bool ended = true;  // nothingCommitted or requestEnded
  } cases[] = {
      {"set of an unknown path", 400,
       R"({"success":false,"error":"Configuration path: [foo bar] is not valid\nSet failed\n",)"
       R"("data":null})",
       true},
      {"delete refused", 400, R"({"success":false,"error":"Nothing to delete\nDelete failed"})",
       true},
      {"unknown operation", 400, R"({"success":false,"error":"'frob' is not a valid operation"})",
       true},
      {"missing field", 400, R"({"success":false,"error":"Missing required field \"path\""})",
       true},
      {"the same, answered 200", 200,
       R"({"success":false,"error":"Configuration path: [x] is not valid\nSet failed"})", true},
      {"key refused", 403, R"({"success":false,"error":"Valid API key is required"})", true},
      {"key refused, no envelope", 401, "Unauthorized", true},
      {"commit failed", 400,
       R"({"success":false,"error":"[ protocols bgp ]\nbgp failed\n\nCommit failed"})", false},
      {"commit names an invalid value", 400,
       R"({"success":false,"error":"Value is not valid\nSet failed at commit"})", false},
      {"an invalid value, not said to be refused at set", 400,
       R"({"success":false,"error":"Value is not valid"})", false},
      {"error of another kind", 400, R"({"success":false,"error":"bad path"})", false},
      {"internal error", 500,
       R"({"success":false,"error":"An internal error occured. Check the logs for details."})",
       false},
      {"not an envelope", 400, "<html>Bad Request</html>", false, false},
      {"a proxy gave up waiting", 504, "<html>504 Gateway Time-out</html>", false, false},
      {"commit failed, answered 200", 200, R"({"success":false,"error":"Commit failed"})", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The pure function and the payload configure sets must agree for every case.
    EXPECT_EQ(refusedBeforeCommit(tc.status, tc.body), tc.want);
    answer_ = [&](const httpsserver::Request&) { return Response::JSON(tc.status, tc.body); };
    auto s = c->configure(ctx, {{"set", {"a"}}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().payload<nothingCommitted>() != nullptr, tc.want);
    EXPECT_EQ(s.error().payload<nothingCommitted>() != nullptr ||
                  s.error().payload<requestEnded>() != nullptr,
              tc.ended);
    // Each of these replies came back with a status line, so all count as answered, refusals and
    // proxy pages alike.
    EXPECT_TRUE(answered(s.error()));
  }
  // A reply lost after the request went out may follow a commit; a request that never
  // reached the router (the connection refused) committed nothing.
  server_->AddFault({.path = "/configure", .drop = true});
  auto lost = client()->configure(ctx, {{"set", {"a"}}});  // libcurl sends again on a reused one
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().payload<nothingCommitted>(), nullptr);
  EXPECT_EQ(lost.error().payload<requestEnded>(), nullptr);
  EXPECT_FALSE(answered(lost.error()));
  // With the server gone, c's next connect is refused: IsNotSent holds, so nothingCommitted is
  // set, while answered is false since nothing replied.
  server_.reset();
  auto refused = c->configure(ctx, {{"set", {"a"}}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().payload<nothingCommitted>(), nullptr) << refused.error().message();
  EXPECT_FALSE(answered(refused.error()));
}

// A request that failed before its first byte went out never reached the router: the name, the
// connection, the TLS handshake or the certificate check, a bad URL. Once it went out, a cut
// connection, an empty reply, a reply cut short or a time-out leave it unknown whether the
// router ran it. Of them all only the reply cut short after its status line is an answer.
TEST_F(APIClientTest, NotSentOnlyBeforeTheFirstByte) {
  auto other = testpki::TestCA::New();
  ASSERT_TRUE(other);
  auto plain = httpsserver::Server::Start(
      {.tls = false}, [](const httpsserver::Request&) { return Response::JSON(200, "{}"); });
  ASSERT_TRUE(plain) << plain.error().message();
  // A port that had a listener and no longer does, so a connect to it is refused.
  auto closed = httpsserver::Server::Start(
      {.ca = ca_.get()}, [](const httpsserver::Request&) { return Response::JSON(200, "{}"); });
  ASSERT_TRUE(closed);
  const uint16_t closedPort = (*closed)->port();
  closed->reset();
  auto at = [&](const std::string& host, uint16_t port, const std::string& caFile) {
    auto trust = httpc::RouterTrust::Load(caFile);
    EXPECT_TRUE(trust) << trust.error().message();
    auto c = httpClient::newHTTPClient(host, port, "k", *trust);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<httpClient>()> client;
    std::optional<httpsserver::Fault> fault;
    base::Duration timeout;
    // notSent is true only for failures before the request's first byte. answered is true only for
    // the body cut after the status line.
    bool notSent;
    bool answered = false;
  } cases[] = {
      {"the connection refused", [&] { return at("127.0.0.1", closedPort, ca_->ca_file()); },
       std::nullopt, std::chrono::seconds(30), true},
      {"the TLS handshake fails", [&] { return at("127.0.0.1", (*plain)->port(), ca_->ca_file()); },
       std::nullopt, std::chrono::seconds(30), true},
      {"the certificate is not trusted",
       [&] { return at("127.0.0.1", server_->port(), (*other)->ca_file()); }, std::nullopt,
       std::chrono::seconds(30), true},
      {"the URL does not parse", [&] { return at("bad host", server_->port(), ca_->ca_file()); },
       std::nullopt, std::chrono::seconds(30), true},
      {"the connection is dropped once the request is read", [&] { return client(); },
       httpsserver::Fault{.drop = true}, std::chrono::seconds(30), false},
      {"the reply is cut short", [&] { return client(); }, httpsserver::Fault{.cut_body = 3},
       std::chrono::seconds(30), false, true},
      {"no answer before the time-out", [&] { return client(); }, httpsserver::Fault{.hang = true},
       std::chrono::milliseconds(500), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.fault) server_->AddFault(*tc.fault);
    answer_ = [](const httpsserver::Request&) {
      return Response::JSON(200, R"({"success":true,"data":null})");
    };
    auto c = tc.client();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), tc.timeout);
    auto s = c->configFile(ctx, "load", "/config/x.conf");
    cancel();
    ASSERT_FALSE(s);
    EXPECT_EQ(httpc::IsNotSent(s.error()), tc.notSent) << s.error().message();
    EXPECT_EQ(answered(s.error()), tc.answered) << s.error().message();
    // No case returns an envelope, so configFile never adds requestEnded.
    EXPECT_EQ(s.error().payload<requestEnded>(), nullptr) << "no answer of the API came back";
  }
}

// The wait for earlier configure requests is an empty configure request; only an answer from
// inside the API's configure handler says the lock was taken.
TEST_F(APIClientTest, AwaitConfigureIdle) {
  auto c = client();
  const Context ctx = Context::Background();
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, R"({"success":true,"data":null,"error":null})", true},
      {400, R"({"success":false,"error":"No configuration changes to commit"})", true},
      {500, R"({"success":false,"error":"An internal error occured."})", true},
      {403, R"({"success":false,"error":"Valid API key is required"})", false},
      {504, "<html>504 Gateway Time-out</html>", false},
      {200, "not json", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.status, tc.body));
    // Requests are cleared so that each case sees exactly its own single request.
    server_->ClearRequests();
    answer_ = [&](const httpsserver::Request&) { return Response::JSON(tc.status, tc.body); };
    auto s = c->awaitConfigureIdle(ctx);
    EXPECT_EQ(s.has_value(), tc.ok) << (s ? "" : s.error().message());
    const auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/configure");
    EXPECT_TRUE(reqs[0].body.starts_with("data=%5B%5D&key=")) << reqs[0].body;
  }
}

TEST_F(APIClientTest, DataAsText) {
  auto c = client();
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"success":true,"data":"a \"q\" <b>"})", "a \"q\" <b>"},
      {R"({"success":true,"data":{"z":1,"a":{"y":[true,"<&>"],"b":null}}})",
       "{\n  \"a\": {\n    \"b\": null,\n    \"y\": [\n      true,\n      "
       "\"\\u003c\\u0026\\u003e\"\n"
       "    ]\n  },\n  \"z\": 1\n}"},
      {R"({"success":true})", "null"},
      {R"({"success":true,"data":null})", "null"},
      {R"({"success":true,"data":["\u2028x\u2029"]})", "[\n  \"\\u2028x\\u2029\"\n]"},
      {R"({"success":true,"data":42})", "42"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    answer_ = [&](const httpsserver::Request&) { return Response::JSON(200, tc.body); };
    auto r = c->retrieve(Context::Background(), "showConfig", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.want);
    // showCommand goes through opCommand, which must render data exactly as retrieve does.
    auto s = c->showCommand(Context::Background(), "x");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, tc.want);
  }
}

TEST_F(APIClientTest, RouterCertificatesAreVerified) {
  const Context ctx = Context::Background();
  // A CA of someone else: refused.
  auto other = testpki::TestCA::New();
  ASSERT_TRUE(other);
  {
    auto c = client("127.0.0.1", (*other)->ca_file());
    auto s = c->ping(ctx);
    ASSERT_FALSE(s);
    // post wraps the failure with the request's URL, and the trust layer's text says why the
    // certificate was refused.
    EXPECT_NE(s.error().message().find("http request to https://127.0.0.1:"), std::string::npos)
        << s.error().message();
    EXPECT_NE(s.error().message().find("not trusted"), std::string::npos) << s.error().message();
  }
  // The right CA but a certificate for another name.
  auto wrong = ca_->Issue("wrong", {.common_name = "router.test", .dns_names = {"router.test"}});
  ASSERT_TRUE(wrong);
  auto s2 = httpsserver::Server::Start(
      {.cert_file = wrong->cert_file, .key_file = wrong->key_file, .ca = ca_.get()},
      [](const httpsserver::Request&) { return Response::JSON(200, R"({"success":true})"); });
  ASSERT_TRUE(s2);
  {
    auto trust = httpc::RouterTrust::Load(ca_->ca_file());
    auto c = httpClient::newHTTPClient("127.0.0.1", (*s2)->port(), "k", *trust);
    auto s = (*c)->ping(ctx);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("not valid for 127.0.0.1"), std::string::npos)
        << s.error().message();
    // The same leaf listed in router_ca_file is a pin: accepted without the name check.
    auto pinned = httpc::RouterTrust::Load(wrong->cert_file);
    ASSERT_TRUE(pinned);
    auto p = httpClient::newHTTPClient("127.0.0.1", (*s2)->port(), "k", *pinned);
    EXPECT_TRUE((*p)->ping(ctx));
  }
  // The test CA given as router_ca_file: trusted as a CA.
  EXPECT_TRUE(client()->ping(ctx));
}

TEST_F(APIClientTest, NoProxyNoRedirect) {
  // If the client used these proxies, the request would never reach the test server, and the
  // request count below would not be 1.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto c = client();
  answer_ = [](const httpsserver::Request& r) {
    if (r.path == "/elsewhere") return Response::JSON(200, R"({"success":true})");
    Response resp = Response::Text(302, "");
    resp.headers.push_back({"Location", "/elsewhere"});
    return resp;
  };
  auto s = c->configure(Context::Background(), {{"set", {"a"}}});
  // The variables are cleared before any ASSERT can return early, so they cannot leak into later
  // tests.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("all_proxy");
  ASSERT_FALSE(s);
  // The 302 is judged like any other non-200 status; its empty body leaves the message ending in
  // ": ". Following the redirect would have recorded a second request to /elsewhere.
  EXPECT_EQ(s.error().message(), "HTTP 302 from /configure: ");
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/configure");
}

TEST(APIBaseURL, IPv6InBrackets) {
  EXPECT_EQ(apiBaseURL("2001:db8::1", 443), "https://[2001:db8::1]:443");
  EXPECT_EQ(apiBaseURL("r1.example", 443), "https://r1.example:443");
}

TEST(ParseSetCommands, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<apiRequest> want;
  } cases[] = {
      {"description with quotes",
       "set interfaces ethernet eth0 description 'to core'",
       {{"set", {"interfaces", "ethernet", "eth0", "description", "to core"}}}},
      {"comments blanks and other verbs",
       "# c\n\n  set\ncommit\nsave\nedit protocols\nset\tprotocols bgp\nSET x\n set a b \n",
       {{"set", {"a", "b"}}}},
      {"delete with two spaces", "delete  protocols bgp", {{"delete", {"protocols", "bgp"}}}},
      {"empty quoted value only", "set ''", {}},
      {"order kept",
       "delete a\nset b\r\nset c",
       {{"delete", {"a"}}, {"set", {"b"}}, {"set", {"c"}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(parseSetCommands(tc.text), tc.want);
  }
}

TEST(ParsePathFromSetCommand, Table) {
  using W = std::vector<std::string>;
  struct Case {
    std::string in;
    W want;
  } cases[] = {
      {"x'y z'w", {"xy zw"}},
      {"a\tb c", {"a\tb", "c"}},
      {"a   b", {"a", "b"}},
      {"a '' b", {"a", "b"}},
      {"a 'open quote runs", {"a", "open quote runs"}},
      {"\"dq\" back\\slash", {"\"dq\"", "back\\slash"}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(parsePathFromSetCommand(tc.in), tc.want);
  }
}

TEST(ShellWords, ReadAsTheConfigurationShellReadsThem) {
  using W = std::vector<std::string>;
  struct Case {
    std::string in;
    W want;
  } cases[] = {
      {R"(description "uplink")", {"description", "uplink"}},
      {R"(description 'it'\''s ours')", {"description", "it's ours"}},
      {"description ''", {"description", ""}},
      {R"(description "")", {"description", ""}},
      {"host-name r7 # production", {"host-name", "r7"}},
      {"host-name r7#a #b", {"host-name", "r7#a"}},
      {R"(a '#lit' \#lit "#lit")", {"a", "#lit", "#lit", "#lit"}},
      {R"(d "a\"b\\c\$d\`e\nf")", {"d", R"(a"b\c$d`e\nf)"}},
      {R"(d 'a\b$c`d"e')", {"d", R"(a\b$c`d"e)"}},
      {R"(d a\ b\'c\"d\$e\\)", {"d", R"(a b'c"d$e\)"}},
      {"d x'y z'w\"v u\"", {"d", "xy zwv u"}},
      {"d *? [a] ; | & ~ {x}", {"d", "*?", "[a]", ";", "|", "&", "~", "{x}"}},
      {"a\tb  c", {"a", "b", "c"}},
      {"d caf\xc3\xa9", {"d", "caf\xc3\xa9"}},
      {"# all comment", {}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = shellWords(tc.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ShellWords, RefusesWhatTheShellWouldNotTakeLiterally) {
  struct Case {
    std::string in;
    std::string why;
  } cases[] = {
      {"description 'open", "unclosed single quote"},
      {R"(description "open)", "unclosed double quote"},
      {R"(description "ends\")", "unclosed double quote"},
      {R"(description end\)", "trailing backslash"},
      {"password $secret", "$ outside single quotes would be expanded by the shell"},
      {"description a$b", "$ outside single quotes would be expanded by the shell"},
      {"description `id`", "a backtick outside single quotes would be expanded by the shell"},
      {R"(description "a $HOME")", "$ inside double quotes would be expanded by the shell"},
      {R"(description "`id`")", "a backtick inside double quotes would be expanded by the shell"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = shellWords(tc.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.why);
  }
}

TEST(ReadSetLines, OperationsDroppedLinesAndTheRefusedLine) {
  auto got = readSetLines(
      "# header\n"
      "set interfaces ethernet eth0 description \"uplink\"\n"
      "  set system host-name r7 # production\n"
      "set interfaces ethernet eth1 description ''\n"
      "set\tprotocols bgp\r\n"
      "delete  policy route-map 'RM OLD'\n"
      "commit\n"
      "set # nothing\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ops, (std::vector<apiRequest>{
                          {"set", {"interfaces", "ethernet", "eth0", "description", "uplink"}},
                          {"set", {"system", "host-name", "r7"}},
                          {"set", {"interfaces", "ethernet", "eth1", "description", ""}},
                          {"set", {"protocols", "bgp"}},
                          {"delete", {"policy", "route-map", "RM OLD"}},
                      }));
  EXPECT_EQ(got->dropped, 2);

  auto bad = readSetLines("set system host-name r7\n\nset system login banner 'it's'\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "configuration line 3 cannot be sent as written (unclosed single quote): "
            "\"set system login banner 'it's'\"");
}

TEST(ParseEnvelope, DepthBoundAndTypes) {
  // 5000 levels exceed kMaxDepth, so the depth check refuses the body before any parse.
  EXPECT_FALSE(parseEnvelope(std::string(5000, '[') + std::string(5000, ']')));
  // Valid JSON, but not an object, so it is no envelope.
  EXPECT_FALSE(parseEnvelope("[1]"));
  EXPECT_TRUE(parseEnvelope("null"));
  // Unknown keys such as "extra" are ignored; data keeps its parsed value.
  auto e = parseEnvelope(R"({"success":true,"data":{"a":1},"extra":2})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Success);
  EXPECT_EQ(dataAsText(e->Data), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace nimbrook::vyos
