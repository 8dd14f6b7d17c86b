// The Junos responder against Debian's python3-ncclient and its Junos operations, in both
// framings: proof that the responder the driver tests rely on speaks NETCONF honestly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/junos_responder.h"
#include "testing/testutil/run_command.h"

namespace nimbrook {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The interpreter is named by absolute path, so the same string can be probed with access() and
// then run.
constexpr const char* kPython = "/usr/bin/python3";

TEST(NcclientJunosTest, LockLoadCompareCommitHistoryGetConfig) {
  if (access(kPython, X_OK) != 0 ||
      testutil::RunCommand({kPython, "-c", "import ncclient"}).exit_code != 0) {
    // The skip is reached when the interpreter is missing or when the ncclient import exits
    // non-zero.
    GTEST_SKIP() << "python3-ncclient is not installed";
  }
  // Both cases advertise candidate and confirmed-commit, so lock, load and commit-confirmed are
  // offered in each; the cases differ only in base 1.1.
  const std::string kCandidate = "urn:ietf:params:netconf:capability:candidate:1.0";
  const std::string kConfirmed = "urn:ietf:params:netconf:capability:confirmed-commit:1.0";
  const struct {
    const char* name;
    std::vector<std::string> caps;
    bool chunked;
  } cases[] = {
      {"base 1.1 (chunked)",
       {"urn:ietf:params:netconf:base:1.0", "urn:ietf:params:netconf:base:1.1", kCandidate,
        kConfirmed},
       true},
      {"base 1.0 (end-of-message)",
       {"urn:ietf:params:netconf:base:1.0", kCandidate, kConfirmed},
       false},
  };
  // The same set line goes to the client script and comes back in three places: the compare
  // output, the fetched data and the responder's running configuration.
  const std::string line = "set policy-options policy-statement NC-POL then accept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new responder per case keeps Ops, Running, the lock and any pending confirm from carrying
    // over from the other framing.
    fakerouter::JunosResponder junos(fakerouter::DefaultJunosFixture());
    fakerouter::FakeRouterOptions o;
    o.Password = "nc-pw";
    o.Netconf.Capabilities = c.caps;
    junos.Install(o.Netconf);
    auto r = fakerouter::FakeRouter::Start(o);
    ASSERT_TRUE(r);
    auto res = testutil::RunCommand({kPython, NB_NCCLIENT_JUNOS_CHECK, std::to_string((*r)->Port()),
                                     "admin", "nc-pw", (*r)->HostKeyBase64(), line});
    ASSERT_EQ(res.exit_code, 0) << res.output;
    auto j = nlohmann::json::parse(res.output, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << res.output;
    EXPECT_THAT(j["load"].get<std::string>(), HasSubstr("load-success"));
    EXPECT_THAT(j["compare"].get<std::string>(), HasSubstr(line));
    EXPECT_THAT(j["data"].get<std::string>(), HasSubstr("<name>NC-POL</name>"));
    // The history entry names a five-minute rollback, which matches the commit-confirmed operation
    // in the expected sequence.
    EXPECT_THAT(j["history"].get<std::string>(),
                HasSubstr("<comment>commit confirmed, rollback in 5mins</comment>"));
    EXPECT_THAT(j["uptime"].get<std::string>(), HasSubstr("<current-time>"));
    EXPECT_THAT(j["uptime"].get<std::string>(), HasSubstr("<date-time seconds=\""));
    // A plain commit follows commit-confirmed in this list, and afterwards no confirm is expected
    // to be pending.
    EXPECT_THAT(junos.Ops(),
                ElementsAre("lock", "load", "compare", "commit", "commit-confirmed",
                            "commit-information", "uptime", "commit", "get-config", "unlock"));
    EXPECT_EQ(junos.PendingConfirm(), std::nullopt);
    EXPECT_THAT(junos.Running(), Contains(line));
    // The final unlock in the sequence must leave the responder unlocked.
    EXPECT_FALSE(junos.Locked());
    (*r)->Stop();  // its sessions use the responder
    auto msgs = (*r)->recorder().Messages();
    ASSERT_GE(msgs.size(), 2u);
    // Message 0 is the client hello, always framed with end-of-message. Only later messages are
    // held to the case's framing.
    for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].Chunked, c.chunked);
  }
}

}  // namespace
}  // namespace nimbrook
