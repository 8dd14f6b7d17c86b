#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/drivers/close_on_cancel.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/driver.h"
#include "internal/drivers/heard.h"
#include "internal/drivers/iosxe/skipped_reads.h"
#include "internal/drivers/iosxe/terminal.h"
#include "internal/drivers/restore_context.h"
#include "internal/sshx/sshx.h"

namespace nimbrook::netconf {
class Session;
}

// Cisco IOS XE over the SSH command line (transport "ssh"): one-shot exec commands for reads,
// an interactive terminal for configuration changes, the startup configuration as restore point.
// The NETCONF transports ("netconf", "netconf-native") share the record: they open ncSession_
// and read over the command line through the same SSH client.

namespace nimbrook::iosxe {

using namespace std::chrono_literals;

// How long each step may take. Tests shorten them; the agent uses the defaults.
struct Timeouts {
  base::Duration Dial = 30s;
  base::Duration InitialPrompt = 10s;
  base::Duration Command = 5s;
  base::Duration WriteMemory = 30s;
  base::Duration ConfigureReplace = 120s;
  base::Duration ExitWait = 10s;        // after "exit", then "KILL"
  base::Duration NetconfRetry = 500ms;  // between the two NETCONF dials

  // A restore may run on a new connection: the dial, its prompt and set-up, the whole replace
  // and the exit (over NETCONF the dial and the replace, less than that). One whose caller has
  // less time left than this (or none, after a failed apply) gets this much afresh, on either
  // transport, so a slow replace is never cut off halfway.
  base::Duration LateRestoreBudget() const {
    return Dial + InitialPrompt + 3 * Command + ConfigureReplace + ExitWait;
  }
};

struct Options {
  Timeouts T;
  drivers::DialGate* Gate = nullptr;  // nullptr: DefaultDialGate()
  base::Clock* Clock = nullptr;       // nullptr: SystemClock()
  SkippedReads* Skipped = nullptr;    // nullptr: DefaultSkippedReads()
};

// Carried by a command's failure that is the router's own answer (a refusal, an exit status):
// the router heard the command and said no. Any other failure (a lost connection, a time-out,
// the operation's end) tells nothing of what the router holds.
struct RouterAnswer {};
inline bool IsRouterAnswer(const base::Error& e) { return e.payload<RouterAnswer>() != nullptr; }

// Carried by the failure of ncEditConfig when the request that changes the running
// configuration (the commit, or the edit of running where there is no candidate) went out and
// no answer came back: the change may have landed.
struct MayHaveLanded {};

// Whether a failed NETCONF request (an error of ncCheckRPC or ciscoIARPC) went out and no
// answer of the router followed (a time-out, a cut connection): the router may have run it.
// False when the router answered (an rpc-error, a reported failure) or nothing was sent.
bool SentWithoutAnswer(const base::Error& e);

// A command's output and its failure, if any: a failed command still has output.
struct ExecOutcome {
  std::string Output;
  std::optional<base::Error> Err;
};

// What an interactive session read: every byte, and per given line the bytes from its echo to
// what ended its wait (the prompt after its answer, a text's invitation or the line's echo).
struct Transcript {
  std::string All;
  std::vector<std::string> Outputs;
  // Per given line: the prompt it was typed at, escapes removed (empty for a line of a text),
  // and whether a prompt ended its wait.
  std::vector<std::string> Prompts;
  std::vector<bool> AtPrompt;
  // The router echoes what is typed (its answer to the first set-up line began with it).
  bool Echoes = false;
  // The router echoed the first set-up line otherwise than typed, and again when it was typed
  // once more: the two echoes, quoted. No line's echo can be checked then; a session with a
  // line check types none of its lines.
  std::string EchoMismatch;
};

class Driver final : public drivers::Driver {
 public:
  explicit Driver(Options opts = {});
  ~Driver() override;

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

  // "netconf-native", "netconf" or "ssh".
  std::string transportName() const;

  // The command-line layer; public so tests can drive it on its own.
  ExecOutcome sshExec(const base::Context& ctx, const std::string& command);
  ExecOutcome sshExecOnce(const base::Context& ctx, const std::string& command);
  // Each line with its own wait (TypedLine); the transcript comes back with or without an
  // error. stop, when set, sees each line's output as it comes (its index, the transcript so
  // far, the prompt tracker): an error it returns ends the session there, and so does Done,
  // without an error (the lines closed what they opened themselves); no later line is typed
  // either way.
  struct LineVerdict {
    std::optional<base::Error> Err;
    bool Done = false;
  };
  using LineCheck =
      std::function<LineVerdict(size_t, const Transcript&, const PromptTracker& prompt)>;
  std::pair<Transcript, std::optional<base::Error>> sshInteractive(const base::Context& ctx,
                                                                   std::span<const TypedLine> lines,
                                                                   const LineCheck& stop = {});
  // Lines each answered by a prompt.
  std::pair<Transcript, std::optional<base::Error>> sshInteractive(
      const base::Context& ctx, const std::vector<std::string>& lines);
  base::Status connectSSH(const base::Context& ctx);
  base::Status reconnectSSH(const base::Context& ctx);
  bool hasSSHClient() const { return sshClient_ != nullptr; }

  // The NETCONF layer (both NETCONF transports); public so tests can drive it on its own.
  base::Status connectNetconf(const base::Context& ctx);
  // The reply text; fails when no session is open or the request fails.
  base::Result<std::string> ncRPC(std::string_view body);
  // Also fails on any rpc-error in the reply, whatever its severity.
  base::Status ncCheckRPC(std::string_view body, std::string_view label);
  // As ncCheckRPC, and fails when the reply's result reports a failure.
  base::Status ciscoIARPC(std::string_view body, std::string_view label);
  // Lock, edit, commit (candidate only), unlock; a failed edit or a refused commit is discarded.
  // A commit, or an edit of running, that went out unanswered fails with MayHaveLanded.
  base::Status ncEditConfig(std::string_view payload, std::string_view label);
  base::Status ncSaveConfig();
  base::Status ncApply(const std::vector<std::string>& lines);
  // Warnings of the legacy clean-up reads are added to warnings.
  base::Status ncApplyNative(std::string_view doc, std::vector<std::string>& warnings);
  std::string buildLegacyDeleteOps(std::vector<std::string>& warnings);
  bool hasNCSession() const { return ncSession_ != nullptr; }
  netconf::Session* ncSession() const { return ncSession_.get(); }

 private:
  // The cancel watcher's view of the connection: whichever client is current, including one a
  // reconnect made after the watcher was armed. Once cancelled, no new client is kept.
  struct Guard {
    std::mutex mu;
    std::shared_ptr<sshx::Closer> closer;  // guarded by mu
    bool cancelled = false;                // guarded by mu
    void cancel();
    bool install(std::shared_ptr<sshx::Closer> c);
  };
  // Arms the cancel watcher over what is open for one operation; stops it on destruction.
  class Armed {
   public:
    Armed(Driver* d, const base::Context& ctx);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    Driver* d_;
    drivers::CancelWatch watch_;
  };

  // What a collection's commands met. IOS and IOS XR end the whole connection when an exec
  // channel ends, so a redial per command is how a healthy router is read; a command whose
  // connection ended before any answer is a drop, and after kMaxDrops of them the collection
  // dials no more.
  static constexpr int kMaxDrops = 2;
  struct Losses {
    drivers::Heard heard;
    int drops = 0;
    std::optional<base::Error> lastDrop;
  };
  // Notes a command's outcome in losses_ (while a collection runs) and returns it; fresh: it
  // ran on a connection dialled for it.
  ExecOutcome noted(const base::Context& ctx, const std::string& command, ExecOutcome o,
                    bool fresh);
  void noteLoss(const base::Error& e);

  base::Duration lineTimeout(const std::string& line) const;
  drivers::DialGate& gate() const;
  base::Clock& clock() const;
  SkippedReads& skipped() const;
  std::optional<std::string> rollbackUnavailableReason() const;
  // "configure replace" back to the startup configuration, on a new command-line connection,
  // under the restore's context (drivers::RestoreContext of LateRestoreBudget), logged to logs
  // when fresh.
  std::pair<Transcript, std::optional<base::Error>> replaceRunning(const base::Context& ctx,
                                                                   bool evenWhenEnded,
                                                                   std::vector<std::string>& logs);
  // The same over NETCONF; its failure, or success without a duration, comes back in the result.
  // "configure replace" through the CLI exec request, under a drivers::RestoreContext of
  // LateRestoreBudget, on a new session when newSession is set or the current one cannot take a
  // request. Done only when the answer says "Rollback Done"; otherwise why not. logs gets what
  // the job log should show.
  std::optional<std::string> ncReplace(const base::Context& ctx, bool evenWhenEnded,
                                       bool newSession, std::vector<std::string>& logs);
  // After an apply whose commit (or edit of running) went out unanswered: the restore, or what
  // may be live and where the restore point is, added to r.
  void restoreAfterLostAnswer(const base::Context& ctx, const drivers::ApplyOptions& opts,
                              drivers::DriverResult& r);
  drivers::DriverResult applyNetconf(const base::Context& ctx, const client::Artifact& artifact,
                                     const drivers::ApplyOptions& opts);

  Options opts_;
  drivers::Target target_;
  drivers::AuthProfile auth_;
  bool useNC_ = false;
  bool useNCNative_ = false;
  std::unique_ptr<sshx::Client> sshClient_;
  std::unique_ptr<netconf::Session> ncSession_;
  std::shared_ptr<Guard> guard_;  // while an operation is armed
  std::optional<Losses> losses_;  // while CollectState runs
  bool restorePoint_ = false;     // this driver saved the startup configuration it may restore
  bool restoreFailed_ = false;    // the last deploy's restore point could not be saved
  // A save of the deploy's change went out and its answer was lost: the router finishes a save
  // it started, so the startup-config, the restore point, may hold the change.
  bool startupMayHoldChange_ = false;
};

std::unique_ptr<drivers::Driver> New();

}  // namespace nimbrook::iosxe
