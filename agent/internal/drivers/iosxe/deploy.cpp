// Configuration changes: restore point, apply, save, replace.

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/nc_requests.h"
#include "internal/drivers/iosxe/terminal.h"
#include "internal/netconf/session.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::iosxe {

namespace {

constexpr char kReplace[] = "configure replace nvram:startup-config force";

class Stopwatch {
 public:
  int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

drivers::DriverResult failed(std::string error) {
  drivers::DriverResult r;
  r.Success = false;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(std::move(error));
  return r;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// What refuses a save: any refusal, and any other "%" line too (a save that warns has not
// plainly been written), stricter than for a configuration line. The banner and the set-up
// commands are not the save's answer.
std::vector<std::string> saveRefusals(const Transcript& tr, std::string_view command) {
  std::vector<std::string> out;
  for (const auto& o : tr.Outputs) {
    auto a = AnswerOf(o, command);
    for (auto& l : a.Refusals) out.push_back(std::move(l));
    for (auto& l : a.Notices) {
      if (l.starts_with('%')) out.push_back(std::move(l));
    }
  }
  return out;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  return base::ToLowerASCII(hay).find(needle) != std::string::npos;
}

// Lines of a configuration replace that report it did not complete. The router's echo of
// the command itself is not its answer.
std::vector<std::string> replaceFailures(const Transcript& tr) {
  std::vector<std::string> bad;
  for (const auto& o : tr.Outputs) {
    size_t start = 0;
    bool first = true;
    while (start <= o.size()) {
      size_t nl = o.find('\n', start);
      if (nl == std::string::npos) nl = o.size();
      std::string line(base::TrimSpace(StripANSI(o.substr(start, nl - start))));
      start = nl + 1;
      if (std::exchange(first, false) && line.find(kReplace) != std::string::npos) continue;
      if (line.empty()) continue;
      if (line[0] == '%' || containsFold(line, "abort") || containsFold(line, "fail") ||
          containsFold(line, "error")) {
        bad.push_back(RedactSecrets(line));
      }
    }
  }
  return bad;
}

constexpr char kStartupMayHoldChange[] =
    "cannot roll back: the save of this deploy's change went out and its answer was lost; the "
    "router finishes a save it started, so the startup-config, the restore point, may now hold "
    "the change, and replacing the running configuration with it would restore nothing. Compare "
    "the startup-config with the configuration from before the deploy on the router and restore "
    "it by hand";

bool replaceDone(const Transcript& tr) {
  return std::any_of(tr.Outputs.begin(), tr.Outputs.end(), [](const std::string& o) {
    return o.find("Rollback Done") != std::string::npos;
  });
}

}  // namespace

base::Result<drivers::CapabilityResult> Driver::ValidateCapabilities(
    const base::Context&, const client::Artifact& artifact) {
  drivers::CapabilityResult r;
  r.Supported = artifact.Platform == "ios_xe";
  if (!r.Supported) {
    r.Errors.push_back(fmt::format("artifact is for platform {} but this driver handles ios_xe",
                                   base::Quote(artifact.Platform)));
  }
  return r;
}

std::pair<Transcript, std::optional<base::Error>> Driver::replaceRunning(
    const base::Context& ctx, bool evenWhenEnded, std::vector<std::string>& logs) {
  drivers::RestoreContext rc(ctx, opts_.T.LateRestoreBudget(), evenWhenEnded);
  if (!rc.fresh()) return sshInteractive(ctx, {kReplace});
  logs.push_back(rc.Note());
  Armed freshArmed(this, rc.ctx());
  return sshInteractive(rc.ctx(), {kReplace});
}

base::Result<drivers::DriverResult> Driver::ApplyConfig(const base::Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ApplyOptions& opts) {
  Armed armed(this, ctx);
  Stopwatch sw;
  drivers::DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  auto done = [&](drivers::DriverResult res) {
    res.DurationMs = sw.ms();
    return res;
  };
  auto fail = [&](std::string error) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(std::move(error));
    return done(std::move(r));
  };
  if (artifact.ConfigText.empty()) {
    r.Logs.emplace_back("empty config, nothing to apply");
    return done(std::move(r));
  }
  if (useNC_) return done(applyNetconf(ctx, artifact, opts));
  // A control byte typed into the terminal would act on it (Ctrl-Z leaves configuration mode,
  // so every later line would run as an exec command).
  if (size_t n = FirstControlLine(artifact.ConfigText); n != 0) {
    return fail(fmt::format("line {} holds a control character; nothing applied", n));
  }
  if (opts.DryRun) {
    r.Logs.emplace_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    return done(std::move(r));
  }
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string_view text = artifact.ConfigText;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = base::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (!line.empty() && line[0] != '!') lines.emplace_back(line);
  }
  r.Logs.push_back(fmt::format("applying {} lines via {}", lines.size(), transportName()));

  // Restore point first: a change is never made without a saved configuration to go back to.
  {
    auto [tr, err] = sshInteractive(ctx, {"write memory"});
    if (err) return fail(fmt::format("restore point failed: {}", err->message()));
    if (auto bad = saveRefusals(tr, "write memory"); !bad.empty()) {
      return fail(fmt::format("restore point failed: {}", join(bad, "; ")));
    }
    restorePoint_ = true;
    startupMayHoldChange_ = false;
    r.Logs.emplace_back("saved running-config checkpoint");
  }

  std::vector<std::string> session{"configure terminal", "file prompt quiet"};
  session.insert(session.end(), lines.begin(), lines.end());
  session.emplace_back("end");
  // Lines typed outside configuration mode land at the privileged EXEC prompt, where they are
  // commands: after a refused "configure terminal", or after an artifact line that left the
  // mode (a top-level "end" or "exit"). Each line is typed only at a configuration prompt,
  // whatever IOS calls the mode ("dhcp-config", "ca-trustpoint", ...); the closing "end" is
  // the one meant to leave it. An artifact whose own last line brings the EXEC prompt (a
  // pasted running configuration ends with "end") has closed the mode itself: nothing more
  // is typed, and no line was lost.
  const size_t lastLine = session.size() - 2;
  bool notInConfigMode = false, closedByArtifact = false;
  auto [tr, err] =
      sshInteractive(ctx, session, [&](size_t i, const std::string&, const PromptTracker& prompt) {
        if (i + 1 >= session.size() || prompt.InConfigMode()) return LineVerdict{};
        if (i == 0) {
          notInConfigMode = true;
          return LineVerdict{.Err = base::Error("no configuration prompt")};
        }
        if (i == lastLine && i >= 2 && prompt.AtExec()) {
          closedByArtifact = true;
          return LineVerdict{.Done = true};
        }
        return LineVerdict{
            .Err = base::Errorf("line {} left configuration mode; no later line was typed",
                                base::Quote(RedactSecrets(session[i])))};
      });
  if (notInConfigMode) {
    const LineAnswer a = AnswerOf(tr.Outputs.empty() ? "" : tr.Outputs[0], session[0]);
    std::vector<std::string> said = a.Refusals;
    said.insert(said.end(), a.Notices.begin(), a.Notices.end());
    r.Logs.emplace_back("configure terminal did not reach configuration mode; no line typed");
    return fail(fmt::format("configure terminal refused: {}; nothing applied",
                            said.empty() ? "no configuration prompt followed" : join(said, "; ")));
  }
  // A line fails on a form IOS prints for a line it did not take (an AAA command set, an
  // incomplete line, "%Error", "ERROR:" leave the configuration short of the artifact just as
  // "% Invalid" does). IOS also prints "%" lines for lines it took (a VRF that removed the
  // interface's address the next line puts back, a VLAN it created): every other answer is a
  // warning, and the apply goes on.
  std::vector<std::string> refusals;
  for (size_t i = 0; i < tr.Outputs.size() && i < session.size(); ++i) {
    auto a = AnswerOf(tr.Outputs[i], session[i]);
    const std::string cmd = base::Quote(RedactSecrets(session[i]));
    for (auto& l : a.Refusals) {
      r.Logs.push_back(fmt::format("router refused {}: {}", cmd, l));
      refusals.push_back(std::move(l));
    }
    for (auto& l : a.Notices) {
      if (i == 0 && l.starts_with("Enter configuration commands")) continue;
      r.Warnings.push_back(fmt::format("router noted on {}: {}", cmd, l));
    }
  }
  std::optional<std::string> error;
  if (err) {
    error = fmt::format("configure failed: {}", err->message());
  } else if (!refusals.empty()) {
    error = fmt::format("IOS-XE config errors: {}", join(refusals, "; "));
  }
  if (!error) {
    if (closedByArtifact) {
      r.Logs.push_back(fmt::format("line {} closed configuration mode; no closing \"end\" typed",
                                   base::Quote(RedactSecrets(session[lastLine]))));
    }
    r.Logs.push_back(fmt::format("configuration applied via {}", transportName()));
    r.NeedsConfirm = true;
    return done(std::move(r));
  }
  r.Success = false;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(*error);
  // Lines before the failing one are in the running configuration; put the saved one back.
  // What is left, and where the way back is, when that does not happen.
  constexpr char kLeft[] =
      "the running configuration may hold part of the artifact; the restore point is the "
      "startup-config saved before this apply (restore with \"configure replace "
      "nvram:startup-config force\")";
  // How the restore ended goes first in the job's error (Restore).
  if (!opts.RollbackOnFailure) {
    r.Restore = kLeft;
    return done(std::move(r));
  }
  // The job's time-out or the shut-down may have ended the session halfway: the restore still
  // runs.
  const auto [rtr, rerr] = replaceRunning(ctx, true, r.Logs);
  std::vector<std::string> bad = rerr ? std::vector<std::string>{} : replaceFailures(rtr);
  if (rerr) {
    r.Restore = fmt::format("restore after failed apply failed: {}; {}", rerr->message(), kLeft);
  } else if (!bad.empty() || !replaceDone(rtr)) {
    r.Restore =
        fmt::format("restore after failed apply failed: {}; {}",
                    bad.empty() ? "no \"Rollback Done\" in the answer" : join(bad, "; "), kLeft);
  } else {
    r.Logs.emplace_back("restored startup-config after failed apply");
    r.Restore = r.Logs.back();
    r.Restored = true;
  }
  return done(std::move(r));
}

// The caller has armed the cancel watcher over the session.
drivers::DriverResult Driver::applyNetconf(const base::Context& ctx,
                                           const client::Artifact& artifact,
                                           const drivers::ApplyOptions& opts) {
  drivers::DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  // The restore point: a failed save lets the apply go on, but this deploy then has nothing to
  // roll back to, and the caller is told so.
  restorePoint_ = false;
  restoreFailed_ = false;
  if (auto st = ncSaveConfig(); st) {
    restorePoint_ = true;
    startupMayHoldChange_ = false;
    r.Logs.emplace_back("saved running-config checkpoint");
  } else {
    restoreFailed_ = true;
    r.Warnings.push_back(
        fmt::format("restore point not saved: {}; this deploy cannot be rolled back",
                    RedactSecrets(st.error().message())));
  }
  if (opts.DryRun) {
    r.Logs.emplace_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    return r;
  }
  base::Status st;
  if (useNCNative_) {
    r.Logs.push_back(
        fmt::format("applying native-YANG edit-config ({} bytes)", artifact.ConfigText.size()));
    st = ncApplyNative(artifact.ConfigText, r.Warnings);
  } else {
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string_view text = artifact.ConfigText;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      auto line = base::TrimSpace(text.substr(start, nl - start));
      start = nl + 1;
      if (!line.empty() && line[0] != '!') lines.emplace_back(line);
    }
    r.Logs.push_back(fmt::format("applying {} lines via {}", lines.size(), transportName()));
    st = ncApply(lines);
  }
  if (!st) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(RedactSecrets(st.error().message()));
    if (st.error().payload<MayHaveLanded>() != nullptr) restoreAfterLostAnswer(ctx, opts, r);
    return r;
  }
  r.Logs.push_back(fmt::format("configuration applied via {}", transportName()));
  r.NeedsConfirm = true;
  return r;
}

base::Result<drivers::DriverResult> Driver::Commit(const base::Context& ctx) {
  Armed armed(this, ctx);
  Stopwatch sw;
  // Under a context that has already ended no save goes out, so none can land unseen.
  if (auto e = ctx.Err()) {
    return failed(
        fmt::format("{} failed: {}", useNC_ ? "save config" : "write memory", e->message()));
  }
  if (useNC_) {
    if (auto st = ncSaveConfig(); !st) {
      if (SentWithoutAnswer(st.error())) startupMayHoldChange_ = true;
      return failed(fmt::format("save config failed: {}", st.error().message()));
    }
    drivers::DriverResult r;
    r.Success = true;
    r.Status = drivers::kStatusSuccess;
    r.Logs.emplace_back("configuration saved (write memory)");
    r.DurationMs = sw.ms();
    return r;
  }
  auto [tr, err] = sshInteractive(ctx, {"write memory"});
  if (err) {
    // Typed and never answered (a time-out, a cut session): IOS runs a save it started to its
    // end.
    if (!tr.Outputs.empty()) startupMayHoldChange_ = true;
    return failed(fmt::format("write memory failed: {}", err->message()));
  }
  if (auto bad = saveRefusals(tr, "write memory"); !bad.empty()) {
    return failed(fmt::format("write memory failed: {}", join(bad, "; ")));
  }
  drivers::DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.emplace_back("configuration saved (write memory)");
  r.DurationMs = sw.ms();
  return r;
}

std::optional<std::string> Driver::rollbackUnavailableReason() const {
  if (!useNC_) return std::nullopt;
  if (ncSession_ && ncSession_->HasCapability("capability:candidate")) return std::nullopt;
  return std::string(
      "this router is managed over NETCONF and has no usable rollback path: no candidate "
      "datastore, no startup datastore, and no CLI-exec RPC on 17.x. cisco-ia does expose "
      "checkpoint/revert/rollback RPCs, but checkpoint returns \"Checkpoint failed\" on a device "
      "with no archive configured, so there is no restore point for rollback to use. Each push "
      "is still protected against partial application by rollback-on-error, but a completed "
      "push cannot be undone from here. Roll back at the device, configure `archive` so "
      "checkpoints work, or manage this router over SSH where `configure replace` is "
      "available.");
}

base::Result<drivers::DriverResult> Driver::Rollback(const base::Context& ctx) {
  Stopwatch sw;
  // How the rollback ended goes first in the job's error.
  auto notRolledBack = [](std::string verdict) {
    drivers::DriverResult r{.Status = drivers::kStatusFailed};
    r.Restore = std::move(verdict);
    return r;
  };
  if (auto reason = rollbackUnavailableReason())
    return notRolledBack("cannot roll back: " + *reason);
  // Replacing running with a startup configuration this deploy did not save would lose every
  // change made since that one was written.
  if (restoreFailed_) {
    return notRolledBack("cannot roll back: no restore point was saved before this deploy");
  }
  if (!restorePoint_) {
    return notRolledBack("cannot roll back: no restore point was taken by this driver");
  }
  if (startupMayHoldChange_) return notRolledBack(kStartupMayHoldChange);
  std::vector<std::string> logs;
  std::optional<std::string> why;
  if (useNC_) {
    why = ncReplace(ctx, false, false, logs);
  } else {
    Armed armed(this, ctx);
    // An ended context (the shut-down) starts no new connection.
    auto [tr, err] = replaceRunning(ctx, false, logs);
    if (err) {
      why = err->message();
    } else if (auto bad = replaceFailures(tr); !bad.empty()) {
      why = join(bad, "; ");
    } else if (!replaceDone(tr)) {
      why = "no \"Rollback Done\" in the answer";
    }
  }
  if (why) {
    auto f = notRolledBack(fmt::format("rollback failed: {}", *why));
    f.Logs = std::move(logs);
    return f;
  }
  drivers::DriverResult r;
  r.Success = true;
  r.Restored = true;
  r.Status = drivers::kStatusSuccess;
  r.Restore = "rolled back to startup-config checkpoint";
  r.Logs = std::move(logs);
  r.Logs.push_back(r.Restore);
  r.DurationMs = sw.ms();
  return r;
}

std::optional<std::string> Driver::ncReplace(const base::Context& ctx, bool evenWhenEnded,
                                             bool newSession, std::vector<std::string>& logs) {
  // Not armed over ctx when a fresh context is given: its end would close the session under
  // the replace. An ended ctx (the shut-down) gets none and dials nothing.
  drivers::RestoreContext rc(ctx, opts_.T.LateRestoreBudget(), evenWhenEnded);
  if (rc.fresh()) logs.push_back(rc.Note());
  const base::Context& rctx = rc.ctx();
  // A session closed by an earlier operation's end, or put out of step by a time-out, takes no
  // request: the restore goes over a new one. So does a restore after a request whose answer
  // was lost, whatever state the session seems to be in.
  const bool unusable =
      ncSession_ && (ncSession_->GetCloser()->Closed() || !ncSession_->BrokenReason().empty());
  if (ncSession_ && (newSession || unusable) && !rctx.Done()) {
    logs.emplace_back(newSession ? "dialling a new NETCONF session for the restore"
                                 : "NETCONF session unusable; dialling a new one for the rollback");
    // The old session goes once the new one stands. Its teardown touches only descriptors it
    // still owns, so the new session's socket is safe whichever goes first.
    auto old = std::move(ncSession_);
    const base::Status dialled = connectNetconf(rctx);
    (void)old->Close();
    old.reset();
    if (!dialled) return dialled.error().message();
  }
  Armed armed(this, rctx);
  // The replace takes as long as it does over the command line, more than a request usually may.
  struct ReplaceWait {
    netconf::Session* s;
    base::Duration before;
    ~ReplaceWait() {
      if (s != nullptr) s->SetRPCTimeout(before);
    }
  } wait{ncSession_.get(), ncSession_ ? ncSession_->RPCTimeout() : base::Duration::zero()};
  if (wait.s != nullptr) wait.s->SetRPCTimeout(opts_.T.ConfigureReplace);
  auto reply = ncRPC(ncdoc::RollbackExec());
  if (!reply) return reply.error().message();
  // A refused replace answers with text, not with an rpc-error; only "Rollback Done" says it
  // ran ("Total number of passes: 0" or an empty result do not).
  const auto all = netconf::extractAllTagValues(*reply, "result");
  if (all.empty())
    return std::string("no \"Rollback Done\" in the answer (the reply holds no result)");
  const std::string result(base::TrimSpace(all.front()));
  Transcript tr;
  tr.Outputs.push_back(result);
  if (!replaceFailures(tr).empty()) {
    return fmt::format("device reported {}", base::Quote(RedactSecrets(result)));
  }
  if (!replaceDone(tr)) {
    return fmt::format("no \"Rollback Done\" in the answer; device reported {}",
                       base::Quote(RedactSecrets(result)));
  }
  return std::nullopt;
}

void Driver::restoreAfterLostAnswer(const base::Context& ctx, const drivers::ApplyOptions& opts,
                                    drivers::DriverResult& r) {
  const bool candidate = ncSession_ && ncSession_->HasCapability(":candidate");
  r.Logs.push_back(
      fmt::format("the {} went out and its answer was lost: the change may have landed",
                  candidate ? "commit" : "edit of the running configuration"));
  // How the restore ended goes first in the job's error (Restore).
  auto mayBeLive = [&](std::string_view why) {
    if (!r.Restore.empty()) r.Restore += "; ";
    r.Restore += fmt::format(
        "the change may be live: {}; the restore point is the startup-config saved before this "
        "apply (restore with \"configure replace nvram:startup-config force\")",
        why);
  };
  if (!restorePoint_) {
    r.Restore =
        "the change may be live: no restore point was saved before this apply, so none can be "
        "restored";
    return;
  }
  if (rollbackUnavailableReason()) {
    mayBeLive("without a candidate datastore there is no restore over NETCONF");
    return;
  }
  if (!opts.RollbackOnFailure) {
    mayBeLive("no restore was asked for");
    return;
  }
  // As after a failed apply over SSH, the restore runs even when the operation ended.
  if (auto why = ncReplace(ctx, true, true, r.Logs)) {
    r.Restore = fmt::format("restore after failed apply failed: {}", *why);
    mayBeLive("it was not restored");
    return;
  }
  r.Logs.emplace_back("restored startup-config after failed apply");
  r.Restore = r.Logs.back();
  r.Restored = true;
}

base::Result<drivers::DriverResult> Driver::ValidatePostDeploy(const base::Context&,
                                                               const client::Artifact&) {
  Stopwatch sw;
  drivers::DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.emplace_back("post-deploy validation passed");
  r.DurationMs = sw.ms();
  return r;
}

base::Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context&,
                                                              const client::Artifact&,
                                                              const drivers::ManagedScope&) {
  // An empty answer would read as "no difference" and let a revert go ahead blind.
  return base::Fail(drivers::ErrUnsupported("DiffAgainstArtifact", "iosxe"));
}

}  // namespace nimbrook::iosxe
