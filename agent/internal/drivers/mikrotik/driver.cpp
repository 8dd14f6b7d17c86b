// Connection, deploy with the dead-man scheduler, commit, rollback, validation, health.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "internal/base/text.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/redact.h"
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

// A restore that has to run after the caller's context ended (or may end mid-way) gets a
// bounded context of its own, as the job worker's late rollback does.
constexpr base::Duration kRestoreBudget = 60s;

constexpr char kManualCheck[] = "manual verification required";

Error driverError(std::string category, std::string message, bool retryable) {
  return DriverError{std::move(category), redact(message), "", retryable}.ToError();
}

// Attributes RouterOS prints but does not take back in an add: status flags and times.
bool writableKey(const std::string& k) {
  if (k.empty() || k[0] == '.') return false;
  static const char* const kReadOnly[] = {"comment", "dynamic", "inactive", "invalid",
                                          "builtin", "default", "running",  "creation-time"};
  for (const char* r : kReadOnly) {
    if (k == r) return false;
  }
  return true;
}

// Whether an export line carries the value back unchanged through the line splitter: no
// quotes or line breaks, valid UTF-8, and no backslash ending a quoted value.
bool exportable(std::string_view v) {
  if (v.find_first_of("\"\n\r") != std::string_view::npos || v.find('\0') != std::string_view::npos)
    return false;
  if (base::ToValidUTF8(v) != v) return false;
  if (v.find(' ') != std::string_view::npos && v.ends_with('\\')) return false;
  return true;
}

bool exportableKey(std::string_view k) {
  return !k.empty() && k.find_first_of("= \"\n\r\t\\") == std::string_view::npos &&
         k.find('\0') == std::string_view::npos && base::ToValidUTF8(k) == k;
}

std::string exportWord(const std::string& k, const std::string& v) {
  if (v.find(' ') != std::string::npos) return fmt::format(" {}=\"{}\"", k, v);
  return fmt::format(" {}={}", k, v);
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
  return Error(std::move(text));
}

const std::vector<std::string>& snapshotPaths() {
  static const std::vector<std::string> kPaths = {
      "/routing/filter/num-list",  "/routing/filter/community-list", "/routing/filter/address-list",
      "/ip/firewall/address-list", "/ipv6/firewall/address-list",    "/routing/filter/rule",
      "/routing/bgp/template",     "/routing/bgp/connection"};
  return kPaths;
}

bool ownedRow(std::string_view path, const rosapi::Row& row) {
  auto has = [&](const char* key, auto pred) {
    auto it = row.find(key);
    return it != row.end() && pred(it->second);
  };
  auto prefixed = [](const std::string& v) { return v.starts_with(rosapi::kOwnedPrefix); };
  auto marked = [](const std::string& v) { return v.find(rosapi::kMarker) != std::string::npos; };
  if (path == "/routing/filter/num-list") return has("list", prefixed);
  if (path == "/routing/filter/rule") return has("chain", prefixed) || has("comment", marked);
  return has("comment", marked);
}

std::string snapshotText(const std::vector<rosapi::Rows>& rows, int64_t* missed,
                         std::vector<std::string>* missedRows) {
  std::string out;
  const auto& paths = snapshotPaths();
  for (size_t i = 0; i < paths.size() && i < rows.size(); ++i) {
    std::string menu = paths[i];
    std::replace(menu.begin() + 1, menu.end(), '/', ' ');
    for (const auto& row : rows[i]) {
      if (!ownedRow(paths[i], row)) continue;
      std::string line = menu + " add";
      bool ok = true;
      for (const auto& [k, v] : row) {
        if (!writableKey(k)) continue;
        if (!exportableKey(k) || !exportable(v)) {
          ok = false;
          break;
        }
        line += exportWord(k, v);
      }
      if (auto c = row.find("comment"); ok && c != row.end()) {
        if (exportable(c->second)) {
          line += exportWord("comment", c->second);
        } else {
          ok = false;
        }
      }
      if (!ok) {
        ++*missed;
        if (missedRows != nullptr) {
          missedRows->push_back(fmt::format("{} {} ({})", paths[i],
                                            mtFirstNonEmpty(row, {"name", "list", "chain"}),
                                            rosapi::Get(row, ".id")));
        }
        continue;
      }
      out += line + "\n";
    }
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
    return rosapi::Client::DialTLS(ctx, target_.Host, port, auth_.Username, auth_.Password, o);
  }
  return rosapi::Client::Dial(ctx, target_.Host, port, auth_.Username, auth_.Password, o);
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
  drivers::CapabilityResult r;
  r.Supported = true;
  if (artifact.Platform != kPlatform) {
    r.Supported = false;
    r.Errors.push_back(fmt::format("artifact is for platform {} but this driver handles mikrotik",
                                   base::Quote(artifact.Platform)));
  }
  return r;
}

Result<base::WallTime> Driver::readRouterClock() {
  auto row = api_->GetSystemClock();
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

Result<std::string> Driver::snapshotFilterRules(int64_t* missedOut,
                                                std::vector<std::string>* missedRows) {
  if (!api_) return base::Failf("not connected");
  std::vector<rosapi::Rows> rows;
  for (const auto& path : snapshotPaths()) {
    auto r = api_->Print(path + "/print");
    if (!r) return Fail(r.error());
    rows.push_back(std::move(*r));
  }
  int64_t missed = 0;
  std::vector<std::string> what;
  std::string text = snapshotText(rows, &missed, &what);
  if (missedOut != nullptr) *missedOut = missed;
  if (missedRows != nullptr) *missedRows = std::move(what);
  return text;
}

Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                             const drivers::ManagedScope&) {
  auto w = watch(ctx);
  return snapshotFilterRules();
}

Status Driver::reconnectForDisarm() {
  if (api_) (void)api_->Close();
  api_.reset();
  if (target_.Port == 0) target_.Port = kPortPlain;
  auto c = dial(base::Context::Background());
  if (!c) return Fail(base::wrap(c.error(), "dial {}:{}", target_.Host, target_.Port));
  api_ = *c;
  return {};
}

Status Driver::disarmSafety() {
  if (!safetyActive_) return {};
  if (!api_) {
    if (auto s = reconnectForDisarm(); !s)
      return Fail(base::wrap(s.error(), "reconnect for disarm"));
  }
  if (auto s = api_->RemoveScheduler(kSchedulerName); !s) {
    if (auto rc = reconnectForDisarm(); !rc) {
      return Fail(
          base::wrap(rc.error(), "disarm failed ({}) and reconnect failed", s.error().message()));
    }
    if (auto again = api_->RemoveScheduler(kSchedulerName); !again) {
      return Fail(base::wrap(again.error(), "disarm still failing after reconnect"));
    }
  }
  safetyActive_ = false;
  return {};
}

Result<DriverResult> Driver::ApplyConfig(const base::Context& ctx, const client::Artifact& artifact,
                                         const drivers::ApplyOptions& opts) {
  auto w = watch(ctx);
  if (!api_) return Fail(driverError("connection_error", "not connected to router", true));
  const auto start = clock_->Monotonic();
  DriverResult res;
  auto log = [&](std::string line) { res.Logs.push_back(redact(line)); };
  log(fmt::format("applying config to MikroTik {} via RouterOS API", target_.Host));
  if (opts.DryRun) {
    log("DRY RUN: skipping RouterOS API apply");
    res.Success = true;
    res.Status = drivers::kStatusSkipped;
    return res;
  }
  if (auto t = readRouterClock()) {
    applyStartedRouterTime_ = *t;
  } else {
    applyStartedRouterTime_.reset();
    log(fmt::format("warning: could not read /system/clock for ghost-session check: {}",
                    t.error().message()));
  }
  if (auto s = api_->RemoveScheduler(kSchedulerName); !s) {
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
  int64_t missed = 0;
  std::vector<std::string> missedRows;
  auto snap = snapshotFilterRules(&missed, &missedRows);
  if (!snap) {
    log(fmt::format("ABORT: could not snapshot pre-apply state: {}", snap.error().message()));
    log("apply aborted — nothing was changed on the router");
    res.Status = drivers::kStatusFailed;
    return Fail(drivers::WithPartial(
        driverError("apply_error",
                    fmt::format("pre-apply snapshot failed: {}", snap.error().message()), true),
        res));
  }
  preApplySnapshot_ = std::move(*snap);
  haveSnapshot_ = true;
  snapshotMissed_ = missed;
  snapshotMissedRows_ = std::move(missedRows);
  log(fmt::format("pre-apply snapshot taken ({} chars)", preApplySnapshot_.size()));
  if (missed > 0) {
    std::string rows;
    for (const auto& w : snapshotMissedRows_) rows += (rows.empty() ? "" : ", ") + w;
    log(fmt::format(
        "warning: {} owned object(s) hold values no export line can carry (quotes, line breaks); "
        "a restore cannot bring them back: {}",
        missed, rows));
  }
  if (!preApplySnapshot_.empty()) {
    if (auto s = api_->CreateScheduler(kSchedulerName, safetyScript(), kSchedulerInterval); !s) {
      log(fmt::format("warning: could not arm safety rollback scheduler: {}", s.error().message()));
    } else {
      safetyActive_ = true;
      log("safety rollback scheduler armed (2m timeout)");
    }
  }
  auto cr = api_->Cleanup(rosapi::kOwnedPrefix, rosapi::kMarker, rosapi::OwnedCommentPaths());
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
  if (cr.ChainPrefixErr) {
    w.Stop();
    return failAndRestore(
        res, fmt::format("RouterOS filter-rule cleanup failed: {}", cr.ChainPrefixErr->message()),
        true);
  }
  if (auto s = api_->ApplyConfigText(artifact.ConfigText); !s) {
    // The restore runs on its own context: the caller's may be what ended the apply.
    w.Stop();
    if (ctx.Done()) {
      log(fmt::format("context ended during the apply ({}); restoring under a fresh {} context",
                      ctx.Err()->message(), base::FormatDuration(kRestoreBudget)));
    }
    return failAndRestore(res, fmt::format("RouterOS API apply failed: {}", s.error().message()),
                          false);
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

// What a restore left undone, in the words the job log and the error carry.
template <class Outcome>
std::string restorePartial(const Outcome& out) {
  std::string text = fmt::format(
      "restore partial: {} object(s) of the pre-apply configuration could not be restored — {}",
      out.lost, kManualCheck);
  if (!out.cleared) text += "; what the failed apply added may still be on the router";
  text += " (the objects not restored are listed in the job log)";
  return text;
}

}  // namespace

// A failed apply puts the pre-apply snapshot back exactly as Rollback does, then removes the
// dead-man entry. When the restore is incomplete the entry stays: it is the last safety net.
Result<DriverResult> Driver::failAndRestore(DriverResult& res, std::string message,
                                            bool retryable) {
  res.Status = drivers::kStatusFailed;
  res.Logs.push_back("restoring the pre-apply configuration");
  auto [rctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kRestoreBudget);
  RestoreOutcome out = restorePreApply(rctx, res);
  cancel();
  if (out.complete()) {
    message += "; restored pre-apply configuration";
    if (auto d = disarmSafety(); !d) {
      message =
          fmt::format("{}; safety-rollback disarm ALSO failed: {}", message, d.error().message());
    }
  } else {
    message += "; " + restorePartial(out);
    res.Warnings.push_back(kManualCheck);
    if (safetyActive_) {
      message +=
          "; the safety rollback scheduler stays armed (it fires within 2m and removes the "
          "agent's filter rules, BGP connections and templates)";
    } else {
      message += "; no safety rollback scheduler is armed";
    }
  }
  return Fail(drivers::WithPartial(driverError("apply_error", message, retryable), res));
}

// The restore point itself, line by line, when none of it could be applied: the job log is
// then where it is kept.
void Driver::logUnrestored(DriverResult& res) const {
  for (std::string_view rest = preApplySnapshot_; !rest.empty();) {
    size_t nl = rest.find('\n');
    res.Logs.push_back(redact(fmt::format("not restored: {}", rest.substr(0, nl))));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (const auto& what : snapshotMissedRows_) {
    res.Logs.push_back(redact(fmt::format("not restorable: {}", what)));
  }
}

Driver::RestoreOutcome Driver::restorePreApply(const base::Context& ctx, DriverResult& res) {
  RestoreOutcome out;
  auto log = [&](std::string line) { res.Logs.push_back(redact(line)); };
  // Lines the snapshot holds: each one object to put back.
  int64_t objects = snapshotMissed_;
  for (char c : preApplySnapshot_) objects += c == '\n';
  // A connection that failed or was closed cannot be trusted to be in step: dial afresh.
  if (!api_ || api_->broken()) {
    if (api_) (void)api_->Close();
    api_.reset();
    auto c = dial(ctx);
    if (!c) {
      log(fmt::format("snapshot restore failed: reconnect: {}", c.error().message()));
      logUnrestored(res);
      out.lost = objects;
      return out;
    }
    api_ = *c;
    log("reconnected for the restore");
  }
  auto w = watch(ctx);
  for (const char* path : kRollbackPaths) {
    if (auto s = api_->RemoveByComment(path, rosapi::kMarker); !s) {
      log(fmt::format("warning: remove from {}: {}", path, s.error().message()));
    }
  }
  rosapi::RestoreResult rr = api_->RestoreSetConfig(preApplySnapshot_);
  for (const auto& e : rr.Errors) log("snapshot restore failed: " + e);
  if (!rr.Cleared) {
    logUnrestored(res);
  } else {
    for (const auto& what : snapshotMissedRows_) log("not restorable: " + what);
  }
  out.cleared = rr.Cleared;
  out.lost = rr.Failed + snapshotMissed_;
  if (out.complete()) {
    log("pre-apply snapshot restored");
    preApplySnapshot_.clear();
    haveSnapshot_ = false;
  }
  return out;
}

Result<DriverResult> Driver::Commit(const base::Context& ctx) {
  auto w = watch(ctx);
  DriverResult res;
  if (auto s = disarmSafety(); !s) {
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
  auto w = watch(ctx);
  DriverResult res;
  if (!api_) {
    res.Status = drivers::kStatusFailed;
    res.Logs = {"not connected"};
    return res;
  }
  if (auto s = disarmSafety(); !s) {
    res.Logs.push_back(
        redact(fmt::format("WARNING: safety-scheduler disarm failed: {}", s.error().message())));
    res.Logs.push_back(
        "the router-side scheduler may still fire within 2m; verify /system/scheduler after "
        "rollback");
  }
  if (!haveSnapshot_) {
    res.Logs.push_back("no pre-apply snapshot available; removing Nimbrook-managed objects only");
    for (const char* path : kRollbackPaths) {
      if (!api_) break;
      if (auto s = api_->RemoveByComment(path, rosapi::kMarker); !s) {
        res.Logs.push_back(
            redact(fmt::format("warning: remove from {}: {}", path, s.error().message())));
      }
    }
    res.Status = drivers::kStatusPartial;
    res.Warnings = {kManualCheck};
    res.Errors = {kManualCheck};
    return res;
  }
  // The watch above holds the client current at the start; a restore that dials afresh
  // watches its own.
  RestoreOutcome out = restorePreApply(ctx, res);
  if (out.complete()) {
    res.Success = true;
    res.Status = drivers::kStatusSuccess;
    return res;
  }
  res.Status = out.cleared ? drivers::kStatusPartial : drivers::kStatusFailed;
  res.Warnings = {kManualCheck};
  res.Errors = {restorePartial(out)};
  return res;
}

std::vector<std::string> Driver::detectGhostSessions() {
  std::vector<std::string> out;
  if (!api_ || !applyStartedRouterTime_) return out;
  auto sessions = api_->GetBGPSessions();
  if (!sessions) return out;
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

Result<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx, const client::Artifact&) {
  auto w = watch(ctx);
  DriverResult res;
  if (!api_) {
    res.Status = drivers::kStatusSkipped;
    res.Logs = {"not connected"};
    return res;
  }
  res.Logs.push_back("running post-deploy validation");
  auto countMarked = [](const rosapi::Rows& rows) {
    int n = 0;
    for (const auto& r : rows) n += rosapi::Get(r, "comment") == rosapi::kMarker;
    return n;
  };
  if (auto r = api_->GetFilterRules()) {
    res.Logs.push_back(fmt::format("Nimbrook-managed filter rules present: {}", countMarked(*r)));
  } else {
    res.Logs.push_back(
        redact(fmt::format("warning: could not query filter rules: {}", r.error().message())));
  }
  if (auto r = api_->GetRoutingFilterAddressLists()) {
    res.Logs.push_back(fmt::format(
        "Nimbrook-managed routing filter address-list entries present: {}", countMarked(*r)));
  } else {
    res.Logs.push_back(redact(fmt::format(
        "warning: could not query routing filter address lists: {}", r.error().message())));
  }
  if (auto r = api_->GetBGPPeers()) {
    int est = 0;
    for (const auto& row : *r) {
      std::string st = rosapi::Get(row, "state");
      if (st.empty()) st = rosapi::Get(row, "established");
      if (lowerASCII(st) == "established" || st == "true") ++est;
    }
    res.Logs.push_back(fmt::format("BGP peers: {} total, {} established", r->size(), est));
  } else {
    res.Logs.push_back(
        redact(fmt::format("warning: could not query BGP peers: {}", r.error().message())));
  }
  auto ghosts = detectGhostSessions();
  if (!ghosts.empty()) {
    for (const auto& g : ghosts) res.Logs.push_back("MT_LOCKOUT_REQUIRES_REBOOT: " + g);
    res.Logs.push_back(
        "BGP session(s) above resurfaced from RouterOS's lockout cache with stale last-started "
        "timestamps. The router needs a reboot to clear the cache (cleanup-then-add does not).");
    res.Status = drivers::kStatusValidationError;
    res.Errors = ghosts;
    return res;
  }
  res.Success = true;
  res.Status = drivers::kStatusSuccess;
  return res;
}

Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context&,
                                                        const client::Artifact& artifact,
                                                        const drivers::ManagedScope&) {
  drivers::DiffResult d;
  auto snap = snapshotFilterRules();
  if (!snap) {
    d.HasDiff = true;
    d.Summary = redact(fmt::format("could not get running config: {}", snap.error().message()));
    return d;
  }
  // Chains are looked for among the filter rules only: a BGP connection's filter-chain
  // attribute names a chain without making it present.
  std::string rules;
  for (std::string_view rest = *snap; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("/routing filter rule add")) {
      rules.append(line);
      rules.push_back('\n');
    }
  }
  std::vector<std::string> missing;
  std::string_view text = artifact.ConfigText;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    size_t at = line.find("chain=");
    if (at == std::string_view::npos) continue;
    auto fields = base::Fields(line.substr(at + 6));
    if (fields.empty()) continue;
    std::string name(fields[0]);
    if (rules.find("chain=" + name) == std::string::npos) missing.push_back(name);
  }
  if (missing.empty()) {
    d.Summary = "no managed filter drift detected";
    return d;
  }
  d.HasDiff = true;
  std::string joined;
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
  d.Summary = "missing chains: " + joined;
  return d;
}

Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  auto w = watch(ctx);
  drivers::HealthResult h;
  if (!api_) {
    h.Errors = {"not connected"};
    return h;
  }
  auto res = api_->GetSystemResource();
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
