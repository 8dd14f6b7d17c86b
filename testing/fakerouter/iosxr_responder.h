#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "netconf_responder.h"

// An IOS XR router for tests: the fake router's NETCONF table filled with the synthetic reply
// fixtures in iosxr_fixtures/, one per request, matched on the module namespace of the
// request's filter (the three BGP operational gets apart by what they ask for). Requests the
// table does not name (lock, edit-config, validate, commit, unlock, discard-changes, the
// rollback action) get <ok/>; a cli-exec gets a result holding the router's time stamp. Tests
// put their own entries in front to make a step fail. Before the table, the session's judge
// (IosXrJudge) refuses what the router would: a rollback request not in the shape its module
// defines (an RPC it does not know, an input wrapper, a count outside 1..100, a force that is
// no boolean) with the rpc-error the router sends, and a "clear bgp" command not in the form
// "clear bgp {ipv4|ipv6} unicast <address> [soft]" with the parser's refusal in the result.
// Routing-policy objects an edit-config loads into a session's candidate are run once that
// session commits (shared by every session of one responder; roll-back-configuration-last takes
// the last commit back, discard-changes drops the candidate): from the first commit on, the
// routing-policy get-config answers with the fixture's objects and the committed ones.

namespace nimbrook::fakerouter {

// One entry of the table: what the request must contain and the fixture file answering it.
struct IosXrFixture {
  std::string Match;
  std::string File;  // name inside the fixture directory
};

// The directory holding the fixture files (the source tree's).
std::string IosXrFixtureDir();
// The fixtures in table order.
const std::vector<IosXrFixture>& IosXrFixtures();
// The text of one fixture file.
base::Result<std::string> ReadIosXrFixture(std::string_view file,
                                           const std::string& dir = IosXrFixtureDir());

// The hello capabilities of the fake router: base 1.0 and 1.1, candidate, validate,
// rollback-on-error, and the configuration modules with their revisions.
std::vector<std::string> IosXrCapabilities();

// The whole responder: capabilities and the fixture table (read from dir).
base::Result<NetconfOptions> IosXrNetconf(const std::string& dir = IosXrFixtureDir());

// The judge IosXrNetconf installs as its Session handler; a test that needs a handler of its
// own calls it from there.
std::function<std::optional<NetconfReply>(const std::string&)> IosXrJudge();

// An rpc-reply body carrying an rpc-error of severity error with the given message.
std::string IosXrRPCError(std::string_view message);

}  // namespace nimbrook::fakerouter
