#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/ios_answer.h"
#include "internal/netconf/session.h"

// The IOS XR driver never sends the artifact's command-line text: it reads four kinds of
// content out of it and renders each into a body of Cisco IOS XR YANG configuration. Every
// reader and renderer here is a pure function of its input; none fails, none keeps state.
namespace nimbrook::iosxr {

// Element text as every body carries it: "&", "<" and ">" as entity references (netconf's
// rule), after the characters XML 1.0 cannot carry at all (C0 controls other than tab, line
// feed and carriage return, invalid UTF-8, U+FFFE, U+FFFF) became U+FFFD.
std::string xmlEscape(std::string_view text);

// The decimal integer of the trimmed text (optional sign); 0 when it is not one; a number
// beyond the signed 64-bit range gives the nearest limit.
int64_t parseIntOrZero(std::string_view text);

// Number of one bits of a dotted four-part IPv4 mask (parts that are not positive numbers
// count nothing); 0 unless the text has exactly four parts. Contiguity is not checked.
int maskToCIDR(std::string_view mask);

// Object name to the object's RPL text (header through end line, as written). Ordered by name
// byte-wise, which is the order the body lists them in. Both are views into the configuration
// text parseXRConfig read (objects are sent whole, so they are never copied): the maps are
// valid only while that text is.
using RPLMap = std::map<std::string_view, std::string_view>;

// The five RPL object maps of an artifact, in the order parseXRConfig returns them.
struct RPLObjects {
  RPLMap PrefixSets;
  RPLMap CommunitySets;
  RPLMap LargeCommunitySets;
  RPLMap ASPathSets;
  RPLMap RoutePolicies;
};

// Reads the prefix sets, community sets, large-community sets, AS-path sets and route
// policies of an artifact's configuration text.
RPLObjects parseXRConfig(std::string_view configText);

// The cancel-rollback guard's comparison of the router's RPL text with an artifact: each RPL
// object the artifact defines by its statements in order (indentation and set commas aside),
// and the managed route policies (RP-) the router holds beyond them; the artifact's lines
// outside RPL objects, which a revert leaves, in Warnings.
drivers::DiffResult rplDrift(std::string_view routerRPL, std::string_view artifactText);

// The Cisco-IOS-XR-policy-repository-cfg body for the five maps; empty when all are empty.
std::string buildRoutingPolicyXML(const RPLMap& prefixSets, const RPLMap& communitySets,
                                  const RPLMap& largeCommunitySets, const RPLMap& asPathSets,
                                  const RPLMap& routePolicies);

// A line of the artifact that none of the four bodies carries: its number (from 1) and its
// trimmed text, a view into the configuration text.
struct UndeployedLine {
  size_t Line = 0;
  std::string_view Text;
  bool operator==(const UndeployedLine&) const = default;
};

// Everything the deploy sends for one artifact: the four bodies in deploy order (an empty body
// is skipped), the numbers its log lines print, and the lines it does not carry.
struct RenderedArtifact {
  std::string RoutingPolicy;
  std::string Static;
  std::string Interfaces;
  std::string BGP;
  size_t PrefixSets = 0;
  size_t CommunitySets = 0;
  size_t LargeCommunitySets = 0;
  size_t ASPathSets = 0;
  size_t RoutePolicies = 0;
  size_t InterfacesSent = 0;  // stanzas in the interfaces body
  int64_t ASN = 0;
  size_t Neighbors = 0;
  // In artifact order. A line is carried when a body holds something read from it (an RPL
  // object's lines all are, a replaced earlier object's are not); empty lines, comments and
  // "!" and "end" lines are never listed. Views into the text renderXRArtifact read.
  std::vector<UndeployedLine> Undeployed;
};

RenderedArtifact renderXRArtifact(std::string_view configText);

namespace internal {

// Calls fn(line) for every line of text split at "\n", the empty text after a final "\n"
// included, as a split at "\n" gives them.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// base::TrimSpace, with the ASCII white space of every line removed inline first: the readers
// trim each of millions of lines, and only a line with a non-ASCII end needs the full rule.
inline std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0;
  size_t e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    return base::TrimSpace(s);
  }
  return s;
}

// True when the untrimmed line begins with a blank or a tab.
inline bool indented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// xmlEscape of text appended to out.
void appendText(std::string& out, std::string_view text);
// "<tag>" text "</tag>", the text through appendText.
void appendElement(std::string& out, std::string_view tag, std::string_view text);
// "<tag>" decimal "</tag>".
void appendNumber(std::string& out, std::string_view tag, int64_t n);
// "<tag xmlns=\"<namespace of module>\">".
void openWithNamespace(std::string& out, std::string_view tag, std::string_view module);

// Reads a decimal integer (optional sign, at least one digit) at the start of the trimmed
// text and ignores what follows it, as a "%d" scan does; false when there is none or it does
// not fit in 64 bits.
bool scanInt(std::string_view text, int64_t* out);

// The error with the secrets in its text masked (drivers::RedactSecrets): session errors carry
// the router's words, an rpc-error the whole reply. Its error code is kept.
base::Error masked(const base::Error& e);
template <class T>
base::Result<T> masked(base::Result<T> r) {
  if (!r) return base::Fail(masked(r.error()));
  return r;
}

}  // namespace internal

// ---- the driver ----

// The IOS XR driver over NETCONF: one session, one request at a time, made fresh (empty, not
// connected) for every collection or job and never reused after Disconnect. Not thread-safe:
// one task owns it; only the cancel watcher closes its session from another thread.
class Driver final : public drivers::Driver {
 public:
  Driver() = default;
  // Tests fix the time stamps of CollectState and PullConfig.
  explicit Driver(base::Clock& clock) : clock_(&clock) {}
  // Dials through gate instead of the process's one (tests).
  Driver(base::Clock& clock, drivers::DialGate& gate) : clock_(&clock), gate_(&gate) {}

  base::Result<drivers::DriverResult> ApplyConfig(const base::Context& ctx,
                                                  const client::Artifact& artifact,
                                                  const drivers::ApplyOptions& opts) override;
  base::Result<drivers::DeviceState> CollectState(const base::Context& ctx,
                                                  const drivers::ManagedScope& scope) override;
  base::Result<drivers::DriverResult> Commit(const base::Context& ctx) override;
  base::Status Connect(const base::Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) override;
  base::Result<drivers::DiffResult> DiffAgainstArtifact(
      const base::Context& ctx, const client::Artifact& artifact,
      const drivers::ManagedScope& scope) override;
  base::Status Disconnect(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> GetAdvertisedPrefixes(const base::Context& ctx,
                                                               const std::string& peer) override;
  base::Result<drivers::BGPNeighborDetail> GetNeighborDetail(const base::Context& ctx,
                                                             const std::string& peer) override;
  base::Result<std::vector<std::string>> GetReceivedPrefixes(const base::Context& ctx,
                                                             const std::string& peer) override;
  base::Result<std::string> GetRunningConfig(const base::Context& ctx,
                                             const drivers::ManagedScope& scope) override;
  base::Result<drivers::HealthResult> HealthCheck(const base::Context& ctx) override;
  base::Result<drivers::DiscoveredConfig> PullConfig(const base::Context& ctx) override;
  base::Result<drivers::DriverResult> ResetSession(const base::Context& ctx,
                                                   const std::string& peer,
                                                   const std::string& mode) override;
  base::Result<drivers::DriverResult> Rollback(const base::Context& ctx) override;
  base::Result<drivers::CapabilityResult> ValidateCapabilities(
      const base::Context& ctx, const client::Artifact& artifact) override;
  base::Result<drivers::DriverResult> ValidatePostDeploy(const base::Context& ctx,
                                                         const client::Artifact& artifact) override;

  // The open session (nullptr before Connect and after Disconnect); tests shorten its request
  // time-out through it.
  netconf::Session* session() const { return session_.get(); }
  const drivers::Target& target() const { return target_; }

 private:
  // Arms the cancel watcher with the session's closer; an empty watch without a session.
  drivers::CancelWatch watch(const base::Context& ctx) const;
  std::string now() const;

  base::Clock* clock_ = &base::SystemClock();
  drivers::DialGate* gate_ = nullptr;  // nullptr: DefaultDialGate()
  drivers::Target target_;
  drivers::AuthProfile auth_;
  std::unique_ptr<netconf::Session> session_;
};

// A fresh driver, not connected: the platform table's maker for "ios_xr".
std::unique_ptr<drivers::Driver> New();

// The word unsupported-operation errors name.
inline constexpr std::string_view kPlatformWord = "iosxr";

// The port dialled when the target gives none.
inline constexpr int64_t kDefaultPort = 830;

// The edit-config request (message-id "10") that loads one body into the candidate; the body
// is XML already and goes in unchanged.
std::string editConfigRequest(std::string_view body);
// The cli-exec request (message-id "10") carrying one command (escaped).
std::string cliExecRequest(std::string_view command);
// The command ResetSession sends: "clear bgp <afi> unicast <peer>[ soft]".
std::string clearCommand(std::string_view peer, drivers::ResetMode mode);
// What a cli-exec reply's result text says: its lines (character references decoded) read by
// the IOS refusal table. Never fails; linear.
drivers::IOSAnswer readCliExecResult(std::string_view reply);

// The error-message text of an rpc-error reply, trimmed; else the reply, cut to 200 bytes
// plus an ellipsis.
std::string trimRPCError(std::string_view reply);

// Blocks from every "<tag" (prefix match, attributes allowed) through the next "</tag>", in
// order, never overlapping; views into text.
std::vector<std::string_view> splitXMLBlocks(std::string_view text, std::string_view tag);
// The text between the first exact "<tag>" and the next "</tag>", untrimmed, undecoded; empty
// when either is missing. A view into text.
std::string_view extractXMLValue(std::string_view text, std::string_view tag);
// Number of non-overlapping occurrences of needle in text.
size_t countOccurrences(std::string_view text, std::string_view needle);

}  // namespace nimbrook::iosxr
