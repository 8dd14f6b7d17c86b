#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netconf_responder.h"

// A stateful IOS XE NETCONF responder for driver tests: hello capabilities with or without
// ":candidate", "cisco-ia" and module revisions; lock, edit-config, commit, discard, unlock,
// save-config (cisco-ia or the rpc module), the cli exec, and gets answered from synthetic
// fixtures; every operation logged in order. The edits it takes move through candidate,
// running and startup as the router's would, also when a scripted fault withholds or drops
// the answer (a commit taken and never answered). Synthetic: element names from the YANG
// models, never a device's output. Shared by every session of a fake router.

namespace nimbrook::fakerouter {

struct IosXeNetconfOptions {
  bool Candidate = true;
  bool CiscoIA = true;
  // Module name -> revision, announced in the hello (the "&" written as "&amp;", as XML needs).
  std::map<std::string, std::string> Modules = {{"Cisco-IOS-XE-route-map", "2023-07-01"},
                                                {"Cisco-IOS-XE-bgp-oper", "2023-03-01"},
                                                {"Cisco-IOS-XE-native", "2023-07-01"}};
  // The content of <data> by read ("running", "bgp-state-data", "interfaces", "version",
  // "health", "community-list", "prefix-list", "route-map"); defaults from iosxe_fixtures.h.
  std::map<std::string, std::string> Data;
  // The text of <result> in the cisco-ia save reply and the cli exec reply. A configure
  // replace puts the startup-config back only when its result says "Rollback Done".
  std::string SaveResult = "Save running-config successful";
  std::string CLIResult = "Rollback Done";
};

class IosXeResponder {
 public:
  explicit IosXeResponder(IosXeNetconfOptions opts = {});

  // Sets the hello capabilities and makes every session answer from this responder.
  void Install(NetconfOptions& o);

  // Operation names in order: "lock candidate", "edit-config", "commit", "discard-changes",
  // "unlock running", "save-config cisco-ia", "save-config rpc", "cli", "get <read>",
  // "get-config <read>".
  std::vector<std::string> Ops() const;
  void ClearOps();
  // The <config> content of every edit-config, as sent.
  std::vector<std::string> Edits() const;
  // The exec text of every cli request.
  std::vector<std::string> Execs() const;
  // The <config> contents that reached running (committed, or edited there straight), in
  // order, and those the last save wrote to startup. A request answered by a scripted reply
  // holding an rpc-error or a failed result changes nothing.
  std::vector<std::string> Running() const;
  std::vector<std::string> Startup() const;

  // The next `times` requests of the operation (-1: all) get this reply instead.
  void Script(const std::string& op, NetconfReply reply, int times = -1);
  static std::string ErrorBody(const std::string& message, const std::string& severity = "error");

 private:
  std::optional<NetconfReply> handle(const std::string& request);

  mutable std::mutex mu_;
  IosXeNetconfOptions opts_;                                                  // guarded by mu_
  std::vector<std::string> ops_, edits_, execs_;                              // guarded by mu_
  std::vector<std::string> candidate_, running_, startup_;                    // guarded by mu_
  std::map<std::string, std::vector<std::pair<NetconfReply, int>>> scripts_;  // guarded by mu_
};

}  // namespace nimbrook::fakerouter
