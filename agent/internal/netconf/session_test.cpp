#include "internal/netconf/session.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/fakerouter/fake_router.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::netconf {
namespace {

using base::Context;
using fakerouter::FakeRouter;
using fakerouter::FakeRouterOptions;
using fakerouter::Fault;
using fakerouter::NetconfReply;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 10s;

std::string errorText(const base::Error& e) { return e.message(); }

class SessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeRouter> start(FakeRouterOptions o = {}) {
    if (!o.Password && o.KbdPrompts.empty() && o.AuthorizedKeys.empty()) o.Password = "s3cret";
    auto r = FakeRouter::Start(std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
  }
  std::string knownHosts(const FakeRouter& r) {
    return dir_.write("known_hosts", r.KnownHostsLine());
  }

  base::Result<std::unique_ptr<Session>> dial(FakeRouter& r, const std::string& password = "s3cret",
                                              DialOptions opts = {}) {
    if (!opts.Logger) opts.Logger = log_.logger();
    return DialPassword(Context::Background(), r.Host(), r.Port(), "admin", password,
                        dir_.file("known_hosts"), kDialTimeout, opts);
  }
  std::unique_ptr<Session> mustDial(FakeRouter& r) {
    knownHosts(r);
    auto s = dial(r);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  testutil::TempDir dir_;
  base::CapturedLog log_;
};

TEST_F(SessionTest, PasswordLoginAndChunkedHello) {
  FakeRouterOptions o;
  o.Netconf.Capabilities = {"urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1",
                            " urn:ietf:params:netconf:capability:candidate:1.0 ",
                            "http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper?module=Cisco-"
                            "IOS-XR-ipv4-bgp-oper&revision=2021-03-01",
                            "http://example.net/m?module=M-oper&revision=2020-01-01"};
  o.Netconf.Replies = {{"<get-config>", "<data><configuration/></data>"}};
  auto r = start(o);
  auto s = mustDial(*r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Chunked());
  EXPECT_EQ(s->SessionID, "4242");
  ASSERT_EQ(s->Caps.size(), 5u);
  EXPECT_EQ(s->Caps[2], "urn:ietf:params:netconf:capability:candidate:1.0");  // trimmed
  EXPECT_TRUE(s->HasCapability("candidate"));
  EXPECT_FALSE(s->HasCapability("writable-running"));
  EXPECT_EQ(s->ModuleRevision("Cisco-IOS-XR-ipv4-bgp-oper"), "2021-03-01");
  EXPECT_EQ(s->ModuleRevision("M"), "");  // only M-oper is listed
  EXPECT_EQ(s->ModuleRevision("Cisco-IOS-XR-ipv4-bgp"), "");

  auto reply = s->GetConfig();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply,
            "<rpc-reply message-id=\"9\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><data>"
            "<configuration/></data></rpc-reply>");

  auto msgs = r->recorder().Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Raw, kClientHello);  // the client hello, byte for byte on the wire
  EXPECT_EQ(msgs[1].Raw, FrameRequest(doc::GetConfig(""), true));
  EXPECT_TRUE(r->recorder().WaitForEvent("auth: password accepted", 1s));
  // The hello note is a Debug record: dropped, never raw text between JSON lines.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("server hello"), std::string::npos);
  EXPECT_TRUE(s->Close());
}

TEST_F(SessionTest, Base10HelloSwitchesToChunkedOnAChunkedReply) {
  FakeRouterOptions o;
  o.Netconf.Capabilities = {"urn:ietf:params:netconf:base:1.0"};
  NetconfReply chunked{"<lock>", "<ok/>"};
  chunked.Chunked = true;
  o.Netconf.Replies = {chunked};
  auto r = start(o);
  auto s = mustDial(*r);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Chunked());
  ASSERT_TRUE(s->Unlock());
  EXPECT_FALSE(s->Chunked());
  ASSERT_TRUE(s->Lock());     // answered in chunked framing
  EXPECT_TRUE(s->Chunked());  // every later request goes out chunked
  auto msgs = r->recorder().Messages();
  ASSERT_EQ(msgs.size(), 3u);
  // The fake cuts at the marker, so the line feed after one marker leads the next message.
  EXPECT_EQ(msgs[1].Raw, doc::Unlock() + "\n]]>]]>");
  EXPECT_EQ(msgs[2].Raw, "\n" + doc::Lock() + "\n]]>]]>");
}

TEST_F(SessionTest, KeyboardInteractiveAnswersEveryPrompt) {
  FakeRouterOptions o;
  o.KbdPrompts = {{"Password: ", "s3cret"}, {"Token: ", "s3cret"}};
  auto r = start(o);
  auto s = mustDial(*r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(r->recorder().WaitForEvent("keyboard-interactive 2 answers accepted", 1s));
}

TEST_F(SessionTest, AuthenticationFailures) {
  auto r = start();
  knownHosts(*r);
  auto s = dial(*r, "wrong");
  ASSERT_FALSE(s);
  EXPECT_EQ(errorText(s.error()),
            "ssh handshake: unable to authenticate user \"admin\", attempted methods [password]");
}

TEST_F(SessionTest, PublicKeyLogin) {
  for (auto type : {SSH_KEYTYPE_ED25519, SSH_KEYTYPE_ECDSA_P256, SSH_KEYTYPE_RSA}) {
    SCOPED_TRACE(ssh_key_type_to_char(type));
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(type, type == SSH_KEYTYPE_RSA ? 2048 : 0, &key), SSH_OK);
    char* priv = nullptr;
    char* pub = nullptr;
    ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &priv);
    ssh_pki_export_pubkey_base64(key, &pub);
    FakeRouterOptions o;
    o.AuthorizedKeys = {std::string(ssh_key_type_to_char(type)) + " " + pub + " test"};
    std::string pem = priv;
    ssh_string_free_char(priv);
    ssh_string_free_char(pub);
    ssh_key_free(key);
    auto r = start(o);
    knownHosts(*r);
    auto s = DialKey(Context::Background(), r->Host(), r->Port(), "admin", pem,
                     dir_.file("known_hosts"), kDialTimeout);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(r->recorder().WaitForEvent("auth: publickey accepted", 1s));
  }
}

TEST_F(SessionTest, UnparsableKeyFailsBeforeDialling) {
  auto r = start();
  knownHosts(*r);
  auto s = DialKey(Context::Background(), r->Host(), r->Port(), "admin", "-----BEGIN nonsense",
                   dir_.file("known_hosts"), kDialTimeout);
  ASSERT_FALSE(s);
  EXPECT_EQ(errorText(s.error()),
            "parse private key: not an unencrypted private key in PEM or OpenSSH form");
  EXPECT_EQ(r->Connections(), 0);
}

TEST_F(SessionTest, UnknownHostKeyIsRefused) {
  auto r = start();
  const std::string kh = dir_.write("known_hosts", "# nothing yet\n");
  auto s = dial(*r);
  ASSERT_FALSE(s);
  EXPECT_EQ(errorText(s.error()),
            fmt::format("ssh handshake: host key verification failed: 127.0.0.1 port {} with key "
                        "{} is not listed in known-hosts file {}",
                        r->Port(), r->Fingerprint(), kh));
  EXPECT_FALSE(r->recorder().WaitForEvent("auth:", 100ms));  // no credentials were sent
  EXPECT_EQ(dir_.read("known_hosts"), "# nothing yet\n");
}

TEST_F(SessionTest, ChangedHostKeyIsRefusedEvenWithTrustOnFirstUse) {
  auto r = start();
  auto impostor = start();
  // The file lists the first server's key under the impostor's address.
  const std::string kh = dir_.write("known_hosts", r->KnownHostsLine(impostor->Port()));
  DialOptions opts;
  opts.TrustOnFirstUse = true;
  auto s = dial(*impostor, "s3cret", opts);
  ASSERT_FALSE(s);
  EXPECT_EQ(errorText(s.error()),
            fmt::format("ssh handshake: host key verification failed: 127.0.0.1 port {} presented "
                        "key {}, which does not match known-hosts file {} (a changed host key is "
                        "never accepted)",
                        impostor->Port(), impostor->Fingerprint(), kh));
  EXPECT_EQ(dir_.read("known_hosts"), r->KnownHostsLine(impostor->Port()));
  EXPECT_FALSE(impostor->recorder().WaitForEvent("auth:", 100ms));
}

TEST_F(SessionTest, TrustOnFirstUseAppendsTheKey) {
  auto r = start();
  const std::string before =
      "[192.0.2.1]:830 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOnly+another+host";
  const std::string kh = dir_.write("known_hosts", before);  // no final line feed
  DialOptions opts;
  opts.TrustOnFirstUse = true;
  auto s = dial(*r, "s3cret", opts);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(dir_.read("known_hosts"), before + "\n" + r->KnownHostsLine());
  auto warns = log_.find("ssh host key trusted on first use");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["fingerprint"], r->Fingerprint());
  EXPECT_EQ(warns[0]["known_hosts"], kh);
  // The key is known now: a dial without trust on first use passes and adds nothing.
  auto again = dial(*r);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(dir_.read("known_hosts"), before + "\n" + r->KnownHostsLine());
}

TEST_F(SessionTest, RPCErrorsAndWarnings) {
  FakeRouterOptions o;
  o.Netconf.Replies = {
      {"<commit-configuration/>",
       "<rpc-error><error-severity>error</error-severity><error-message>commit failed"
       "</error-message></rpc-error>"},
      {"<discard-changes/>",
       "<rpc-error><error-severity>warning</error-severity><error-message>nothing to discard"
       "</error-message></rpc-error><ok/>"},
  };
  auto r = start(o);
  auto s = mustDial(*r);
  ASSERT_TRUE(s);
  auto failed = s->RPC(doc::Commit());
  ASSERT_FALSE(failed);
  const std::string reply =
      "<rpc-reply message-id=\"6\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><rpc-error>"
      "<error-severity>error</error-severity><error-message>commit failed</error-message>"
      "</rpc-error></rpc-reply>";
  EXPECT_EQ(errorText(failed.error()), "rpc-error in response: " + reply);
  ASSERT_NE(failed.error().payload<RPCErrorReply>(), nullptr);
  EXPECT_EQ(failed.error().payload<RPCErrorReply>()->reply, reply);
  EXPECT_FALSE(SentWithoutReply(failed.error()));  // the router answered
  auto warned = s->RPC(doc::DiscardChanges());     // warnings only: success, text returned
  ASSERT_TRUE(warned) << warned.error().message();
  EXPECT_EQ(*warned,
            "<rpc-reply message-id=\"8\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
            "<rpc-error><error-severity>warning</error-severity><error-message>nothing to "
            "discard</error-message></rpc-error><ok/></rpc-reply>");
  EXPECT_TRUE(s->DiscardChanges());
  EXPECT_TRUE(s->BrokenReason().empty());
}

TEST_F(SessionTest, JunosRequestResults) {
  FakeRouterOptions o;
  o.Netconf.Replies = {
      {"set system host-name ok",
       "<load-configuration-results><rpc-error><error-severity>warning"
       "</error-severity><error-message>w1</error-message></rpc-error>"
       "<rpc-error><error-severity>warning</error-severity><error-message>"
       "w2</error-message></rpc-error><load-error-count>0"
       "</load-error-count></load-configuration-results>"},
      {"set system host-name nocount",
       "<load-configuration-results><rpc-error><error-severity>"
       "warning</error-severity><error-message>w3</error-message>"
       "</rpc-error><ok/></load-configuration-results>"},
      {"set system host-name bad",
       "<load-configuration-results><load-error-count>2"
       "</load-error-count></load-configuration-results>"},
      {"format=\"set\"/>",
       "<configuration-set>\nset system host-name r1 &amp; more\n"
       "</configuration-set>",
       false, Fault::None, std::nullopt, 1},
      {"format=\"set\"/>", "<configuration-information/>"},
  };
  auto r = start(o);
  auto s = mustDial(*r);
  ASSERT_TRUE(s);

  auto ok = s->LoadSetConfig("set system host-name ok");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::string>{"w1", "w2"}));
  auto nocount = s->LoadSetConfig("set system host-name nocount");
  ASSERT_TRUE(nocount);
  EXPECT_EQ(*nocount, (std::vector<std::string>{"w3"}));
  auto bad = s->LoadSetConfig("set system host-name bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errorText(bad.error()).starts_with("load-configuration reported errors: <rpc-reply"));

  auto set = s->GetConfigurationSet();
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "set system host-name r1 &amp; more");  // entities are not decoded
  auto whole = s->GetConfigurationSet();
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole,
            "<rpc-reply message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
            "<configuration-information/></rpc-reply>");

  // Router-bound text arrives escaped, so it reaches the router unchanged.
  ASSERT_TRUE(s->GetReceivedPrefixes("10.0.0.1</peer><x>&"));
  EXPECT_EQ(
      r->recorder().Messages().back().Body,
      doc::GetRPC("<get-route-information><receive-protocol-name>bgp</receive-protocol-name>"
                  "<peer>10.0.0.1&lt;/peer&gt;&lt;x&gt;&amp;</peer></get-route-information>"));
}

TEST_F(SessionTest, TimeOutLatchesTheSessionAndTheLateReplyIsNeverRead) {
  FakeRouterOptions o;
  NetconfReply late{"<get-bgp-summary-information/>", "<late-answer/>"};
  late.fault = Fault::Late;
  o.Netconf.Replies = {late};
  auto r = start(o);
  auto s = mustDial(*r);
  ASSERT_TRUE(s);
  s->SetRPCTimeout(300ms);
  auto first = s->GetBGPSummary();
  ASSERT_FALSE(first);
  EXPECT_EQ(errorText(first.error()), "netconf rpc timed out after 300ms");
  EXPECT_TRUE(SentWithoutReply(first.error()));
  const std::string unusable =
      "netconf session unusable: no response within 300ms; a later reply would be read as the "
      "answer to a different request";
  EXPECT_EQ(s->BrokenReason(), unusable.substr(std::string("netconf session unusable: ").size()));

  r->recorder().ReleaseLate();
  ASSERT_TRUE(r->recorder().WaitForEvent("late reply sent", 5s));
  const size_t seen = r->recorder().Messages().size();
  auto second = s->GetSystemInformation();
  ASSERT_FALSE(second);
  EXPECT_EQ(errorText(second.error()), unusable);
  EXPECT_FALSE(SentWithoutReply(second.error()));    // never sent
  EXPECT_EQ(r->recorder().Messages().size(), seen);  // nothing was written

  EXPECT_TRUE(s->Close());  // still closable; close-session goes out
  EXPECT_TRUE(r->recorder().WaitForEvent("netconf: close-session", 5s));
}

TEST_F(SessionTest, CloseSendsTheCloseSessionRequest) {
  const struct {
    const char* name;
    std::vector<std::string> caps;
    std::string want_raw;
  } cases[] = {
      {"chunked",
       {"urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1"},
       "\n#95\n" + std::string(kCloseSession) + "\n##\n"},
      {"end-of-message",
       {"urn:ietf:params:netconf:base:1.0"},
       std::string(kCloseSession) + "]]>]]>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouterOptions o;
    o.Netconf.Capabilities = c.caps;
    auto r = start(o);
    auto s = mustDial(*r);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Close());
    ASSERT_TRUE(r->recorder().WaitForEvent("netconf: close-session", 5s));
    auto msgs = r->recorder().Messages();
    EXPECT_EQ(msgs.back().Raw, c.want_raw);
    EXPECT_EQ(msgs.back().Body.size(), 95u);
    // A closed session fails on the write.
    auto after = s->Lock();
    ASSERT_FALSE(after);
    EXPECT_TRUE(errorText(after.error()).starts_with("send rpc: ")) << errorText(after.error());
  }
}

TEST_F(SessionTest, BrokenRepliesAreReadErrors) {
  const struct {
    const char* name;
    std::vector<std::string> caps;
    Fault fault;
    std::string want_prefix;
  } cases[] = {
      {"partial chunked reply then EOF",
       {"urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1"},
       Fault::PartialThenEOF,
       "read response: read chunk data ("},
      // Partial text in end-of-message framing is an error too: a cut-off commit reply must
      // never read as success.
      {"partial end-of-message reply then EOF",
       {"urn:ietf:params:netconf:base:1.0"},
       Fault::PartialThenEOF,
       "read response: unexpected EOF"},
      {"garbage chunk header",
       {"urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1"},
       Fault::GarbageChunkHeader,
       "read response: read chunk header: chunk size \"99999999999\" out of range (limit "
       "268435456 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouterOptions o;
    o.Netconf.Capabilities = c.caps;
    NetconfReply broken{"<commit-configuration/>", "<ok/>"};
    broken.fault = c.fault;
    o.Netconf.Replies = {broken};
    auto r = start(o);
    auto s = mustDial(*r);
    ASSERT_TRUE(s);
    auto reply = s->RPC(doc::Commit());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(errorText(reply.error()).starts_with(c.want_prefix)) << errorText(reply.error());
    EXPECT_TRUE(SentWithoutReply(reply.error()));
    EXPECT_TRUE(s->BrokenReason().empty());  // a read failure does not latch
    // The rest of a broken reply must never be read as the answer to a later request: the
    // next request fails on the write and never reaches the router.
    const size_t seen = r->recorder().Messages().size();
    auto next = s->Lock();
    ASSERT_FALSE(next);
    EXPECT_EQ(errorText(next.error()), "send rpc: connection closed");
    EXPECT_FALSE(SentWithoutReply(next.error()));
    EXPECT_EQ(r->recorder().Messages().size(), seen);
  }
}

// The cancel watcher's path: Close (or the closer handle) from another thread while a request
// waits only shuts the socket down; the waiting request fails at once and the owner frees.
TEST_F(SessionTest, CloseFromAnotherThreadEndsAWaitingRequest) {
  for (bool use_handle : {false, true}) {
    SCOPED_TRACE(use_handle ? "closer handle" : "Session::Close");
    FakeRouterOptions o;
    NetconfReply stuck{"<get-bgp-neighbor-information/>", ""};
    stuck.fault = Fault::NoReply;
    o.Netconf.Replies = {stuck};
    auto r = start(o);
    auto s = mustDial(*r);
    ASSERT_TRUE(s);
    s->SetRPCTimeout(600s);  // only the close can end this request in time
    auto closer = s->GetCloser();
    std::thread watcher([&] {
      r->recorder().WaitForEvent("reply withheld", 30s);
      if (use_handle) {
        EXPECT_TRUE(closer->Close());
      } else {
        EXPECT_TRUE(s->Close());
      }
    });
    auto reply = s->GetBGPNeighbors();
    watcher.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(errorText(reply.error()).starts_with("read response: "))
        << errorText(reply.error());
    EXPECT_TRUE(SentWithoutReply(reply.error()));
    EXPECT_TRUE(s->BrokenReason().empty());
    EXPECT_TRUE(s->Close());  // the owner still closes; close-session is lost, which is fine
    s.reset();
    EXPECT_TRUE(closer->Close());  // after the owner let go, closing again is harmless
  }
}

TEST_F(SessionTest, DialTimeOutBoundsTheHello) {
  FakeRouterOptions o;
  o.Netconf.NoHello = true;
  auto r = start(o);
  knownHosts(*r);
  // Room for the handshake and the 500 ms pause on a loaded machine; the hello never comes.
  auto s = DialPassword(Context::Background(), r->Host(), r->Port(), "admin", "s3cret",
                        dir_.file("known_hosts"), 3s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errorText(s.error()).starts_with("netconf hello: read server hello: "))
      << errorText(s.error());
}

// A TCP listener that never speaks SSH: the handshake can only end by the dial's bounds.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  ~SilentServer() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  // Accepts a client and waits for its first bytes (its SSH banner): from then on the client
  // is inside the SSH handshake.
  void awaitHandshake() {
    peer_ = accept(fd_, nullptr, nullptr);
    char b[64];
    (void)!read(peer_, b, sizeof b);
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

TEST_F(SessionTest, DialIsBoundedByItsTimeOutAndByTheContext) {
  const std::string kh = dir_.write("known_hosts", "");
  SilentServer silent;
  auto timed =
      DialPassword(Context::Background(), "127.0.0.1", silent.port(), "admin", "pw", kh, 1s);
  ASSERT_FALSE(timed);
  EXPECT_EQ(errorText(timed.error()), "ssh handshake: context deadline exceeded");

  SilentServer other;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    other.awaitHandshake();
    c();
  });
  auto cancelled = DialPassword(ctx, "127.0.0.1", other.port(), "admin", "pw", kh, 600s);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(errorText(cancelled.error()), "ssh handshake: context canceled");
}

TEST_F(SessionTest, TCPConnectFailureNamesTheAddress) {
  // An IPv6 literal is dialled in brackets; nothing listens on port 1.
  auto d = DialPassword(Context::Background(), "::1", 1, "admin", "pw", dir_.write("kh", ""), 5s);
  ASSERT_FALSE(d);
  EXPECT_TRUE(errorText(d.error()).starts_with("tcp connect [::1]:1: ")) << errorText(d.error());
}

}  // namespace
}  // namespace nimbrook::netconf
