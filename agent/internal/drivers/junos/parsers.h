#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivers/driver.h"
#include "internal/drivers/state.h"

// Readers of Junos router text. All are pure and total: any input gives a value, in time
// linear in its length; text they do not recognise adds nothing.
namespace nimbrook::junos {

using Strings = std::vector<std::string>;
using StringListMap = std::map<std::string, Strings>;

// ---- deploy helpers ----

// True for a policy-options object the agent owns (by its name prefix, case-sensitive).
bool isManagedJunosName(std::string_view name);
// True for the names ValidatePostDeploy counts ("nbrk-", "NBRK-", "PEER-").
bool isCountedManagedName(std::string_view name);
// The delete statements for every managed object in a policy-options reply, one per line,
// each ended by "\n"; empty when there is none.
std::string deleteStatementsFor(std::string_view policyOptionsReply);
// True when a compare reply holds a change line.
bool hasConfigChanges(std::string_view reply);
// Lines of the trimmed text (trimmed empty text counts 1).
int64_t countLines(std::string_view text);
// The names of the policy-statement elements of a policy-options reply, each the element's
// own name child (trimmed, entities decoded); other kinds of object and nested names (terms)
// are not read.
Strings policyStatementNames(std::string_view reply);
// The policy names the artifact sets that the running policy-options reply does not hold as a
// policy-statement of that exact name, one entry per artifact line.
Strings missingPolicies(std::string_view configText, std::string_view running);
// The objects a deploy's clean-out deletes that a policy-options reply holds, as "KIND NAME",
// each once in document order: the children of policy-options of the five kinds, by their own
// managed name. nullopt when the reply is not XML.
std::optional<Strings> managedPolicyObjects(std::string_view reply);
// The same objects as an artifact's "set policy-options KIND NAME ..." lines define them.
Strings artifactPolicyObjects(std::string_view configText);
// What a post-deploy read of policy-options shows the deploy did not do, empty when nothing:
// an object the artifact sets that the reply does not hold by that whole name, or one an
// artifact's delete line or the purge text's deletes removed that it still holds and the
// artifact does not set again. A blank or non-XML reply checked nothing and is said so.
std::string postDeployMismatch(std::string_view reply, std::string_view artifactText,
                               std::string_view purgeText);
// The cancel-rollback guard's comparison of a policy-options reply with an artifact: each
// managed object of the kinds the clean-out deletes, by what its statements hold (keywords and
// values, a policy's term by term and its terms in order), found missing, extra or changed;
// the artifact's other lines, which a revert leaves, in Warnings. nullopt when the reply is not
// XML.
std::optional<drivers::DiffResult> policyOptionsDrift(std::string_view reply,
                                                      std::string_view artifactText);

// The newest entry of a commit history (get-commit-information) when it is a commit confirmed:
// its comment (or log) reads "commit confirmed, rollback in N mins", or the router marks the
// entry itself with a commit-confirmed element. Whether it is still pending is not said here:
// the comment stays when the commit was confirmed with "commit check", which adds no entry, so
// only the router's clock tells (ConfirmWindowEnd against parseRouterTime).
struct PendingCommit {
  std::string User;
  std::string Client;
  std::string DateTime;     // as the router wrote it
  int64_t CommittedAt = 0;  // the date-time's seconds since the epoch; 0 when not given
  int64_t Minutes = 0;      // the window it was committed with; 0 when the reply gives none
  bool Marked = false;      // the entry carries the router's commit-confirmed element
};
struct CommitHistory {
  bool HasEntries = false;  // false: the reply is no commit history the reader knows
  std::optional<PendingCommit> Pending;
};
CommitHistory parseCommitHistory(std::string_view reply);
// The router's current time (seconds since the epoch) from get-system-uptime-information; 0
// when the reply does not give it.
int64_t parseRouterTime(std::string_view reply);
// When the entry's confirm window ends (seconds since the epoch, the router's clock); 0 when
// the entry gives no commit time or no window.
int64_t ConfirmWindowEnd(const PendingCommit& p);

// ---- routing instances (neighbour queries, session reset, state collection) ----

// Junos's name of the main routing instance.
inline constexpr char kMasterInstance[] = "master";

// One bgp-peer block of a neighbour reply and the routing instance that holds the peer
// (peer-cfg-rti; a block without it is the master's).
struct InstancePeer {
  std::string Address;  // as the router wrote it, without its "+port"
  std::string Instance;
  std::string Block;
};
// Every bgp-peer block with an address, in reply order.
std::vector<InstancePeer> ParseInstancePeers(std::string_view reply);
// Whether the address a router printed is the one a job named, compared parsed; the interface
// Junos writes after a link-local address is not part of it.
bool junosSameAddress(std::string_view router, std::string_view asked);
// The routing instance a route table belongs to: I for "I.inet.0", "I.inet6.0" and the like
// when I is one of instances, else master (whose tables are "inet.0", "inet.3",
// "bgp.l3vpn.0", ...).
std::string TableInstance(std::string_view table, const std::set<std::string>& instances);
// The destinations (repeats dropped) of a route reply's tables that are no instance's of
// instances; a reply without route-table elements is read whole.
Strings MasterRouteDestinations(std::string_view reply, const std::set<std::string>& instances);
// One bgp-peer row of a BGP summary: its uptime in seconds (0 when not given) and the instance
// its tables name (none when it names no table, as for a session that is not up).
struct SummaryUptime {
  std::string Address;
  std::optional<std::string> Instance;
  int64_t Seconds = 0;
  bool operator==(const SummaryUptime&) const = default;
};
std::vector<SummaryUptime> ParseSummaryUptimes(std::string_view reply,
                                               const std::set<std::string>& instances);

// ---- secrets ----

// The text with every secret masked, statements and XML elements alike (drivers::RedactSecrets
// over XML text).
std::string redactSecrets(std::string_view text);

// ---- set-format readers (state collection) ----

struct ObservedFilter {
  std::string Name;
  std::string Family;
  bool operator==(const ObservedFilter&) const = default;
};
struct ObservedBinding {
  std::string Interface;
  std::string Direction;
  std::string Policy;
  bool operator==(const ObservedBinding&) const = default;
};
struct ObservedFirewall {
  std::vector<ObservedFilter> Policies;
  std::vector<ObservedBinding> Bindings;
};
void to_json(drivers::Json& j, const ObservedFilter& v);
void to_json(drivers::Json& j, const ObservedBinding& v);
void to_json(drivers::Json& j, const ObservedFirewall& v);

StringListMap ParseJunosBgpGroups(std::string_view text);
Strings ParseJunosBgpNeighborsConfigured(std::string_view text);
ObservedFirewall ParseJunosFirewall(std::string_view text);
std::vector<drivers::ObservedIGP> ParseJunosIGP(std::string_view text);
drivers::ObservedMPLS ParseJunosMPLS(std::string_view text);
StringListMap ParseJunosCommunityMembers(std::string_view text);
StringListMap ParseJunosAsPathMembers(std::string_view text);
Strings ParseJunosCommunityNames(std::string_view text);
Strings ParseJunosAsPathNames(std::string_view text);
Strings ParseJunosPolicyBindings(std::string_view text);
std::vector<drivers::ObservedStaticRoute> ParseJunosStaticRoutes(std::string_view text);
Strings ParseJunosVRFs(std::string_view text);
// For tests and fuzzing: true when every line-local pattern finds, line by line, the same
// matches (captures at the same places) as over the whole text.
bool lineWiseMatchesAgree(std::string_view text);

// ---- XML readers (state collection) ----

struct junosIfConfig {
  std::string Description;
  int64_t VLAN = 0;
  bool operator==(const junosIfConfig&) const = default;
};

StringListMap ParseJunosPrefixEntries(std::string_view reply);
int64_t junosLen(std::string_view text);
std::map<std::string, junosIfConfig> parseJunosInterfaceConfig(std::string_view reply);
StringListMap parseJunosLAGMembers(std::string_view reply);

// ---- XML readers (configuration discovery) ----

std::vector<drivers::DiscoveredCommunity> parseCommunities(std::string_view reply);
std::string classifyCommunityType(const Strings& members);
std::vector<drivers::DiscoveredPrefixList> parsePrefixLists(std::string_view reply);
std::vector<drivers::DiscoveredASPathFilter> parseASPaths(std::string_view reply);
std::vector<drivers::DiscoveredPolicy> parsePolicyStatements(std::string_view reply);
drivers::DiscoveredPolicyTerm parseJunosTerm(std::string_view term);
std::pair<std::string, std::map<std::string, drivers::Json>> parseThen(std::string_view block);
std::vector<drivers::DiscoveredOriginatedDefault> parseRoutingOptionsDefaults(
    std::string_view reply);
// The routing-options reply's own AS (plain or asdot); 0 when it names none.
int64_t parseInstanceAS(std::string_view routingOptions);
// Groups and members of the BGP reply; instanceAS (0: not known) is the AS an internal group
// without a local-as peers in.
std::pair<std::vector<drivers::DiscoveredPeerGroup>, std::vector<drivers::DiscoveredNeighbor>>
parseBGPConfig(std::string_view reply, int64_t instanceAS = 0);
drivers::DiscoveredNeighbor parseJunosNeighbor(std::string_view block, const std::string& group,
                                               const std::string& groupType, const Strings& imports,
                                               const Strings& exports, int64_t localAS);
std::vector<drivers::DiscoveredInterface> parseInterfaces(std::string_view reply);
Strings extractAllValues(std::string_view text, std::string_view tag);
std::string extractFirstBlock(std::string_view text, std::string_view tag);
std::string extractInnerText(std::string_view text, std::string_view tag);
Strings detectAddressFamilies(std::string_view text);

}  // namespace nimbrook::junos
