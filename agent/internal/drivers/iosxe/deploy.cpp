// Configuration changes: restore point, apply, save, replace.

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/iosxe/acl_entry.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/nc_requests.h"
#include "internal/drivers/iosxe/terminal.h"
#include "internal/drivers/iosxe/typing.h"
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

// "% VRF CUST-B not configured." after "vrf forwarding CUST-B": the interface stays in the
// global table, its address with it.
bool isMissingVRF(std::string_view notice) {
  static const RE2* re = new RE2(R"((?i)^%\s*VRF\s+\S+\s+not\s+configured\.?$)");
  return RE2::FullMatch(notice, *re);
}

// IOS keeps the entry it has under that number, whatever the line asked for.
bool isDuplicateSequence(std::string_view notice) {
  static const RE2* re = new RE2(R"((?i)^%\s*duplicate\s+sequence\s+number)");
  return RE2::PartialMatch(notice, *re);
}

// Why a "% Duplicate sequence number" answer to the plan's line k refuses it, or nothing when
// the router held that very entry under the same parent before the apply (a pasted running
// configuration, a second deploy of one artifact). prompts: each session line's prompt, the
// plan's lines from offset on.
std::optional<std::string> duplicateRefusal(const std::vector<PlannedLine>& plan, size_t k,
                                            const std::vector<std::string>& prompts, size_t offset,
                                            const ExecOutcome& before, std::string_view notice) {
  std::vector<std::string> parents = ParentsByIndent(plan, k);
  // An artifact written without indentation: the line that opened the sub-mode it was typed in.
  auto modeAt = [&](size_t j) {
    return j + offset < prompts.size() ? PromptMode(prompts[j + offset]) : std::string_view();
  };
  if (parents.empty() && !modeAt(k).empty() && modeAt(k) != "config") {
    for (size_t j = k; j-- > 0;) {
      if (!plan[j].InText && plan[j].Indent == 0 && modeAt(j) == "config") {
        parents.push_back(plan[j].Line.Text);
        break;
      }
    }
  }
  const std::string entry = plan[k].Line.Text;
  std::string where = "at the top level";
  if (!parents.empty()) where = "under " + base::Quote(RedactSecrets(join(parents, " / ")));
  const std::string ours = base::Quote(RedactSecrets(entry));
  if (before.Err) {
    return fmt::format(
        "{}: the router kept an entry of its own {} in place of the artifact's {} (the running "
        "configuration could not be read before the apply to compare: {}); the old entry must be "
        "removed first",
        notice, where, ours, RedactSecrets(before.Err->message()));
  }
  const EntryLookup found = LookUpEntry(before.Output, parents, entry);
  if (found.Exact) return std::nullopt;
  const std::string keep = "; the old entry must be removed first";
  if (!found.Existing.empty()) {
    const std::string theirs = base::Quote(RedactSecrets(found.Existing));
    // IOS stores an entry in its own forms, so a re-deployed entry reads back otherwise.
    const EntryCompare cmp = CompareEntries(AclKindOf(parents), found.Existing, entry);
    if (cmp.Match == EntryMatch::kSame) return std::nullopt;
    if (cmp.Match == EntryMatch::kUnknown) {
      return fmt::format(
          "{}: the router keeps its entry {} {}, and whether it means the artifact's {} cannot be "
          "told ({}){}",
          notice, theirs, where, ours, RedactSecrets(cmp.Why), keep);
    }
    return fmt::format("{}: the router keeps its entry {} {} in place of the artifact's {}{}",
                       notice, theirs, where, ours, keep);
  }
  if (found.ParentFound && !found.Numbered) {
    return fmt::format(
        "{}: the running configuration read before the apply shows the entries {} without "
        "sequence numbers, so which entry the router kept in place of the artifact's {} cannot be "
        "told{}",
        notice, where, ours, keep);
  }
  return fmt::format(
      "{}: the router kept an entry of its own {} in place of the artifact's {} (none of that "
      "number in the running configuration read before the apply){}",
      notice, where, ours, keep);
}

bool replaceDone(const Transcript& tr) {
  return std::any_of(tr.Outputs.begin(), tr.Outputs.end(), [](const std::string& o) {
    return o.find("Rollback Done") != std::string::npos;
  });
}

}  // namespace

base::Result<drivers::CapabilityResult> Driver::ValidateCapabilities(
    const base::Context&, const client::Artifact& artifact) {
  return drivers::PlatformCapability(artifact, "ios_xe");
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
  // Nothing is typed of an artifact the terminal would not take as written: a control byte
  // acts on the terminal (Ctrl-Z leaves configuration mode, so every later line would run as an
  // exec command), and a text never closed would keep IOS reading it.
  auto planned = PlanTyping(artifact.ConfigText);
  if (!planned) return fail(planned.error().message());
  if (opts.DryRun) {
    r.Logs.emplace_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    return done(std::move(r));
  }
  const std::vector<PlannedLine>& plan = *planned;
  r.Logs.push_back(fmt::format("applying {} lines via {}", plan.size(), transportName()));

  // Restore point first: a change is never made without a saved configuration to go back to.
  {
    auto [tr, err] = sshInteractive(ctx, {"write memory"});
    if (err) return fail(fmt::format("restore point failed: {}", err->message()));
    if (auto bad = saveRefusals(tr, "write memory"); !bad.empty()) {
      return fail(fmt::format("restore point failed: {}", join(bad, "; ")));
    }
    // Each line's echo shows what the router took of it ('?' read as help, a byte lost): an
    // echo that is there but never the line typed leaves no line checkable.
    if (!tr.EchoMismatch.empty()) {
      r.Logs.push_back(fmt::format("the router echoed {} for the line typed \"terminal length 0\"",
                                   tr.EchoMismatch));
      return fail(fmt::format(
          "the router echoes typed lines otherwise than typed ({} for \"terminal length 0\"), so "
          "no line's echo can be checked; nothing applied",
          tr.EchoMismatch));
    }
    restorePoint_ = true;
    startupMayHoldChange_ = false;
    r.Logs.emplace_back("saved running-config checkpoint");
    drivers::ReportRestorePoint(opts,
                                "the router's startup configuration (saved by \"write memory\" "
                                "before the first change)");
  }
  // What the router held before the change, for the answers that are judged against it.
  ExecOutcome before = sshExec(ctx, "show running-config");
  if (auto refusal = before.Err ? std::nullopt : RefusalOf(before.Output)) {
    before.Err = base::Errorf("show running-config refused: {}", *refusal);
  }

  constexpr size_t kFirstPlanned = 2;
  std::vector<TypedLine> session{{.Text = "configure terminal"}, {.Text = "file prompt quiet"}};
  for (const auto& p : plan) session.push_back(p.Line);
  session.push_back({.Text = "end"});
  // Lines typed outside configuration mode land at the privileged EXEC prompt, where they are
  // commands: after a refused "configure terminal", or after an artifact line that left the
  // mode (a top-level "end" or "exit"). Each line is typed only at a configuration prompt,
  // whatever IOS calls the mode ("dhcp-config", "ca-trustpoint", ...); the closing "end" is
  // the one meant to leave it. An artifact whose own last line brings the EXEC prompt (a
  // pasted running configuration ends with "end") has closed the mode itself: nothing more
  // is typed, and no line was lost. A text's lines are typed only once IOS said it reads them.
  const size_t lastLine = session.size() - 2;
  bool notInConfigMode = false, closedByArtifact = false;
  auto [tr, err] =
      sshInteractive(ctx, session, [&](size_t i, const Transcript& t, const PromptTracker& prompt) {
        const TypedLine& l = session[i];
        if (l.Until == TypedLine::Wait::kText) return LineVerdict{};
        if (l.Until == TypedLine::Wait::kTextStart) {
          if (!t.AtPrompt[i]) return LineVerdict{};
          return LineVerdict{.Err = base::Errorf("line {} opened no text; no later line was typed",
                                                 base::Quote(RedactSecrets(l.Text)))};
        }
        if (i + 1 >= session.size() || prompt.InConfigMode()) return LineVerdict{};
        if (i == 0) {
          notInConfigMode = true;
          return LineVerdict{.Err = base::Error("no configuration prompt")};
        }
        if (i == lastLine && i >= kFirstPlanned && prompt.AtExec()) {
          closedByArtifact = true;
          return LineVerdict{.Done = true};
        }
        return LineVerdict{
            .Err = base::Errorf("line {} left configuration mode; no later line was typed",
                                base::Quote(RedactSecrets(l.Text)))};
      });
  if (!tr.Echoes && tr.EchoMismatch.empty()) {
    r.Logs.emplace_back(
        "the router echoes nothing typed: each line was judged by its answer alone, without an "
        "echo check");
  }
  if (notInConfigMode) {
    const LineAnswer a = AnswerOf(tr.Outputs.empty() ? "" : tr.Outputs[0], session[0].Text);
    std::vector<std::string> said = a.Refusals;
    said.insert(said.end(), a.Notices.begin(), a.Notices.end());
    r.Logs.emplace_back("configure terminal did not reach configuration mode; no line typed");
    return fail(fmt::format("configure terminal refused: {}; nothing applied",
                            said.empty() ? "no configuration prompt followed" : join(said, "; ")));
  }
  // A line fails on a form IOS prints for a line it did not take (an AAA command set, an
  // incomplete line, "%Error", "ERROR:" leave the configuration short of the artifact just as
  // "% Invalid" does), and on an echo that is not the line typed: whatever changed it (help
  // shown for a '?', a character lost), the router holds another line. IOS also prints "%"
  // lines for lines it took (a VRF that removed the interface's address the next line puts
  // back, a VLAN it created): every other answer is a warning, and the apply goes on.
  std::vector<std::string> refusals;
  auto refuse = [&](const std::string& cmd, std::string why) {
    r.Logs.push_back(fmt::format("router refused {}: {}", cmd, why));
    refusals.push_back(std::move(why));
  };
  for (size_t i = 0; i < tr.Outputs.size() && i < session.size(); ++i) {
    const TypedLine& l = session[i];
    const std::string cmd = base::Quote(RedactSecrets(l.Text));
    std::string_view output = tr.Outputs[i];
    if (tr.Echoes) {
      const LineEcho e = EchoOf(output, l.Text, tr.Prompts[i]);
      if (e.Seen) output.remove_prefix(e.AnswerFrom);
      if (e.Seen && !e.Matches) {
        refuse(cmd, fmt::format("the router echoed {} for the line typed",
                                base::Quote(RedactSecrets(e.Text))));
      }
    }
    auto a = AnswerOf(output, tr.Echoes ? "" : l.Text);
    for (auto& x : a.Refusals) refuse(cmd, std::move(x));
    const bool planned = i >= kFirstPlanned && i - kFirstPlanned < plan.size();
    for (auto& n : a.Notices) {
      if (i == 0 && n.starts_with("Enter configuration commands")) continue;
      if (l.Until == TypedLine::Wait::kTextStart && IsTextInvitation(n)) continue;
      if (isMissingVRF(n)) {
        refuse(cmd, std::move(n));
        continue;
      }
      if (planned && isDuplicateSequence(n)) {
        if (auto why =
                duplicateRefusal(plan, i - kFirstPlanned, tr.Prompts, kFirstPlanned, before, n)) {
          refuse(cmd, std::move(*why));
          continue;
        }
      }
      r.Warnings.push_back(fmt::format("router noted on {}: {}", cmd, n));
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
                                   base::Quote(RedactSecrets(session[lastLine].Text))));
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
  // The cause may be many of the router's lines: the verdict quotes their beginning, so that
  // what is left and where the restore point is survive every cap.
  if (rerr) {
    r.Restore = fmt::format("restore after failed apply failed: {}; {}",
                            drivers::VerdictCause(r, RedactSecrets(rerr->message())), kLeft);
  } else if (!bad.empty() || !replaceDone(rtr)) {
    r.Restore =
        fmt::format("restore after failed apply failed: {}; {}",
                    drivers::VerdictCause(
                        r, bad.empty() ? "no \"Rollback Done\" in the answer" : join(bad, "; ")),
                    kLeft);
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
  // The command-line block as IOS reads a configuration file: outside a text (a banner, a
  // macro, a line's messages) each line trimmed, blank and '!' lines left out; a text's lines
  // exactly as the artifact has them, so the router holds what was given. An artifact whose
  // text never closes is refused before anything is sent.
  std::vector<std::string> lines;
  if (!useNCNative_) {
    auto planned = PlanTyping(artifact.ConfigText, false);
    if (!planned) {
      r.Success = false;
      r.Status = drivers::kStatusFailed;
      r.Errors.push_back(planned.error().message());
      return r;
    }
    std::vector<bool> verbatim;
    for (const auto& p : *planned) {
      // A text's opening line may hold its first piece, blanks at the end included.
      if (!p.InText && p.Line.Until != TypedLine::Wait::kTextStart) continue;
      if (verbatim.size() < p.Number) verbatim.resize(p.Number, false);
      verbatim[p.Number - 1] = true;
    }
    size_t number = 0;
    for (std::string_view line : base::Lines(artifact.ConfigText)) {
      if (const size_t n = number++; n < verbatim.size() && verbatim[n]) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        continue;
      }
      line = base::TrimSpace(line);
      if (!line.empty() && line[0] != '!') lines.emplace_back(line);
    }
    // XML carries no control byte but the tab (an ETX delimiter included), not even as a
    // character reference.
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto bad = std::find_if(lines[i].begin(), lines[i].end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t';
      });
      if (bad == lines[i].end()) continue;
      r.Success = false;
      r.Status = drivers::kStatusFailed;
      r.Errors.push_back(fmt::format(
          "line {} holds a control character (U+{:04X}) that NETCONF's XML cannot carry; nothing "
          "applied",
          base::Quote(RedactSecrets(base::TrimSpace(lines[i]))), static_cast<unsigned char>(*bad)));
      return r;
    }
  }
  // The restore point: a failed save lets the apply go on, but this deploy then has nothing to
  // roll back to, and the caller is told so.
  restorePoint_ = false;
  restoreFailed_ = false;
  if (auto st = ncSaveConfig(); st) {
    restorePoint_ = true;
    startupMayHoldChange_ = false;
    r.Logs.emplace_back("saved running-config checkpoint");
    drivers::ReportRestorePoint(opts,
                                "the router's startup configuration (saved before the first "
                                "change)");
  } else {
    restoreFailed_ = true;
    drivers::ReportRestorePoint(opts, "none: the save before the change failed");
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
    auto f = notRolledBack("");
    f.Restore = fmt::format("rollback failed: {}", drivers::VerdictCause(f, RedactSecrets(*why)));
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
    // The router's whole answer may be the cause: the verdict after it must survive the caps.
    r.Restore = fmt::format("restore after failed apply failed: {}",
                            drivers::VerdictCause(r, RedactSecrets(*why)));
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
