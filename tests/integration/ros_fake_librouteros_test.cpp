// The RouterOS fake proven honest with Debian's python3-librouteros, a client we did not
// write: both logins, a refused one, print, add, remove, a query word, a trap, a menu the router
// lacks, a BGP session's refresh and resend, a table generated as it is printed, an answer held
// past the client's time-out, a router that drops off the network and one that ends the session
// in its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(RosFakeLibrouteros, AnswersAnIndependentClient) {
  testutil::TempDir dir;
  const std::string seed = dir.write(
      "seed.json",
      R"({"/interface": {"count": 3000, "row": {"name": "<pppoe-user{n}>", "type": "pppoe-in",
                                                "comment": "peer {ipv4}"}}})");
  for (std::string method : {"plain", "token"}) {
    SCOPED_TRACE(method);
    testutil::Subprocess fake(
        {"--login", method == "plain" ? "plain" : "challenge", "--user", "admin", "--password",
         "s3cret", "--seed", seed, "--missing-menu", "/routing/isis"},
        NB_ROS_FAKE_BIN);
    ASSERT_TRUE(fake.readUntil("\n", std::chrono::steady_clock::now() + 20s)) << fake.err();
    const int port = std::atoi(fake.out().c_str() + fake.out().find(' ') + 1);
    ASSERT_GT(port, 0) << fake.out();
    auto run = [&](const std::string& pw) {
      auto r = testutil::RunCommand(
          {"/usr/bin/python3", NB_LIBROUTEROS_CHECK, std::to_string(port), "admin", pw, method},
          testutil::Stderr::Inherit);
      EXPECT_EQ(r.exit_code, 0) << r.output;
      return Json::parse(r.output, nullptr, false);
    };
    Json ok = run("s3cret");
    ASSERT_TRUE(ok.is_object()) << ok.dump();
    EXPECT_EQ(ok["ids"], Json::parse(R"(["*1","*2"])"));
    EXPECT_EQ(ok["printed"],
              Json::parse(R"([{".id":"*1","address":"10.0.0.1","comment":"nimbrook","list":"edge"},
                              {".id":"*2","address":"10.0.0.2","list":"core"}])"));
    EXPECT_EQ(ok["after"], Json::parse(R"([{".id":"*2","address":"10.0.0.2","list":"core"}])"));
    EXPECT_EQ(ok["queried"], ok["after"]);
    EXPECT_NE(ok["trap"].get<std::string>().find("no such command"), std::string::npos);
    EXPECT_NE(ok["missing"].get<std::string>().find("no such command prefix"), std::string::npos)
        << ok["missing"].dump();
    EXPECT_EQ(ok["ordered"], Json::parse(R"(["reject","accept"])"));
    EXPECT_NE(ok["misplaced"].get<std::string>().find("no such item"), std::string::npos)
        << ok["misplaced"].dump();
    EXPECT_EQ(ok["refreshed"], Json::parse("[[],[]]"));
    EXPECT_NE(ok["refresh_old"].get<std::string>().find("unknown parameter address-family"),
              std::string::npos)
        << ok["refresh_old"].dump();
    EXPECT_EQ(ok["generated"]["count"], 3000);
    EXPECT_EQ(ok["generated"]["first"],
              Json::parse(R"({".id":"*10000000","name":"<pppoe-user0>","type":"pppoe-in",
                              "comment":"peer 10.0.0.0"})"));
    EXPECT_EQ(ok["generated"]["last"],
              Json::parse(R"({".id":"*10000BB7","name":"<pppoe-user2999>","type":"pppoe-in",
                              "comment":"peer 10.0.11.183"})"));
    Json refused = run("wrong");
    EXPECT_NE(refused["login_error"].get<std::string>().find("invalid user name or password"),
              std::string::npos)
        << refused.dump();
  }
}

// --late holds one answer past the client's time-out while a new connection is served at once;
// --drop-off cuts the connection at the named command and refuses every later dial.
TEST(RosFakeLibrouteros, LateAnswerAndDropOff) {
  testutil::TempDir dir;
  const std::string seed =
      dir.write("seed.json", R"({"/system/clock": [{"date": "2026-01-01", "time": "12:00:00"}]})");
  testutil::Subprocess fake({"--password", "s3cret", "--seed", seed, "--late",
                             "/system/resource/print=1500", "--drop-off", "/system/identity/print"},
                            NB_ROS_FAKE_BIN);
  ASSERT_TRUE(fake.readUntil("\n", std::chrono::steady_clock::now() + 20s)) << fake.err();
  const int port = std::atoi(fake.out().c_str() + fake.out().find(' ') + 1);
  ASSERT_GT(port, 0) << fake.out();
  auto r = testutil::RunCommand(
      {"/usr/bin/python3", NB_LIBROUTEROS_SLOW_CHECK, std::to_string(port), "admin", "s3cret"},
      testutil::Stderr::Inherit);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Json::parse(r.output, nullptr, false), Json::parse(R"({"late": "TimeoutError",
                            "next": [{".id": "*1", "date": "2026-01-01", "time": "12:00:00"}],
                            "dropped": "Connection unexpectedly closed.",
                            "redial": "ConnectionRefusedError"})"))
      << r.output;
}

// --fatal ends the session at the named command with "!fatal" and its reason, the command
// undone; --fatal-after carries it out first. A new connection is served either way.
TEST(RosFakeLibrouteros, SessionEndedInTheAnswer) {
  testutil::TempDir dir;
  const std::string seed = dir.write("seed.json", R"({"/system/identity": [{"name": "edge-1"}]})");
  testutil::Subprocess fake({"--password", "s3cret", "--seed", seed, "--fatal",
                             "/system/identity/set=session terminated on request", "--fatal-after",
                             "/ip/address/add=session terminated on request"},
                            NB_ROS_FAKE_BIN);
  ASSERT_TRUE(fake.readUntil("\n", std::chrono::steady_clock::now() + 20s)) << fake.err();
  const int port = std::atoi(fake.out().c_str() + fake.out().find(' ') + 1);
  ASSERT_GT(port, 0) << fake.out();
  auto r = testutil::RunCommand(
      {"/usr/bin/python3", NB_LIBROUTEROS_FATAL_CHECK, std::to_string(port), "admin", "s3cret"},
      testutil::Stderr::Inherit);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Json::parse(r.output, nullptr, false),
            Json::parse(R"({"identity": ["FatalError", "session terminated on request"],
                            "address": ["FatalError", "session terminated on request"],
                            "identity_after": ["edge-1"],
                            "addresses_after": ["10.0.0.1/24"]})"))
      << r.output;
}

}  // namespace
}  // namespace nimbrook
