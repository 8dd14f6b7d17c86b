// Connection, deploy with the dead-man scheduler, commit, rollback, validation, health.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <set>

#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/drift.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/redact.h"
#include "internal/drivers/restore_context.h"
#include "internal/httpc/router_trust.h"

namespace nimbrook::mikrotik {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using drivers::DriverError;
using drivers::DriverResult;

namespace {

using namespace std::chrono_literals;

const char* const kRollbackPaths[] = {"/routing/filter/rule", "/routing/filter/address-list",
                                      "/routing/filter/community-list", "/ip/firewall/address-list",
                                      "/ipv6/firewall/address-list"};

// A restore undoes what an apply did, so it may take as long as the apply was allowed; an
// apply without a deadline (or a shorter one) leaves it this much, as the job worker gives a
// rollback after its time-out.
constexpr base::Duration kRestoreFloor = 5min;

// A disarm (a commit's, or a restore's before it) runs this long at most, under a context of
// its own rather than the caller's: the entry it removes fires within the scheduler's 2m
// interval.
constexpr base::Duration kDisarmBudget = 60s;

constexpr char kManualCheck[] = "manual verification required";
// A saved row whose add went out and got no answer: the router may hold it again.
constexpr char kMayBeBack[] = "may have been put back (its answer was lost)";
// What the dead-man entry does when it fires.
constexpr std::string_view kFires =
    "within 2m it removes the agent's filter rules, BGP connections and templates";

Error driverError(std::string category, std::string message, bool retryable) {
  return DriverError{std::move(category), redact(message), "", retryable}.ToError();
}

std::string lowerASCII(std::string_view s) { return base::ToLowerASCII(s); }

}  // namespace

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

Driver::~Driver() {
  if (api_) (void)api_->Close();
}

int64_t atoiOrZero(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return 0;
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (!neg) {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10)
        return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    } else {
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10)
        return std::numeric_limits<int64_t>::min();
      v = v * 10 - d;
    }
  }
  return v;
}

std::optional<base::WallTime> parseRouterTime(std::string_view s) {
  // Exactly "YYYY-MM-DD HH:MM:SS".
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto num = [&](size_t pos, size_t len, int* out) {
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &se))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // Years far from now would overflow the nanosecond time point; no router clock holds them.
  if (y < 1900 || y > 2200) return std::nullopt;
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return base::WallTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se);
}

std::string formatRouterTime(base::WallTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string safetyScript() {
  return fmt::format(
      "/system/scheduler/remove [find where name=\"{}\"]; "
      "/routing/filter/rule remove [find where comment~\"nimbrook\"]; "
      "/routing/bgp/connection remove [find where comment~\"nimbrook\"]; "
      "/routing/bgp/template remove [find where comment~\"nimbrook\"]; "
      ":log warning \"nimbrook safety rollback executed (scheduler self-removed)\"",
      kSchedulerName);
}

std::string redact(std::string_view text) { return drivers::RedactSecrets(text); }

base::Error redact(const base::Error& e) {
  std::string text = drivers::RedactSecrets(e.message());
  if (text == e.message()) return e;
  // The masked text stands alone; what callers judge the failure by goes with it.
  Error out(std::move(text), e.code());
  if (drivers::IsRefusedExtraSession(e)) {
    out.WithPayload(drivers::RefusedExtraSession{});
  } else if (base::IsLoginRefused(e)) {
    out.WithPayload(base::LoginRefused{});
  } else if (e.payload<base::ClosedByPeer>() != nullptr) {
    out.WithPayload(base::ClosedByPeer{});
  }
  return out;
}

// The text masker's rule of which names are secrets, so that a value is masked alike in a line
// and in an attribute.
bool secretAttribute(std::string_view name) { return drivers::SecretName(name); }

std::string restorePointLine(const rosapi::SavedRow& row) {
  // Masked by attribute, never by the text masker: a comment such as "nimbrook key accounts"
  // would lose its closing quote there, and the line would run into the next one.
  return rosapi::ExportLine(row, secretAttribute, drivers::kRedacted);
}

std::vector<std::string> restorePointFile(const std::vector<rosapi::SavedRow>& rows,
                                          const std::vector<rosapi::RestoreResult::Held>& now) {
  using Held = rosapi::RestoreResult::Held;
  std::vector<std::string> out = {
      "# The agent's own rows of this router as they were before the deploy, one RouterOS "
      "terminal command a row.",
      "# Pasted into the router's terminal, each line that is not a comment adds its row as a "
      "new one (a filter rule at the end of its chain); nothing is removed and no row the router "
      "holds is changed.",
      fmt::format("# A secret value reads {}: type it in before pasting its line.",
                  drivers::kRedacted)};
  if (now.size() == rows.size()) {
    out.push_back(
        "# A row the router held when the restore ended is a comment (\"# held now: ...\"), as is "
        "one it may hold: pasting the file as it stands adds only the rows it lacked then.");
  } else {
    out.push_back(
        "# No restore ran (the router was not reached, or no time was left): which of these rows "
        "it holds now is not known, and a line pasted whose row it holds adds that row a second "
        "time. Check each first.");
  }
  out.reserve(out.size() + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string line = restorePointLine(rows[i]);
    switch (now.size() == rows.size() ? now[i] : Held::No) {
      case Held::No:
        break;
      case Held::Yes:
        line = "# held now: " + line;
        break;
      case Held::Other:
        line =
            "# held now in another form (a row the agent could not remove stands in its place); "
            "paste only once that row is gone: " +
            line;
        break;
      case Held::Maybe:
        line = fmt::format("# {}; paste only if the router does not hold it: {}", kMayBeBack, line);
        break;
      case Held::Unknown:
        line =
            "# not known whether the router holds it (its menu could not be read); paste "
            "only if it does not: " +
            line;
        break;
    }
    out.push_back(std::move(line));
  }
  return out;
}

drivers::CancelWatch Driver::watch(const base::Context& ctx) const {
  if (!api_) return {};
  // The watcher shares the client: after a reconnect it may still close the old one, whose
  // descriptor lives until the last owner lets go.
  return drivers::CloseOnCancel(ctx, {[c = api_] { (void)c->Close(); }});
}

Result<std::shared_ptr<rosapi::Client>> Driver::dial(const base::Context& ctx) {
  rosapi::DialOptions o;
  o.clock = clock_;
  const int port = int(target_.Port);
  if (port == kPortTLS) {
    auto trust = httpc::RouterTrust::Load(auth_.RouterCAFile);
    if (!trust) return Fail(trust.error());
    o.trust = *trust;
  }
  drivers::DialGate& gate = gate_ != nullptr ? *gate_ : drivers::DefaultDialGate();
  return gate.Dial(ctx, target_.Host, target_.RouterID, [&] {
    return port == kPortTLS
               ? rosapi::Client::DialTLS(ctx, target_.Host, port, auth_.Username, auth_.Password, o)
               : rosapi::Client::Dial(ctx, target_.Host, port, auth_.Username, auth_.Password, o);
  });
}

Result<rosapi::Client*> Driver::live(Link& l) {
  if (!api_) return base::Failf("not connected");
  if (!api_->broken() || l.ctx.Done()) return api_.get();
  if (l.lost) return Fail(*l.lost);
  if (l.redialed) return api_.get();
  l.redialed = true;
  const Error why = api_->stepError().value_or(Error("connection lost"));
  l.watch.Stop();
  (void)api_->Close();
  auto c = dial(l.ctx);
  if (!c) {
    // The old client stays, closed: a later operation (the restore) dials again.
    l.lost = base::Errorf("{}; redial failed: {}", why.message(), c.error().message());
    return Fail(*l.lost);
  }
  api_ = *c;
  l.watch = watch(l.ctx);
  return api_.get();
}

Status Driver::Connect(const base::Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) {
  target_ = target;
  if (target_.Port == 0) target_.Port = kPortPlain;
  auth_ = auth;
  auto c = dial(ctx);
  if (!c) {
    return Fail(
        redact(base::wrap(c.error(), "routeros api connect {}:{}", target_.Host, target_.Port)));
  }
  api_ = *c;
  return {};
}

Status Driver::Disconnect(const base::Context&) {
  if (!api_) return {};
  auto s = api_->Close();
  api_.reset();
  return s;
}

Result<drivers::CapabilityResult> Driver::ValidateCapabilities(const base::Context&,
                                                               const client::Artifact& artifact) {
  return drivers::PlatformCapability(artifact, kPlatform);
}

Result<base::WallTime> Driver::readRouterClock(Link& l) {
  auto row = onLive(l, [&](rosapi::Client& c) { return c.GetSystemClock(l.ctx); });
  if (!row) return Fail(row.error());
  rosapi::Row r = row->value_or(rosapi::Row{});
  const std::string& date = rosapi::Get(r, "date");
  const std::string& time = rosapi::Get(r, "time");
  if (date.empty() || time.empty()) {
    std::string text = "map[";
    bool first = true;
    for (const auto& [k, v] : r) {
      if (!first) text += " ";
      first = false;
      text += k + ":" + v;
    }
    text += "]";
    return base::Failf("incomplete /system/clock record: {}", text);
  }
  auto t = parseRouterTime(base::TrimSpace(date + " " + time));
  if (!t) return base::Failf("could not parse /system/clock: {} {}", date, time);
  return *t;
}

namespace {

// The snapshot text of saved rows: one export line each, in snapshot order.
std::string snapshotText(const std::vector<rosapi::SavedRow>& rows) {
  size_t n = 0;
  for (const auto& r : rows) n += r.Line.size() + 1;
  std::string text;
  text.reserve(n);
  for (const auto& r : rows) {
    text += r.Line;
    text.push_back('\n');
  }
  return text;
}

}  // namespace

Result<std::string> Driver::snapshotFilterRules(const base::Context& ctx,
                                                std::vector<rosapi::SavedRow>* rows) {
  if (!api_) return base::Failf("not connected");
  auto saved = api_->SaveOwned(ctx);
  if (!saved) return Fail(saved.error());
  std::string text = snapshotText(*saved);
  if (rows != nullptr) *rows = std::move(*saved);
  return text;
}

std::string Driver::preApplySnapshot() const {
  return preApply_ ? snapshotText(preApply_->rows) : std::string();
}

base::Duration Driver::restoreBudget() const {
  return std::max(kRestoreFloor, applyLimit_.value_or(kRestoreFloor));
}

Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                             const drivers::ManagedScope&) {
  auto w = watch(ctx);
  Link l{ctx, w};
  return onLive(l, [&](rosapi::Client&) { return snapshotFilterRules(ctx); });
}

Status Driver::reconnectForDisarm(const base::Context& ctx) {
  if (api_) (void)api_->Close();
  api_.reset();
  if (target_.Port == 0) target_.Port = kPortPlain;
  auto c = dial(ctx);
  if (!c) return Fail(base::wrap(c.error(), "dial {}:{}", target_.Host, target_.Port));
  api_ = *c;
  return {};
}

Status Driver::removeEntry(const base::Context& ctx) {
  auto left = rosapi::SchedulerLeft::Untouched;
  auto s = api_->RemoveScheduler(ctx, kSchedulerName, &left);
  if (s) {
    safetyActive_ = false;
    doubt_ = Doubt::None;
    return s;
  }
  // What this attempt showed of the entry; one that showed nothing leaves what was known.
  switch (left) {
    case rosapi::SchedulerLeft::Shown:
      doubt_ = Doubt::None;
      break;
    case rosapi::SchedulerLeft::Answered:
      doubt_ = Doubt::RemovalAnswered;
      break;
    case rosapi::SchedulerLeft::Unknown: {
      // The agent stopped waiting (the word bound, the disarm's budget, its own close), the
      // router ended the session in its answer, or it cut the connection with no answer at all.
      const Error& e = s.error();
      const bool waited =
          e.Is(std::errc::timed_out) || e.Is(std::errc::operation_canceled) || api_->closed();
      if (waited) {
        doubt_ = Doubt::RemovalLate;
      } else if (e.message().find("connection closed by the router") != std::string::npos) {
        doubt_ = Doubt::RemovalEnded;
      } else {
        doubt_ = Doubt::RemovalUnanswered;
      }
      break;
    }
    case rosapi::SchedulerLeft::Gone:
    case rosapi::SchedulerLeft::Untouched:
      break;
  }
  return s;
}

Status Driver::disarmSafety(const base::Context& ctx) {
  if (!safetyActive_) return {};
  // A client out of step would read another command's reply as the scheduler print's: the
  // entry would stay armed while the disarm says it is gone. Dial afresh first.
  if (!api_ || api_->broken()) {
    if (auto s = reconnectForDisarm(ctx); !s) {
      return Fail(base::wrap(s.error(), "reconnect for disarm"));
    }
  }
  if (auto s = removeEntry(ctx); !s) {
    if (auto rc = reconnectForDisarm(ctx); !rc) {
      return Fail(
          base::wrap(rc.error(), "disarm failed ({}) and reconnect failed", s.error().message()));
    }
    if (auto again = removeEntry(ctx); !again) {
      return Fail(base::wrap(again.error(), "disarm still failing after reconnect"));
    }
  }
  return {};
}

Status Driver::disarmOnOwnBudget() {
  auto [dctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kDisarmBudget);
  auto s = disarmSafety(dctx);
  cancel();
  return s;
}

std::pair<base::Context, base::Context::CancelFunc> Driver::afterDisarm(
    const base::Context& ctx, std::vector<std::string>& logs) {
  if (!ctx.Done()) return {ctx, [] {}};
  logs.push_back(redact(fmt::format(
      "the operation's context ended during the disarm ({}); restoring under a fresh {} context",
      ctx.Err().value_or(base::ContextCanceledError()).message(),
      base::FormatDuration(restoreBudget()))));
  return base::Context::WithTimeout(ctx.Lifeline(), restoreBudget());
}

std::string Driver::armedNote() const {
  auto mayBeGone = [](std::string_view answered) {
    return fmt::format(
        "the safety rollback scheduler may have been removed: {}; if /system/scheduler still "
        "shows {}, {}; if not, nothing on the router undoes the deploy",
        answered, kSchedulerName, kFires);
  };
  switch (doubt_) {
    case Doubt::RemovalUnanswered:
      return mayBeGone(
          "its removal went out and no answer came back before the router ended the connection");
    case Doubt::RemovalEnded:
      return mayBeGone(
          "its removal went out and the router ended the session in its answer, which may "
          "have come after the removal ran");
    case Doubt::RemovalLate:
      return mayBeGone(
          "its removal went out and its answer had not come when the agent stopped waiting (a "
          "busy router answers late)");
    case Doubt::RemovalAnswered:
      return mayBeGone(
          "the router answered its removal as done, and no look at /system/scheduler after it "
          "was answered");
    case Doubt::Creation:
      return fmt::format(
          "the safety rollback scheduler may be armed: its creation went out and the agent read "
          "no answer to it; if /system/scheduler shows {}, {}",
          kSchedulerName, kFires);
    case Doubt::None:
      break;
  }
  return fmt::format("the safety rollback scheduler stays armed: {}", kFires);
}

Result<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto w = watch(ctx);
  if (!api_) return Fail(driverError("connection_error", "not connected to router", true));
  const auto start = clock_->Monotonic();
  applyLimit_ = ctx.Remaining();
  DriverResult res;
  auto log = [&](std::string line) { res.Logs.push_back(redact(line)); };
  log(fmt::format("applying config to MikroTik {} via RouterOS API", target_.Host));
  if (opts.DryRun) {
    log("DRY RUN: skipping RouterOS API apply");
    res.Success = true;
    res.Status = drivers::kStatusSkipped;
    return res;
  }
  // A line the applier cannot read would fail the apply only after the clean-up: the router is
  // left untouched instead.
  if (auto s = rosapi::CheckConfigText(artifact.ConfigText); !s) {
    log("apply aborted — nothing was changed on the router");
    res.Status = drivers::kStatusFailed;
    return Fail(drivers::WithPartial(
        driverError("apply_error",
                    fmt::format("RouterOS API apply failed: {}", s.error().message()), false),
        res));
  }
  // Steps before the first change may go on over a new connection.
  Link l{ctx, w};
  if (auto t = readRouterClock(l)) {
    applyStartedRouterTime_ = *t;
  } else {
    applyStartedRouterTime_.reset();
    log(fmt::format("warning: could not read /system/clock for ghost-session check: {}",
                    t.error().message()));
  }
  if (auto s = onLive(l, [&](rosapi::Client& c) { return c.RemoveScheduler(ctx, kSchedulerName); });
      !s) {
    log(fmt::format("ABORT: could not evict stale safety-rollback scheduler: {}",
                    s.error().message()));
    log("apply aborted — router-side scheduler would wipe any changes we push");
    res.Status = drivers::kStatusFailed;
    return Fail(drivers::WithPartial(
        driverError("apply_error",
                    fmt::format("stale safety scheduler eviction failed: {}", s.error().message()),
                    true),
        res));
  }
  log("stale safety-rollback scheduler evicted (idempotent)");
  // The restore point comes before any change: without it nothing the clean-up removes could
  // be brought back, so the apply stops here with the router untouched.
  Snapshot snap;
  auto text = snapshotFilterRules(ctx, &snap.rows);
  if (!text) {
    log(fmt::format("ABORT: could not snapshot pre-apply state: {}", text.error().message()));
    log("apply aborted — nothing was changed on the router");
    res.Status = drivers::kStatusFailed;
    return Fail(drivers::WithPartial(
        driverError("apply_error",
                    fmt::format("pre-apply snapshot failed: {}", text.error().message()), true),
        res));
  }
  preApply_ = std::move(snap);
  log(fmt::format("pre-apply snapshot taken ({} chars)", text->size()));
  // RouterOS keeps no copy of its own: the snapshot lives in this process only.
  drivers::ReportRestorePoint(
      opts, fmt::format("the agent's in-memory snapshot of {} filter rules taken before the "
                        "change (lost when the agent stops); {}",
                        preApply_->rows.size(),
                        preApply_->rows.empty()
                            ? "no safety scheduler is armed (the router held none of the "
                              "agent's rows)"
                            : "a safety scheduler, armed next, removes the agent's rules (not "
                              "its address-list entries) 2 minutes on unless the deploy is "
                              "confirmed"));
  if (!preApply_->rows.empty()) {
    if (auto s = api_->CreateScheduler(ctx, kSchedulerName, safetyScript(), kSchedulerInterval);
        !s) {
      log(fmt::format("warning: could not arm safety rollback scheduler: {}", s.error().message()));
      // The add may have reached the router before the connection went: taken as armed, so
      // every disarm removes it (an entry that is not there counts as removed).
      if (api_->broken()) {
        safetyActive_ = true;
        doubt_ = Doubt::Creation;
      }
    } else {
      safetyActive_ = true;
      doubt_ = Doubt::None;
      log("safety rollback scheduler armed (2m timeout)");
    }
  }
  auto cr = api_->Cleanup(ctx, rosapi::kOwnedPrefix, rosapi::kMarker, rosapi::OwnedCommentPaths());
  log(fmt::format("cleanup: chain-prefix removed={} listprefix removed={}", cr.ChainPrefixRemoved,
                  cr.ListPrefixRemoved));
  if (cr.ChainPrefixErr) {
    log(fmt::format("cleanup: chain-prefix partial failure (removed={}): {}", cr.ChainPrefixRemoved,
                    cr.ChainPrefixErr->message()));
  }
  if (cr.ListPrefixErr) {
    log(fmt::format("cleanup: list-prefix partial failure (removed={}): {}", cr.ListPrefixRemoved,
                    cr.ListPrefixErr->message()));
  }
  for (const auto& p : cr.ByPath) {
    if (p.Err) {
      log(fmt::format("cleanup: {} removed={}, partial failure: {}", p.Path, p.Removed,
                      p.Err->message()));
    } else {
      log(fmt::format("cleanup: {} removed={}", p.Path, p.Removed));
    }
  }
  // A row the operator marked as the agent's is removed too: each one gone for good is named.
  for (const auto& name : rowsNotPutBack(artifact.ConfigText, preApply_->rows)) {
    log("cleanup: removed, not put back by this deploy: " + name);
  }
  if (cr.ChainPrefixErr) {
    w.Stop();
    return failAndRestore(
        ctx, res,
        fmt::format("RouterOS filter-rule cleanup failed: {}", cr.ChainPrefixErr->message()), true);
  }
  // A step whose reply was cut off or late left the connection out of step: what that step and
  // the ones after it did is not known, so nothing is pushed on top; the restore runs over a
  // new connection. (A context that ended is the apply's own failure, below.)
  if (auto e = api_->stepError(); e && !ctx.Done()) {
    w.Stop();
    return failAndRestore(ctx, res, fmt::format("RouterOS cleanup failed: {}", e->message()), true);
  }
  size_t attempted = 0;
  std::vector<std::string> said;
  auto applied = api_->ApplyConfigText(ctx, artifact.ConfigText, &attempted, &said);
  // What a line did short of what it says (a remove that found nothing to remove) is the
  // operator's to read, whatever the outcome.
  for (const auto& line : said) {
    res.Warnings.push_back(redact(line));
    log("warning: " + line);
  }
  // Applied means applied on a connection still in step. ApplyConfigText checks that after
  // each line; a text without a command line sends nothing, and this is then the only look at
  // a connection the clean-up left out of step when the context ended.
  if (auto e = api_->stepError(); applied && e) applied = Fail(*e);
  preApply_->beyond = rosapi::LinesBeyondRestore(artifact.ConfigText, attempted);
  if (auto& s = applied; !s) {
    // The restore runs on its own context: the caller's may be what ended the apply.
    w.Stop();
    if (ctx.Done()) {
      log(fmt::format("context ended during the apply ({}); restoring under a fresh {} context",
                      ctx.Err()->message(), base::FormatDuration(restoreBudget())));
    }
    return failAndRestore(ctx, res,
                          fmt::format("RouterOS API apply failed: {}", s.error().message()), false);
  }
  log("RouterOS API: applied address-list entries and filter rules");
  log("note: changes are immediately active — safety rollback armed until validation passes");
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  res.NeedsConfirm = true;
  res.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start).count();
  return res;
}

namespace {

// At most this many objects are named in an error; the job log names every one.
constexpr size_t kNamedInError = 8;

// One object a line: the router's reason ends its line, so masking a secret in it (up to the
// next blank) never eats the text after it.
std::string listed(std::string_view what, const std::vector<rosapi::RestoreFailure>& items,
                   size_t* named) {
  std::string out;
  for (const auto& f : items) {
    if (*named == kNamedInError) break;
    ++*named;
    out += fmt::format("\n{}: {}: {}", what, f.Object, f.Why);
  }
  return out;
}

// What a restore that is not complete left: its verdict, first in the job's error, and the
// objects it left, one a line with the router's reason.
// armed: what the result says of a dead-man entry the restore left in place, or nothing.
struct shortfall {
  std::string verdict, objects;
};
shortfall restoreShortfall(const rosapi::RestoreResult& rr, std::string_view armed, size_t saved) {
  if (rr.NotTried) {
    std::string text = fmt::format(
        "restore not attempted — {}; the restore point ({} object(s)) goes with this result",
        kManualCheck, saved);
    if (!armed.empty()) fmt::format_to(std::back_inserter(text), "; {}", armed);
    return {text + "; " + rr.NotTried->message(), ""};
  }
  size_t named = 0;
  std::string list = listed("left on the router", rr.Left, &named);
  list += listed("not put back", rr.Missing, &named);
  list += listed(kMayBeBack, rr.MayBeBack, &named);
  list += listed("not in its place", rr.Misplaced, &named);
  if (const size_t all =
          rr.Left.size() + rr.Missing.size() + rr.MayBeBack.size() + rr.Misplaced.size();
      all > named) {
    list += fmt::format("\nand {} more (listed in the job log)", all - named);
  }
  if (!list.empty()) list.erase(0, 1);  // each line began with its break
  return {
      fmt::format("restore partial — {}; the restore point ({} object(s)) goes with this result",
                  kManualCheck, saved),
      list};
}

}  // namespace

// A failed apply puts the pre-apply snapshot back exactly as Rollback does.
Result<DriverResult> Driver::failAndRestore(const base::Context& ctx, DriverResult& res,
                                            std::string message, bool retryable) {
  res.Status = drivers::kStatusFailed;
  res.Logs.push_back("restoring the pre-apply configuration");
  const size_t saved = preApply_->rows.size();
  auto [rctx, cancel] = base::Context::WithTimeout(ctx.Lifeline(), restoreBudget());
  const rosapi::RestoreResult rr = restore(rctx, res);
  cancel();
  // How the restore ended goes first in the job's error; what the router said of each object
  // it left, last.
  if (rr.Complete()) {
    res.Restored = true;
    res.Restore = "restored pre-apply configuration";
  } else {
    auto [verdict, objects] = restoreShortfall(rr, safetyActive_ ? armedNote() : "", saved);
    res.Restore = redact(verdict);
    res.RouterOutput = redact(objects);
    res.Warnings.push_back(kManualCheck);
  }
  return Fail(drivers::WithPartial(driverError("apply_error", message, retryable), res));
}

rosapi::RestoreResult Driver::restore(const base::Context& ctx, DriverResult& res) {
  auto log = [&](std::string line) { res.Logs.push_back(redact(line)); };
  rosapi::RestoreResult out;
  // The restore point goes with the result whole, each row a terminal line masked by attribute
  // only, so it can be pasted once the masked values are typed in. A row the router holds, or
  // may hold, is written as a comment the terminal skips, saying so: pasted as it stands it
  // would be a second copy.
  auto keepRestorePoint = [&] { res.RestorePoint = restorePointFile(preApply_->rows, out.Now); };
  // Nothing is tried: the entry, when armed, stays as it is (its script is then the only undo),
  // and the restore point goes with the result and, as far as it keeps lines, the job log,
  // where the word rule masks it as every log line (a comment may hold a secret after a secret
  // word).
  auto notTried = [&](std::string why) {
    log("snapshot restore failed: not attempted: " + why);
    out.NotTried = Error(std::move(why));
    keepRestorePoint();
    for (const auto& row : preApply_->rows) log("not restored: " + restorePointLine(row));
    if (safetyActive_) log(armedNote());
    return out;
  };
  auto unreachable = [&](const Error& e) {
    return notTried("the router could not be reached: " + e.message());
  };
  // A context that has already ended (at shut-down) lets nothing run: removing the entry first
  // would leave the deploy with neither the restore nor the router's own undo.
  if (ctx.Done()) {
    return notTried(fmt::format("the operation's context ended before it could start: {}",
                                ctx.Err().value_or(base::ContextCanceledError()).message()));
  }
  // A connection that failed or was closed cannot be trusted to be in step: dial afresh.
  if (!api_ || api_->broken()) {
    if (api_) (void)api_->Close();
    api_.reset();
    auto c = dial(ctx);
    if (!c) return unreachable(c.error());
    api_ = *c;
  }
  auto w = watch(ctx);
  // The entry goes first: its script removes owned rules, connections and templates, so left
  // armed it would undo the restore, complete or not. Once its removal may have gone out,
  // nothing but the restore undoes the deploy: the disarm runs on its own budget and the
  // restore follows it, whatever became of ctx meanwhile.
  const bool armed = safetyActive_;
  auto disarmed = disarmOnOwnBudget();
  auto [rctx, rcancel] = afterDisarm(ctx, res.Logs);
  if (!disarmed && (!api_ || api_->broken())) {
    // The disarm's connection went (a busy router's late answer, or a cut) and its own redial
    // did not help within its budget. A busy router answers again a moment later: one fresh
    // dial within the restore's budget, a look at the entry on it, and the restore follows.
    log(fmt::format("the disarm left no usable connection ({}); dialling afresh for the restore",
                    disarmed.error().message()));
    w.Stop();
    if (api_) (void)api_->Close();
    api_.reset();
    auto c = dial(rctx);
    if (!c) {
      rcancel();
      return unreachable(base::Errorf("{} (after the disarm: {})", c.error().message(),
                                      disarmed.error().message()));
    }
    api_ = *c;
    w = watch(rctx);
    disarmed = removeEntry(rctx);
    if (!disarmed && api_->broken()) {
      rcancel();
      return notTried(fmt::format(
          "the router took a new connection but did not answer the look at /system/scheduler on "
          "it: {}",
          disarmed.error().message()));
    }
  }
  std::optional<rosapi::RestoreFailure> scheduler;
  if (!disarmed) {
    std::string why =
        "not removed, it stays armed: " + std::string(kFires) + ", those just put back included";
    if (doubt_ == Doubt::RemovalUnanswered || doubt_ == Doubt::RemovalEnded ||
        doubt_ == Doubt::RemovalLate || doubt_ == Doubt::RemovalAnswered) {
      why = "may not have been removed: verify /system/scheduler";
    }
    if (doubt_ == Doubt::Creation) why = "not removed, and may be armed: verify /system/scheduler";
    scheduler = rosapi::RestoreFailure{fmt::format("/system/scheduler {}", kSchedulerName),
                                       fmt::format("{}: {}", why, disarmed.error().message())};
  } else if (armed) {
    log("safety rollback scheduler removed");
  }
  // The watch follows the client the restore runs on: the disarm may have dialled a new one.
  w = watch(rctx);
  out = api_->Restore(rctx, preApply_->rows);
  w.Stop();
  rcancel();
  if (scheduler) out.Left.insert(out.Left.begin(), *scheduler);
  for (const auto& line : preApply_->beyond) {
    out.Left.push_back(
        {line, "its effect is not undone: a restore puts back only the agent's own rows"});
  }
  log(fmt::format("restore: removed {} owned object(s), left {} unchanged, put back {} of {}",
                  out.Removed.size(), out.Unchanged.size(), out.Restored.size(),
                  preApply_->rows.size() - out.Unchanged.size()));
  for (const auto& f : out.Left) log(fmt::format("left on the router: {}: {}", f.Object, f.Why));
  for (const auto& f : out.Missing) log(fmt::format("not put back: {}: {}", f.Object, f.Why));
  for (const auto& f : out.MayBeBack) log(fmt::format("{}: {}: {}", kMayBeBack, f.Object, f.Why));
  for (const auto& f : out.Misplaced) log(fmt::format("not in its place: {}: {}", f.Object, f.Why));
  if (out.Complete()) {
    log("pre-apply snapshot restored");
    preApply_.reset();
  } else {
    keepRestorePoint();
  }
  return out;
}

Result<DriverResult> Driver::Commit(const base::Context& ctx) {
  // The caller's end closes the client current at the start, so a first attempt blocked on it
  // ends; the disarm then goes on over a new connection under its own budget, which the
  // caller's end does not reach. A job that times out mid-disarm still confirms a validated
  // deploy: left armed, the entry would remove it within 2m.
  auto w = watch(ctx);
  DriverResult res;
  auto s = disarmOnOwnBudget();
  if (!s) {
    res.Status = drivers::kStatusFailed;
    res.Logs = {
        "MikroTik Commit: safety rollback disarm FAILED — scheduler may still be armed and will "
        "wipe config",
        redact(fmt::format("error: {}", s.error().message()))};
    return Fail(drivers::WithPartial(
        driverError("apply_error",
                    fmt::format("safety rollback disarm failed: {}", s.error().message()), true),
        res));
  }
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  res.Logs = {"MikroTik: safety rollback disarmed — deploy confirmed"};
  return res;
}

Result<DriverResult> Driver::Rollback(const base::Context& ctx) {
  DriverResult res;
  if (!preApply_) {
    if (!api_) {
      // Its reason goes with it, whoever tells the failure.
      res.Status = drivers::kStatusFailed;
      res.Logs = {"not connected"};
      res.Errors = {"not connected"};
      res.Warnings = {kManualCheck};
      res.Restore = fmt::format("not rolled back: not connected, and no pre-apply snapshot — {}",
                                kManualCheck);
      return res;
    }
    if (ctx.Done()) {
      // Nothing can run (shut-down); an armed entry is left to do what it can.
      res.Logs = {"no pre-apply snapshot available; removing Nimbrook-managed objects only",
                  redact(fmt::format(
                      "not attempted: the operation's context ended before it could start: {}",
                      ctx.Err().value_or(base::ContextCanceledError()).message()))};
      if (safetyActive_) res.Logs.push_back(armedNote());
      res.Status = drivers::kStatusFailed;
      res.Warnings = {kManualCheck};
      res.Restore = fmt::format(
          "not rolled back: no pre-apply snapshot, and the operation's context ended before "
          "anything could run — {}",
          kManualCheck);
      return res;
    }
    auto w = watch(ctx);
    if (auto s = disarmOnOwnBudget(); !s) {
      res.Logs.push_back(
          redact(fmt::format("WARNING: safety-scheduler disarm failed: {}", s.error().message())));
      res.Logs.push_back(
          "the router-side scheduler may still fire within 2m; verify /system/scheduler after "
          "rollback");
    }
    res.Logs.push_back("no pre-apply snapshot available; removing Nimbrook-managed objects only");
    // The removals follow the disarm as a restore does, on the client they run on (the disarm
    // may have dialled anew).
    auto [rctx, rcancel] = afterDisarm(ctx, res.Logs);
    w = watch(rctx);
    Link l{rctx, w};
    for (const char* path : kRollbackPaths) {
      if (!api_) break;
      if (auto s = onLive(
              l, [&](rosapi::Client& c) { return c.RemoveByComment(rctx, path, rosapi::kMarker); });
          !s) {
        res.Logs.push_back(
            redact(fmt::format("warning: remove from {}: {}", path, s.error().message())));
      }
    }
    w.Stop();
    rcancel();
    res.Status = drivers::kStatusPartial;
    res.Warnings = {kManualCheck};
    res.Restore = fmt::format(
        "rollback partial: no pre-apply snapshot, so only the agent's own objects were removed "
        "— {}",
        kManualCheck);
    return res;
  }
  // At shut-down the caller's context has ended: the restore is not started and the entry
  // stays armed (restore explains why), rather than a restore the process may not live to end.
  drivers::RestoreContext rc(ctx, restoreBudget());
  if (rc.fresh()) res.Logs.push_back(rc.Note());
  const rosapi::RestoreResult rr = restore(rc.ctx(), res);
  if (rr.Complete()) {
    res.Success = res.Restored = true;
    res.Status = drivers::kStatusSuccess;
    res.Restore = "restored pre-apply configuration";
    return res;
  }
  res.Status = rr.NotTried ? drivers::kStatusFailed : drivers::kStatusPartial;
  res.Warnings = {kManualCheck};
  auto [verdict, objects] =
      restoreShortfall(rr, safetyActive_ ? armedNote() : "", preApply_->rows.size());
  res.Restore = redact(verdict);
  res.RouterOutput = redact(objects);
  return res;
}

Result<std::vector<std::string>> Driver::detectGhostSessions(Link& l) {
  std::vector<std::string> out;
  if (!api_ || !applyStartedRouterTime_) return out;
  auto sessions = onLive(l, [&](rosapi::Client& c) { return c.GetBGPSessions(l.ctx); });
  if (!sessions) return Fail(sessions.error());
  const auto threshold = *applyStartedRouterTime_ - std::chrono::seconds(60);
  for (const auto& row : *sessions) {
    const std::string& name = rosapi::Get(row, "name");
    if (!name.starts_with(rosapi::kOwnedPrefix)) continue;
    if (lowerASCII(rosapi::Get(row, "established")) == "true") continue;
    auto last = parseRouterTime(rosapi::Get(row, "last-started"));
    if (!last || !(*last < threshold)) continue;
    out.push_back(fmt::format(
        "peer {} (AS {}, session {}): last-started={} before apply-start={} — RouterOS lockout "
        "cache",
        rosapi::Get(row, "remote.address"), rosapi::Get(row, "remote.as"), name,
        rosapi::Get(row, "last-started"), formatRouterTime(*applyStartedRouterTime_)));
  }
  return out;
}

Result<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx,
                                                const client::Artifact& artifact) {
  auto w = watch(ctx);
  DriverResult res;
  if (!api_) {
    res.Status = drivers::kStatusSkipped;
    res.Logs = {"not connected"};
    return res;
  }
  res.Logs.push_back("running post-deploy validation");
  Link l{ctx, w};
  // A read that failed checked nothing: the validation fails rather than pass unseen.
  std::vector<std::string> failed;
  // Counted as the rows stream: a routing-filter address list may be a full prefix list.
  auto countMarked = [&](const std::string& path) -> Result<int> {
    int n = 0;
    auto s = onLive(l, [&](rosapi::Client& c) {
      return c.PrintRows(ctx, path + "/print", {}, [&](rosapi::Row&& row) -> size_t {
        n += rosapi::Get(row, "comment") == rosapi::kMarker;
        return 0;
      });
    });
    if (!s) return Fail(s.error());
    return n;
  };
  if (auto r = countMarked("/routing/filter/rule")) {
    res.Logs.push_back(fmt::format("Nimbrook-managed filter rules present: {}", *r));
  } else {
    failed.push_back(redact(fmt::format("could not query filter rules: {}", r.error().message())));
  }
  if (auto r = countMarked("/routing/filter/address-list")) {
    res.Logs.push_back(
        fmt::format("Nimbrook-managed routing filter address-list entries present: {}", *r));
  } else {
    failed.push_back(redact(
        fmt::format("could not query routing filter address lists: {}", r.error().message())));
  }
  // The objects themselves, by whole name: each the artifact adds is there, each the clean-out
  // or the artifact removed is gone.
  if (auto rows = cleanedRows(l); !rows) {
    failed.push_back(redact(fmt::format("could not read the agent's rows to check the deploy: {}",
                                        rows.error().message())));
  } else if (std::string why = postDeployMismatch(artifact.ConfigText, *rows); !why.empty()) {
    failed.push_back(std::move(why));
  }
  if (auto r = onLive(l, [&](rosapi::Client& c) { return c.GetBGPPeers(ctx); })) {
    int est = 0;
    for (const auto& row : *r) {
      std::string st = rosapi::Get(row, "state");
      if (st.empty()) st = rosapi::Get(row, "established");
      if (lowerASCII(st) == "established" || st == "true") ++est;
    }
    res.Logs.push_back(fmt::format("BGP peers: {} total, {} established", r->size(), est));
  } else {
    failed.push_back(redact(fmt::format("could not query BGP peers: {}", r.error().message())));
  }
  auto found = detectGhostSessions(l);
  if (!found) {
    failed.push_back(redact(fmt::format(
        "could not query BGP sessions for the stale-session check: {}", found.error().message())));
  }
  const std::vector<std::string> ghosts = found.value_or(std::vector<std::string>{});
  if (!ghosts.empty()) {
    for (const auto& g : ghosts) res.Logs.push_back("MT_LOCKOUT_REQUIRES_REBOOT: " + g);
    res.Logs.push_back(
        "BGP session(s) above resurfaced from RouterOS's lockout cache with stale last-started "
        "timestamps. The router needs a reboot to clear the cache (cleanup-then-add does not).");
    res.Status = drivers::kStatusValidationError;
    res.Errors = ghosts;
    return res;
  }
  if (!failed.empty()) {
    res.Status = drivers::kStatusFailed;
    res.Errors = std::move(failed);
    return res;
  }
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  return res;
}

Result<std::vector<rosapi::SavedRow>> Driver::cleanedRows(Link& l) {
  const base::Context& ctx = l.ctx;
  return onLive(l, [&](rosapi::Client& c) -> Result<std::vector<rosapi::SavedRow>> {
    std::vector<rosapi::SavedRow> out;
    rosapi::KeptBudget budget;
    for (const auto& path : rosapi::CleanedPaths()) {
      auto s = c.PrintRows(
          ctx, path + "/print", {},
          [&](rosapi::Row&& r) -> size_t {
            if (!rosapi::CleanedRow(path, r)) return 0;
            const size_t had = out.capacity();
            out.push_back(rosapi::SaveRow(path, r));
            return rosapi::HeapBytes(out.back()) + (out.capacity() - had) * sizeof(out.back());
          },
          &budget);
      if (!s) return Fail(s.error());
    }
    return out;
  });
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context& ctx,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope&) {
  drivers::DiffResult d;
  // Read as the applier reads it, before the router is asked anything.
  if (auto s = rosapi::CheckConfigText(artifact.ConfigText); !s) {
    d.HasDiff = true;
    d.Summary = redact(fmt::format("could not read the artifact: {}", s.error().message()));
    return d;
  }
  // Every row the revert's clean-out would remove, read row by row: the operator's tables on
  // these menus are never kept.
  auto w = watch(ctx);
  Link l{ctx, w};
  auto rows = cleanedRows(l);
  if (!rows) {
    d.HasDiff = true;
    d.Summary = redact(fmt::format("could not get running config: {}", rows.error().message()));
    return d;
  }
  auto cmp = compareCleanedRows(artifact.ConfigText, *rows);
  if (!cmp) {
    d.HasDiff = true;
    d.Summary = redact(fmt::format("could not read the artifact: {}", cmp.error().message()));
    return d;
  }
  return std::move(*cmp);
}

Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  auto w = watch(ctx);
  drivers::HealthResult h;
  if (!api_) {
    h.Errors = {"not connected"};
    return h;
  }
  Link l{ctx, w};
  auto res = onLive(l, [&](rosapi::Client& c) { return c.GetSystemResource(ctx); });
  if (!res) {
    h.Errors = {redact(fmt::format("system resource query failed: {}", res.error().message()))};
    return h;
  }
  h.Healthy = true;
  h.RouterFacts["platform"] = kPlatform;
  h.RouterFacts["host"] = target_.Host;
  if (*res) {
    h.RouterFacts["version"] = rosapi::Get(**res, "version");
    h.RouterFacts["ros_version"] = rosapi::Get(**res, "version");
    h.RouterFacts["board_name"] = rosapi::Get(**res, "board-name");
  }
  return h;
}

}  // namespace nimbrook::mikrotik
