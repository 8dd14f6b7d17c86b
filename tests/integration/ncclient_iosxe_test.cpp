// The IOS XE responder against Debian's python3-ncclient in both framings: proof that the
// fixtures the driver tests read are served as a NETCONF server serves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/iosxe_responder.h"
#include "testing/testutil/run_command.h"

namespace nimbrook {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The interpreter is named by absolute path, so it can be probed with access() and also run. A
// host without it skips the test instead of failing it.
constexpr const char* kPython = "/usr/bin/python3";

TEST(NcclientIosXeTest, GetBGPStateGetConfigAndEdit) {
  // A failed import gives a non-zero exit code, so a host with Python but without ncclient skips
  // the test as well.
  if (access(kPython, X_OK) != 0 ||
      testutil::RunCommand({kPython, "-c", "import ncclient"}).exit_code != 0) {
    GTEST_SKIP() << "python3-ncclient is not installed";
  }
  // Each pass builds a fresh responder and router, so Ops() and Edits() hold only that pass's
  // calls.
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "base 1.1 (chunked)" : "base 1.0 (end-of-message)");
    fakerouter::IosXeResponder xe;
    fakerouter::FakeRouterOptions o;
    o.Password = "nc-pw";
    xe.Install(o.Netconf);
    // With base 1.1 removed from the advertised capabilities, the session can only use
    // end-of-message framing after the hello.
    if (!chunked) {
      std::erase(o.Netconf.Capabilities, std::string(fakerouter::kBase11));
    }
    auto r = fakerouter::FakeRouter::Start(o);
    ASSERT_TRUE(r);
    auto res = testutil::RunCommand({kPython, NB_NCCLIENT_IOSXE_CHECK, std::to_string((*r)->Port()),
                                     "admin", "nc-pw", (*r)->HostKeyBase64()});
    ASSERT_EQ(res.exit_code, 0) << res.output;
    // Parsing with exceptions disabled returns a discarded value instead of throwing. Bad script
    // output then fails the assertion below and prints the raw text.
    auto j = nlohmann::json::parse(res.output, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << res.output;
    EXPECT_THAT(j["bgp"].get<std::string>(), HasSubstr("<neighbor-id>10.0.0.2</neighbor-id>"));
    EXPECT_THAT(j["bgp"].get<std::string>(), HasSubstr("<session-state>fsm-established"));
    EXPECT_THAT(j["running"].get<std::string>(), HasSubstr("<hostname>xe-lab-1</hostname>"));
    EXPECT_THAT(j["caps"], Contains(HasSubstr("module=Cisco-IOS-XE-bgp-oper&revision=")));
    // The order pins the client's sequence: the edit arrives only between locking the candidate,
    // committing and unlocking it.
    EXPECT_THAT(xe.Ops(), ElementsAre("get bgp-state-data", "get-config running", "lock candidate",
                                      "edit-config", "commit", "unlock candidate"));
    EXPECT_THAT(xe.Edits().at(0), HasSubstr("hostname nc"));
    (*r)->Stop();
    // Stop comes before Messages, so the recorded list is complete when it is read.
    auto msgs = (*r)->recorder().Messages();
    ASSERT_GE(msgs.size(), 2u);
    // Message 0 is the client hello, which NETCONF always frames with end-of-message. Only the
    // messages after it are checked against the framing under test.
    for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].Chunked, chunked);
  }
}

}  // namespace
}  // namespace nimbrook
