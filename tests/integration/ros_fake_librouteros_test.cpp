// The RouterOS fake proven honest with Debian's python3-librouteros, a client we did not
// write: both logins, a refused one, print, add, remove, a query word and a trap.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/testutil/run_command.h"
#include "testing/testutil/subprocess.h"

namespace nimbrook {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(RosFakeLibrouteros, AnswersAnIndependentClient) {
  for (std::string method : {"plain", "token"}) {
    SCOPED_TRACE(method);
    testutil::Subprocess fake({"--login", method == "plain" ? "plain" : "challenge", "--user",
                               "admin", "--password", "s3cret"},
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
    Json refused = run("wrong");
    EXPECT_NE(refused["login_error"].get<std::string>().find("invalid user name or password"),
              std::string::npos)
        << refused.dump();
  }
}

}  // namespace
}  // namespace nimbrook
