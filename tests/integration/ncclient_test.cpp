// The fake router's "netconf" subsystem against Debian's python3-ncclient (a NETCONF client we
// did not write), in both framings: proof that the fake speaks the protocol honestly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fakerouter/fake_router.h"
#include "testing/testutil/run_command.h"

namespace nimbrook {
namespace {

using fakerouter::FakeRouter;
using fakerouter::FakeRouterOptions;
using namespace std::chrono_literals;

// Debian's interpreter, whatever python3 comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

TEST(NcclientTest, TalksToTheFakeInBothFramings) {
  // Skips both when the interpreter is absent and when importing ncclient fails, since the check
  // script cannot run without either.
  if (access(kPython, X_OK) != 0 ||
      testutil::RunCommand({kPython, "-c", "import ncclient"}).exit_code != 0) {
    GTEST_SKIP() << "python3-ncclient is not installed";
  }
  // The chunked case advertises base 1.0 and 1.1; the other advertises base 1.0 alone, which
  // leaves the session on end-of-message framing.
  const struct {
    const char* name;
    std::vector<std::string> caps;
    bool chunked;
  } cases[] = {
      {"base 1.1 (chunked)",
       {"urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1"},
       true},
      {"base 1.0 (end-of-message)", {"urn:ietf:params:netconf:base:1.0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouterOptions o;
    o.Password = "nc-pw";
    o.Netconf.Capabilities = c.caps;
    // A single canned reply, keyed by get-config, whose body carries the host name the client's
    // data must contain below.
    o.Netconf.Replies = {{"get-config",
                          "<data><configuration><system><host-name>fake-r1</host-name>"
                          "</system></configuration></data>"}};
    auto r = FakeRouter::Start(o);
    ASSERT_TRUE(r);
    auto res = testutil::RunCommand({kPython, NB_NCCLIENT_CHECK, std::to_string((*r)->Port()),
                                     "admin", "nc-pw", (*r)->HostKeyBase64()});
    ASSERT_EQ(res.exit_code, 0) << res.output;
    auto j = nlohmann::json::parse(res.output, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << res.output;
    EXPECT_EQ(j["session_id"], "4242");
    EXPECT_EQ(j["ok"], true);
    EXPECT_NE(j["data"].get<std::string>().find("fake-r1"), std::string::npos) << res.output;
    // The client must see exactly the advertised list: two capabilities in the chunked case, one
    // in the other.
    EXPECT_EQ(j["capabilities"].size(), c.caps.size());

    // The router is not stopped here, so the test waits for close-session to be recorded before
    // reading the message list.
    ASSERT_TRUE((*r)->recorder().WaitForEvent("netconf: close-session", 5s));
    auto msgs = (*r)->recorder().Messages();
    ASSERT_EQ(msgs.size(), 3u);  // ncclient's hello, get-config, close-session
    // Even in the base 1.0 case the client's hello offers 1.1; framing stays end-of-message
    // because the router did not advertise 1.1.
    EXPECT_NE(msgs[0].Body.find("urn:ietf:params:netconf:base:1.1"), std::string::npos);
    for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].Chunked, c.chunked);
    // ncclient prefixes its elements with nc:, so the search includes that prefix.
    EXPECT_NE(msgs[1].Body.find("<nc:get-config>"), std::string::npos) << msgs[1].Body;
    // By the time close-session is recorded, the password event should already be there, so a
    // short bound is enough.
    EXPECT_TRUE((*r)->recorder().WaitForEvent("auth: password accepted", 1s));
  }
}

}  // namespace
}  // namespace nimbrook
