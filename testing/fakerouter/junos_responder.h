#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netconf_responder.h"

// A stateful Junos NETCONF responder for driver tests: a running configuration and a shared
// candidate as set lines, the candidate lock and its owner, loads with warnings and errors,
// compare, commit check (which also confirms a pending commit confirmed), commit confirmed with its
// window (reverted when the window ends), a commit history that shows a commit confirmed, rollback,
// discard, answers dropped on request after the operation took effect, and a log of the operations
// in order. Synthetic: it imitates the element names a Junos router uses, never a real device's
// output. Shared by every session of a fake router (or of one sshd subsystem process).

namespace nimbrook::fakerouter {

// One BGP session of the router, in the routing instance that holds it. An address may be a
// session in several instances at once.
struct JunosPeer {
  std::string Address;
  std::string Instance = "master";
  std::string PeerAS = "65001";
  std::string State = "Established";
  int64_t Seconds = 0;  // time in the current state
  // Destinations received from or advertised to the peer, by the family's table ("inet.0",
  // "inet6.0", "inet.3", "bgp.l3vpn.0"); an instance's table is "<instance>.<family table>".
  std::map<std::string, std::vector<std::string>> Received;
  std::map<std::string, std::vector<std::string>> Advertised;
};

struct JunosOptions {
  // The running configuration, one set line each.
  std::vector<std::string> Running;
  // Operational replies by operation name ("software", "bgp-summary", "bgp-neighbors",
  // "interfaces-terse", "route-received", "route-advertised", "bgp-neighbor-detail",
  // "clear-bgp") and configuration replies by get-config filter ("bgp", "interfaces",
  // "routing-options"): the content of the rpc-reply.
  std::map<std::string, std::string> Replies;
  // When not empty, the BGP requests ("bgp-neighbors", "bgp-summary", "bgp-neighbor-detail",
  // "route-received", "route-advertised", "clear-bgp") are answered from these sessions as
  // Junos answers them: every instance's session with the address, each block naming its
  // instance (peer-cfg-rti), each route table named with its instance's prefix, and a clear
  // resetting the address in every instance, or with <instance> only in the instances whose
  // name begins with it.
  std::vector<JunosPeer> Peers;
  // A load line containing this text fails the load with a syntax error echoing the line.
  std::string LoadErrorWhen;
  // Warnings every load reports (beside "statement not found" for deletes that match nothing).
  std::vector<std::string> LoadWarnings;
  // The router's wall clock in seconds since the epoch (commit history, current time, the
  // confirm window); the system clock when empty.
  std::function<int64_t()> Now;
  // Told each operation name as it is received (a subsystem process writes them out at once:
  // sshd may end it as soon as the client goes).
  std::function<void(const std::string&)> OnOp;
};

// A synthetic router fixture: a running configuration in set form covering the state readers,
// and operational replies for two BGP peers and a few interfaces.
JunosOptions DefaultJunosFixture();

class JunosResponder {
 public:
  explicit JunosResponder(JunosOptions opts);

  // Makes every session of the options' server answer from this responder.
  void Install(NetconfOptions& o);

  // Operation names in the order they were received, across sessions.
  std::vector<std::string> Ops() const;
  void ClearOps();
  // The sessions each clear reset, as "<instance> <address>", in order.
  std::vector<std::string> Cleared() const;
  // The set-format text of every load, unescaped.
  std::vector<std::string> Loads() const;
  std::vector<std::string> Running() const;
  std::vector<std::string> Candidate() const;
  // The confirm-timeout of the pending commit confirmed, if one is pending.
  std::optional<int> PendingConfirm() const;
  bool Locked() const;

  // The next `times` requests of the operation (-1: all) that hold the reply's Match (empty:
  // any) get this reply instead, and the state does not change.
  void Script(const std::string& op, NetconfReply reply, int times = -1);
  // The router's own revert when the confirm window ends (also done by itself at the first
  // request after the window, by the Now clock).
  void ExpireConfirm();
  // An operator's "commit check": it confirms a pending commit confirmed and adds no entry to
  // the history, whose newest entry keeps its "commit confirmed, rollback in N mins".
  void ConfirmWithCommitCheck();
  // The next `times` requests of the operation take effect as usual, and their answers meet
  // the fault instead of reaching the client (PartialThenEOF: the connection drops).
  void DropAnswer(const std::string& op, Fault fault = Fault::PartialThenEOF, int times = 1);
  // Replaces the policy-options reply that is otherwise built from the running lines.
  void SetPolicyOptions(std::optional<std::string> body);
  // Replaces the compare output that is otherwise the difference of candidate and running.
  void SetCompare(std::optional<std::string> text);

  // An rpc-error of severity error with the message.
  static std::string ErrorBody(const std::string& message);

 private:
  struct Scripted {
    NetconfReply reply;
    int times;
  };
  std::optional<NetconfReply> handle(int session, const std::string& request);
  void endSession(int session);
  std::optional<NetconfReply> answer(int session, const std::string& req, const std::string& op);
  // The answer of the Peers model to a BGP request; none for other requests.
  std::optional<NetconfReply> peersAnswer(const std::string& req, const std::string& op);
  // Policy-options of the lines as the router's XML; the running one may be replaced.
  std::string policyOptionsXML(const std::vector<std::string>& lines, bool running) const;
  int64_t now() const;                                 // mu_ held
  void expireIfDue();                                  // mu_ held
  void revertPending(const std::string& user);         // mu_ held
  void record(std::string user, std::string comment);  // mu_ held
  std::string commitInformation() const;               // mu_ held

  struct CommitEntry {
    int64_t at;
    std::string user;
    std::string client;
    std::string comment;
  };

  mutable std::mutex mu_;
  JunosOptions opts_;                                     // guarded by mu_
  std::vector<std::string> candidate_;                    // guarded by mu_
  std::vector<std::vector<std::string>> history_;         // guarded by mu_; last = rollback 1
  std::optional<int> pending_;                            // guarded by mu_
  int64_t pendingAt_ = 0;                                 // guarded by mu_
  std::vector<std::string> pendingBase_;                  // guarded by mu_; running before it
  std::vector<CommitEntry> commits_;                      // guarded by mu_; newest last
  std::map<std::string, std::vector<Scripted>> drops_;    // guarded by mu_
  int lockOwner_ = 0;                                     // guarded by mu_
  int nextSession_ = 1;                                   // guarded by mu_
  std::vector<std::string> ops_;                          // guarded by mu_
  std::vector<std::string> loads_;                        // guarded by mu_
  std::vector<std::string> cleared_;                      // guarded by mu_
  std::map<std::string, std::vector<Scripted>> scripts_;  // guarded by mu_
  std::optional<std::string> policyOptions_;              // guarded by mu_
  std::optional<std::string> compare_;                    // guarded by mu_
};

}  // namespace nimbrook::fakerouter
