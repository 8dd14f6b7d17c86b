// The fake eAPI endpoint's program spoken to by curl, a client we did not write: Basic
// authentication, runCmds answers in both formats, and eAPI error replies.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(FakeEAPICurl, AnswersACurlClient) {
  testutil::TempDir tmp;
  std::ofstream(tmp.path() + "/answers.json")
      << R"({"json": {"show version": {"modelName": "vEOS", "version": "4.30.1F"}},
             "text": {"show running-config": "hostname fake\n"},
             "errors": {"show broken": {"code": 1000, "message": "General error",
                                        "data": [{"errors": ["broken on purpose"]}]}}})";
  testutil::Subprocess fake({"--dir=" + tmp.path(), "--username=admin", "--password=pw",
                             "--answers=" + tmp.path() + "/answers.json"},
                            NB_FAKEEAPI_BIN);
  ASSERT_TRUE(fake.readUntil("\n", std::chrono::steady_clock::now() + 20s)) << fake.err();
  const std::string& banner = fake.out();
  size_t at = banner.find("https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << banner;
  const int port = std::atoi(banner.c_str() + at + 18);
  const std::string url = "https://fake-eos:" + std::to_string(port) + "/command-api";

  auto curl = [&](const std::string& user, const std::string& body) {
    return testutil::RunCommand(
        {"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", tmp.path() + "/cert.pem",
         "--resolve", "fake-eos:" + std::to_string(port) + ":127.0.0.1", "-u", user, "-H",
         "Content-Type: application/json", "-w", "\n%{http_code}", "--data-binary", body, url},
        testutil::Stderr::Inherit);
  };
  auto split = [](const std::string& out) {
    size_t nl = out.rfind('\n');
    return std::pair{out.substr(0, nl), out.substr(nl + 1)};
  };
  const std::string versionReq =
      R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable","show version"],"format":"json"},"id":"curl-1"})";

  auto ok = curl("admin:pw", versionReq);
  ASSERT_EQ(ok.exit_code, 0) << ok.output;
  auto [body, status] = split(ok.output);
  EXPECT_EQ(status, "200");
  Json reply = Json::parse(body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << body;
  EXPECT_EQ(reply["id"], "curl-1");
  ASSERT_EQ(reply["result"].size(), 2u) << body;
  EXPECT_EQ(reply["result"][0], Json::object());
  EXPECT_EQ(reply["result"][1]["modelName"], "vEOS");

  auto text = curl(
      "admin:pw",
      R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable","show running-config"],"format":"text"},"id":2})");
  auto [tbody, tstatus] = split(text.output);
  EXPECT_EQ(tstatus, "200");
  EXPECT_EQ(Json::parse(tbody, nullptr, false)["result"][1]["output"], "hostname fake\n") << tbody;

  auto denied = curl("admin:wrong", versionReq);
  auto [dbody, dstatus] = split(denied.output);
  EXPECT_EQ(dstatus, "401");
  EXPECT_EQ(dbody, "Unauthorized");

  auto failed = curl(
      "admin:pw",
      R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable","show version","show broken"],"format":"json"},"id":3})");
  auto [fbody, fstatus] = split(failed.output);
  EXPECT_EQ(fstatus, "200");
  Json err = Json::parse(fbody, nullptr, false);
  EXPECT_EQ(err["error"]["code"], 1000) << fbody;
  EXPECT_EQ(err["error"]["message"], "General error");
  ASSERT_EQ(err["error"]["data"].size(), 3u) << fbody;  // enable, show version, the failure
  EXPECT_EQ(err["error"]["data"][2]["errors"][0], "broken on purpose");

  auto unknown = curl(
      "admin:pw",
      R"({"jsonrpc":"2.0","method":"runCmds","params":{"version":1,"cmds":["enable","show nothing"]},"id":4})");
  Json u = Json::parse(split(unknown.output).first, nullptr, false);
  EXPECT_EQ(u["error"]["code"], 1002) << unknown.output;
  EXPECT_EQ(u["error"]["message"], "CLI command 2 of 2 'show nothing' failed: invalid command");

  // Every call was logged as one JSON line, the refused one too, without the password.
  ::kill(fake.pid(), SIGTERM);
  ASSERT_TRUE(fake.finish(std::chrono::steady_clock::now() + 10s));
  auto lines = testutil::SplitLines(fake.out());
  ASSERT_EQ(lines.size(), 6u) << fake.out();
  EXPECT_EQ(Json::parse(lines[3])["status"], 401);
  EXPECT_EQ(Json::parse(lines[3])["authorized"], false);
  EXPECT_EQ(fake.out().find("pw"), std::string::npos);
}

}  // namespace
}  // namespace nimbrook
