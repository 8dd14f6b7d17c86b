#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/sshcmd/sshcmd.h"
#include "testing/httpsserver/https_server.h"

namespace nimbrook::testpki {
class TestCA;
}

// Stand-ins for a VyOS router: its HTTP API (form POSTs answered per endpoint) and its shell
// (a real /bin/bash whose router paths lead to files of a test directory).
namespace nimbrook::fakevyos {

// One API request as the router read it: the endpoint and the decoded form fields.
struct APICall {
  std::string endpoint;
  std::string data;
  std::string key;
};

// Decodes application/x-www-form-urlencoded text into its fields, in order.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body);

// The API keeps a running and a saved configuration tree and files of trees: "/config-file"
// save writes the running tree to its "file" (the saved tree without one); load makes a
// file's tree running, as a load and commit (without "file": HTTP 400, as VyOS answers). As on
// the router, "/configure" requests are served one at a time under one lock ("/config-file"
// ones are not), and a request whose client has gone runs to its end all the same.
class FakeAPI {
 public:
  // key: the API key the router accepts (403 with an envelope otherwise).
  static base::Result<std::unique_ptr<FakeAPI>> Start(
      testpki::TestCA* ca, std::string key, std::string bind = "127.0.0.1", uint16_t port = 0,
      std::function<void(const APICall&)> onCall = nullptr);
  uint16_t port() const { return server_->port(); }
  httpsserver::Server& server() { return *server_; }

  // The router's configuration tree (JSON text), running and saved alike; "/retrieve"
  // showConfig answers with the running one.
  void SetConfigTree(std::string json);
  // The running tree alone: a change an operator committed and did not save.
  void SetRunningTree(std::string json);
  // The running and saved trees as compact JSON with sorted keys.
  std::string RunningTree() const;
  std::string SavedTree() const;
  // The output of one operational command, its words after "show" (or "reset") joined by
  // blanks, as "/show" ("/reset") answers it: {"op":"show","path":[the words]}, data the output
  // as a JSON string. A command not set, or a request of another shape, is refused (HTTP 400).
  void SetShow(std::string command, std::string output);
  void SetReset(std::string command, std::string output);
  // A whole reply for an endpoint, replacing the default answer until cleared.
  void SetReply(std::string endpoint, httpsserver::Response r);
  void ClearReply(const std::string& endpoint);
  // A whole reply for one "/config-file" op ("save", "load"), until cleared.
  void SetFileOpReply(std::string op, httpsserver::Response r);
  void ClearFileOpReply(const std::string& op);
  std::vector<APICall> Calls() const;
  void Clear();
  // /configure sets and deletes nodes of the running tree as one commit. A request naming word
  // in a path is refused before any commit, as VyOS refuses a path it does not know: HTTP 400,
  // the session discarded, the running tree untouched.
  void RefusePath(std::string word);
  // /configure makes its operations active and then answers that the commit failed, as a
  // commit that fails at one node after others took effect.
  void FailAfterCommit(bool on);
  // Runs after a /configure took effect, before its answer goes out.
  void AfterConfigure(std::function<void()> fn);
  // Runs once, for the next /configure with operations, under the configure lock before the
  // request takes effect: a commit that takes as long as fn does.
  void HoldConfigure(std::function<void()> fn);
  // Waits until a request to endpoint whose data holds dataHas arrived (since the last Clear);
  // false after timeout. Requests are noted on arrival, before the configure lock.
  bool AwaitCall(const std::string& endpoint, base::Duration timeout,
                 const std::string& dataHas = "") const;
  // The same for the first arrived request that pred accepts; it is returned.
  std::optional<APICall> AwaitCallWhere(const std::function<bool(const APICall&)>& pred,
                                        base::Duration timeout) const;

 private:
  httpsserver::Response answer(const httpsserver::Request& r);
  httpsserver::Response respond(const APICall& call, std::function<void()>& after);

  std::unique_ptr<httpsserver::Server> server_;
  std::string key_;
  std::function<void(const APICall&)> onCall_;
  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  nlohmann::json running_ = nlohmann::json::object();         // guarded by mu_
  nlohmann::json saved_ = nlohmann::json::object();           // guarded by mu_
  std::map<std::string, nlohmann::json> files_;               // guarded by mu_
  std::map<std::string, std::string> show_;                   // guarded by mu_
  std::map<std::string, std::string> reset_;                  // guarded by mu_
  std::map<std::string, httpsserver::Response> reply_;        // guarded by mu_
  std::map<std::string, httpsserver::Response> fileOpReply_;  // guarded by mu_
  std::vector<APICall> calls_;                                // guarded by mu_
  std::string refusePath_;                                    // guarded by mu_
  bool failAfterCommit_ = false;                              // guarded by mu_
  std::function<void()> afterConfigure_;                      // guarded by mu_
  std::function<void()> holdConfigure_;                       // guarded by mu_
  std::mutex configureMu_;  // the router's configure lock, held through a whole request
};

// A router shell in root: HOME is root/home; the script template, /config/config.boot,
// /etc/vyos/release, the set-command reader and "ip -j addr show" read root's files; sudo and
// vtysh are scripts in root/bin (vtysh answers from root/vtysh/<command with _ for blanks>).
// The configure session keeps state: root/commands.txt is the active configuration (set
// lines, what the set-command reader prints), root/config.boot the saved one; configure copies
// the active one into a working copy that set, delete, load and discard change, commit makes
// it active, save writes the active one to config.boot or to the file it names, so the running
// configuration may differ from the saved one (commands.txt against config.boot). Each verb
// appends "verb args" to root/home/calls.log and fails when root/home/fail-<verb> exists
// (fail-load-once: one failed load; fail-commit: the commit fails after making the working copy
// active). A line of root/home/set-rejects fails each set holding it, one of
// root/home/save-rejects each save whose arguments hold it; a line of root/home/commit-rejects
// keeps the working lines holding it out of the active configuration and fails the commit (the
// rest is made active, as VyOS commits node by node); a line of root/home/commit-keeps keeps
// the active lines holding it through every commit, which still succeeds (a node the router
// never removed). root/home/session-broken makes
// "configure" answer as a shell without a config session (once as many sessions as the number
// it holds have opened); root/home/cancel-at-commit makes the next commit call the cancel
// point after making its change, root/home/cancel-at-commit-start before it, and then stop
// (SIGSTOP) until the context's end (or a dropped connection) kills it, or, on a router that
// leaves commands running, until the test continues it. While root/home/hold-at-commit exists, a
// commit that gets to its change (commit-rejects fails one before) writes
// root/home/held-at-commit and waits until the test removes hold-at-commit (no cancel point
// needed: over sshd too). A command that starts a session of its
// own (setsid), as a detached configure session does, is out of reach of the context's end and
// of a dropped connection alike: it runs on, and Sessions finds it.
class RouterShell : public sshcmd::Runner {
 public:
  explicit RouterShell(std::string root);
  static base::Status Prepare(const std::string& root);
  // df answers that the home directory is on a disk of kib KiB, of which what root/home holds
  // is used (root/bin/df); the files themselves are written as ever. root/home/save-full makes a
  // save write part of its file and fail as a full disk does.
  static base::Status SetDiskSize(const std::string& root, int64_t kib);

  sshcmd::Output run(const base::Context& ctx, std::string_view command,
                     size_t maxOutput = sshcmd::kMaxOutput) override;
  sshcmd::Output runWithStdin(const base::Context& ctx, std::string_view command,
                              std::string_view input) override;
  // The wait for the command ends at limit (its context may end it first).
  sshcmd::Output runWithStdinFor(const base::Context& ctx, std::string_view command,
                                 std::string_view input, base::Duration limit) override;
  base::Status Close() override;

  // Every command line as the driver sent it; the list outlives the shell.
  std::shared_ptr<const std::vector<std::string>> Commands() const { return commands_; }
  // The time each command's context had left when it was sent (none: no deadline), in the
  // order of Commands.
  std::shared_ptr<const std::vector<std::optional<base::Duration>>> Budgets() const {
    return budgets_;
  }
  // What the test does when a command reaches a cancel point (it ends the caller's context).
  // Like a connection shut down by its context, the shell then fails every later command.
  void SetCancelPoint(std::function<void()> fn) { cancelPoint_ = std::move(fn); }
  // As a real router does with a command that has no terminal: the caller's end (a cancel, a
  // lost connection) leaves the command running instead of killing it. The command's process
  // (group leader) joins LeftRunning; the test continues, ends and reaps it.
  void SetLeaveRunning(bool on) { leaveRunning_ = on; }
  std::shared_ptr<const std::vector<int>> LeftRunning() const { return leftRunning_; }
  // The connection drops under the command in flight (call it from the cancel point): the
  // caller never sees the command's end, and every later command fails as on a closed
  // connection. The command is killed, or left running on a router that leaves commands.
  void DropConnection() { dropped_ = true; }
  // The same under the first command from now on that holds text (any command when empty):
  // a router that takes the login and then loses the connection before any answer.
  void DropConnectionAt(std::string text) { dropAt_ = std::move(text); }
  // Every command from now on ends with status 1 and this output, unrun: a login whose every
  // command the router refuses (an authorization profile that allows none).
  void RefuseAll(std::string output) { refusal_ = std::move(output); }
  // The router takes each exec request this long after the call: every command's output says
  // so in StartedWithin.
  void SetStartedWithin(base::Duration d) { startedWithin_ = d; }
  // SIGCONT to a left command's process group (one stopped at a cancel point goes on).
  static void Continue(int pid);
  // The recorded configure sessions of the router in root that run in a session of their own
  // (detached from the command that started them), by their process ids (each its session's
  // and group's leader).
  static std::vector<int> Sessions(const std::string& root);
  // Waits for a left command to end and reaps it; its wait status, -1 when not a child.
  static int AwaitEnd(int pid);

 private:
  sshcmd::Output exec(const base::Context& ctx, std::string_view command, std::string_view input,
                      std::optional<base::Duration> limit = std::nullopt);
  std::string map(std::string_view text) const;

  std::string root_;
  bool closed_ = false;
  bool leaveRunning_ = false;
  bool dropped_ = false;
  std::optional<std::string> dropAt_;
  std::optional<std::string> refusal_;
  base::Duration startedWithin_{};
  std::function<void()> cancelPoint_;
  std::shared_ptr<std::vector<int>> leftRunning_ = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::vector<std::string>> commands_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::optional<base::Duration>>> budgets_ =
      std::make_shared<std::vector<std::optional<base::Duration>>>();
};

}  // namespace nimbrook::fakevyos
