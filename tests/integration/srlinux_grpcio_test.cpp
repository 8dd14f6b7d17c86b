// The SR Linux driver's gNMI client against a gNMI server on Debian's python3-grpcio, over TLS
// with a test CA: what reaches a gRPC stack we did not write.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/drivers/srlinux/srlinux.h"
#include "testing/pki/test_ca.h"
#include "testing/testutil/files.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::srlinux {
namespace {

using base::Context;
using JSON = nlohmann::json;

std::string b64decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + int(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class Peer {
 public:
  Peer(const testpki::IssuedCert& cert, const JSON& script) {
    scriptFile_ = dir_.path() + "/script.json";
    record_ = dir_.path() + "/record.jsonl";
    std::ofstream(scriptFile_) << script.dump();
    proc_ = std::make_unique<testutil::Subprocess>(
        std::vector<std::string>{NB_GNMI_PEER, cert.cert_file, cert.key_file, scriptFile_, record_},
        "/usr/bin/python3");
    if (proc_->readUntil("\n", std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
      auto& out = proc_->out();
      if (out.starts_with("PORT ")) port_ = std::atoi(out.c_str() + 5);
    }
  }
  int port() const { return port_; }
  std::string err() const { return proc_->err(); }
  std::vector<JSON> calls() const {
    std::vector<JSON> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(JSON::parse(line));
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string scriptFile_, record_;
  std::unique_ptr<testutil::Subprocess> proc_;
  int port_ = 0;
};

struct Rig {
  std::unique_ptr<testpki::TestCA> ca = std::move(*testpki::TestCA::New());
  testpki::IssuedCert cert = *ca->IssueServer();
};

std::unique_ptr<Driver> connect(int port, const std::string& caFile) {
  auto d = std::make_unique<Driver>();
  EXPECT_TRUE(d->Connect(Context::Background(), {.Host = "127.0.0.1", .Port = port},
                         {.Username = "netops", .Password = "pa:ss word", .RouterCAFile = caFile}));
  return d;
}

TEST(SRLGrpcio, DeployReadBackAndHealth) {
  Rig rig;
  const std::string entry =
      "/network-instance[name=default]/protocols/bgp/neighbor[peer-address=192.0.2.1]";
  Peer peer(
      rig.cert,
      {{"gets",
        {{"/system/information", {{"json", R"({"srl_nokia-system-info:version":"v24.10.1"})"}}},
         {"/system/name", {{"json", R"({"host-name":"leaf1"})"}}},
         {entry, {{"json", "{}"}}},
         {"/network-instance[name=default]/protocols/bgp",
          {{"json", R"({"srl_nokia-bgp:neighbor":[{"peer-address":"192.0.2.1"}]})"}}}}}});
  ASSERT_NE(peer.port(), 0) << peer.err();
  auto d = connect(peer.port(), rig.ca->ca_file());
  std::string text =
      "{\"updates\": {\n  \"/system/name\" : {\"host-name\":  \"leaf1\",\"n\":1.50},\n  \"" +
      entry +
      "\": {\"peer-address\": \"192.0.2.1\"}},\n \"deletes\": [\"/interface[name=ethernet-1/3]\"]}";
  client::Artifact art{.Platform = "srlinux", .ConfigText = text};
  auto applied = d->ApplyConfig(Context::Background(), art, {});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Status, "success");
  auto checked = d->ValidatePostDeploy(Context::Background(), art);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->Success) << (checked->Errors.empty() ? "" : checked->Errors[0]);
  EXPECT_EQ(checked->Logs,
            (std::vector<std::string>{"post-deploy verified 2 config path(s) present",
                                      "post-deploy verified 1 removed path(s) gone"}));
  auto h = d->HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Healthy);
  EXPECT_EQ(h->RouterFacts["version"], "v24.10.1");

  auto calls = peer.calls();
  // Set, 2 read-backs, the entry's parent, the removed interface's, health
  ASSERT_EQ(calls.size(), 6u);
  for (const auto& c : calls) {
    EXPECT_EQ(c["username"], JSON::array({"netops"}));
    EXPECT_EQ(c["password"], JSON::array({"pa:ss word"}));
    EXPECT_FALSE(c["has_prefix"].get<bool>());
  }
  const auto& set = calls[0];
  EXPECT_EQ(set["method"], "Set");
  EXPECT_GT(set["remaining"].get<double>(), 55);
  EXPECT_LE(set["remaining"].get<double>(), 60.5);
  ASSERT_EQ(set["updates"].size(), 2u);
  std::map<std::string, std::string> bytes;
  for (const auto& u : set["updates"]) {
    EXPECT_EQ(u["kind"], "json_ietf_val");
    bytes[u["path"]] = b64decode(u["bytes"]);
  }
  EXPECT_EQ(bytes["/system/name"], "{\"host-name\":  \"leaf1\",\"n\":1.50}");
  EXPECT_EQ(bytes[entry], "{\"peer-address\": \"192.0.2.1\"}");
  EXPECT_EQ(
      set["updates"][0]["elems"],
      JSON::parse(
          R"([{"name":"network-instance","keys":{"name":"default"}},{"name":"protocols","keys":{}},)"
          R"({"name":"bgp","keys":{}},{"name":"neighbor","keys":{"peer-address":"192.0.2.1"}}])"));
  EXPECT_EQ(set["deletes"], JSON::array({"/interface[name=ethernet-1/3]"}));
  EXPECT_EQ(set["replace"], 0);
  for (size_t i = 1; i < calls.size(); ++i) {
    const auto& g = calls[i];
    EXPECT_EQ(g["method"], "Get");
    EXPECT_EQ(g["encoding"], 4);  // JSON_IETF
    EXPECT_EQ(g["paths"].size(), 1u);
    EXPECT_GT(g["remaining"].get<double>(), 25);
    EXPECT_LE(g["remaining"].get<double>(), 30.5);
    EXPECT_EQ(g["type"], i == calls.size() - 1 ? 2 : 1);  // STATE for health, CONFIG read-back
  }
}

TEST(SRLGrpcio, ErrorsAndCancellation) {
  Rig rig;
  Peer peer(rig.cert,
            {{"gets",
              {{"/", {{"stall", true}}},
               {"/system/information", {{"code", "PERMISSION_DENIED"}, {"message", "denied"}}}}},
             {"set", {{"code", "INVALID_ARGUMENT"}, {"message", "leaf1 is not valid"}}}});
  ASSERT_NE(peer.port(), 0) << peer.err();
  auto d = connect(peer.port(), rig.ca->ca_file());
  auto r = d->ApplyConfig(
      Context::Background(),
      {.Platform = "srlinux", .ConfigText = R"({"updates":{"/system/name":{}}})"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "load_error: gnmi set: rpc error: code = InvalidArgument desc = leaf1 is not valid");
  auto h = d->HealthCheck(Context::Background());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Healthy);
  EXPECT_EQ(h->Errors,
            std::vector<std::string>{"gnmi get \"/system/information\": rpc error: code = "
                                     "PermissionDenied desc = denied"});

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = d->PullConfig(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "gnmi get config: gnmi get \"/\": rpc error: code = Canceled desc = context canceled");
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // cancelled after 500 ms, ended within 1 s
}

TEST(SRLGrpcio, UntrustedCertificateSendsNoCredentials) {
  Rig trusted;
  auto other = std::move(*testpki::TestCA::New("unrelated CA"));
  struct Case {
    std::string name;
    testpki::IssuedCert cert;
  } cases[] = {
      {"unknown CA", *other->IssueServer()},
      {"other name", *trusted.ca->Issue("wrong-name", {.common_name = "router.invalid",
                                                       .dns_names = {"router.invalid"}})},
  };
  for (const auto& c : cases) {
    Peer peer(c.cert, {{"gets", {{"/system/information", {{"json", "{}"}}}}}});
    ASSERT_NE(peer.port(), 0) << peer.err();
    // Connect makes the connection, and the refused certificate fails it before any call.
    Driver d;
    auto st = d.Connect(
        Context::Background(), {.Host = "127.0.0.1", .Port = peer.port()},
        {.Username = "netops", .Password = "pa:ss word", .RouterCAFile = trusted.ca->ca_file()});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(
        fmt::format("gnmi dial 127.0.0.1:{}: rpc error: code = Unavailable desc = ", peer.port())))
        << st.error().message();
    EXPECT_TRUE(peer.calls().empty()) << c.name;
  }
}

}  // namespace
}  // namespace nimbrook::srlinux
