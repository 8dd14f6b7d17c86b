// The connection, the daemon checks, and the loads every job of the driver runs through.
#include "internal/drivers/frr/driver.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/frr/driver_internal.h"
#include "internal/drivers/sshcmd/work.h"

namespace nimbrook::frr {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using drivers::DriverResult;
using sshcmd::Output;
using namespace internal;

Driver::Driver(Options opts) : opts_(std::move(opts)) {}

// The clock given in the options, when there is one, replaces the system clock for every wait,
// timestamp and job tag the driver makes.
base::Clock& Driver::clock() const {
  return opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
}

// The tag is fixed at its first use and cached: a tag from the options wins, otherwise one is made
// from the clock's time at that moment. The backup file name and every load name of the job share
// it.
const std::string& Driver::tag() {
  if (tag_.empty()) tag_ = opts_.tag.empty() ? sshcmd::NewJobTag(clock().Now()) : opts_.tag;
  return tag_;
}

std::unique_ptr<sshTransport> Driver::newTransport(std::unique_ptr<sshcmd::Runner> runner) {
  return std::make_unique<sshTransport>(std::move(runner), clock());
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

// The transport is captured as it is now, so a cancel closes that one even if a redial has since
// replaced transport_. Setting closed_ makes the next redialIfClosed dial again. With no
// transport, the watch is empty.
drivers::CancelWatch Driver::watch(const Context& ctx) {
  sshTransport* t = transport_.get();
  if (t == nullptr) return {};
  return drivers::CloseOnCancel(ctx, {[this, t] {
                                  (void)t->Close();
                                  closed_ = true;
                                }});
}

// A port of 0 becomes 22. The old transport is dropped before dialing. If "show version" fails,
// the new transport is closed and left null, so later calls see no connection. The version text is
// kept in version_ for the apply's line-length limit.
Status Driver::Connect(const Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) {
  target_ = target;
  if (target_.Port == 0) target_.Port = 22;
  auth_ = auth;
  transport_.reset();
  closed_ = false;
  auto runner = dialSSH(ctx);
  if (!runner) return base::Fail(runner.error());
  transport_ = newTransport(std::move(*runner));
  Output v = transport_->vtysh(ctx, "show version");
  if (!v.ok()) {
    (void)transport_->Close();
    transport_.reset();
    return base::Fail(base::wrap(errText(v), "vtysh not available on {}", target_.Host));
  }
  version_ = std::move(v.Text);
  return {};
}

// A dial function in the options replaces SSH entirely. Otherwise a key file is tried before a
// password, and with neither the call fails without dialing. The placeholder error is overwritten
// on every path that reaches the final check.
Result<std::unique_ptr<sshcmd::Runner>> Driver::dialSSH(const Context& ctx) {
  Result<std::unique_ptr<sshcmd::Runner>> runner = base::Failf("unset");
  if (opts_.dial) {
    runner = opts_.dial(ctx, target_, auth_);
  } else {
    sshcmd::Options so = opts_.ssh;
    so.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
    so.RouterID = target_.RouterID;
    const int port = static_cast<int>(target_.Port);
    if (!auth_.SSHKeyFile.empty()) {
      // The key file is read with a cap of 1 << 20 bytes, that is 1 MiB.
      auto key = base::ReadFile(auth_.SSHKeyFile, 1 << 20);
      if (!key) {
        return base::Fail(
            base::wrap(key.error(), "read ssh key {}", base::Quote(auth_.SSHKeyFile)));
      }
      auto c =
          sshcmd::dialKey(ctx, target_.Host, port, auth_.Username, *key, auth_.SSHKnownHosts, so);
      runner = c ? Result<std::unique_ptr<sshcmd::Runner>>(std::move(*c)) : base::Fail(c.error());
    } else if (auth_.Password.empty()) {
      return base::Failf("no authentication method configured for {}", target_.Host);
    } else {
      auto c = sshcmd::dialPassword(ctx, target_.Host, port, auth_.Username, auth_.Password,
                                    auth_.SSHKnownHosts, so);
      runner = c ? Result<std::unique_ptr<sshcmd::Runner>>(std::move(*c)) : base::Fail(c.error());
    }
  }
  if (!runner) {
    return base::Fail(
        base::wrap(runner.error(), "ssh connect to {}:{}", target_.Host, target_.Port));
  }
  return runner;
}

// Expects a transport to exist. The new connection is dialed before the old one is closed, so a
// failed dial leaves the old transport and closed_ as they were.
Status Driver::redialIfClosed(const Context& ctx) {
  if (!closed_ && !transport_->lost()) return {};
  auto runner = dialSSH(ctx);
  if (!runner) return base::Fail(runner.error());
  (void)transport_->Close();
  transport_ = newTransport(std::move(*runner));
  closed_ = false;
  return {};
}

Status Driver::Disconnect(const Context& ctx) {
  if (!transport_) return {};
  // The job's files go when it ends, but for a backup a failed result named: that one stays
  // for its stated time (its mark on the router). Of the others, at most kKeptBackups stay
  // beside it, strays going first.
  if (!backupPath_.empty() && !closed_ && !transport_->lost()) {
    if (!backupNamed_) (void)transport_->shell(ctx, "rm -f " + sshcmd::ShellQuote(backupPath_));
    pruneBackups(ctx, kKeptBackups - (backupNamed_ ? 1 : 0));
  }
  Status s = transport_->Close();
  transport_.reset();
  return s;
}

// Returns a warning and an error. If "show daemons" cannot be read, only a warning comes back and
// the caller proceeds. Missing daemons are read again up to kDaemonAttempts times, with no sleep
// after the last try. The last message read becomes the error.
Driver::daemonCheck Driver::assertDaemonsUp(const Context& ctx,
                                            const std::vector<std::string>& names) {
  std::string last;
  for (int attempt = 1; attempt <= kDaemonAttempts; ++attempt) {
    Output out = transport_->vtysh(ctx, "show daemons");
    if (!out.ok()) {
      return {fmt::format("could not verify FRR daemons are running ({}); proceeding",
                          redactSecrets(errText(out).message())),
              std::nullopt};
    }
    auto missing = missingDaemons(out.Text, names);
    if (missing.empty()) return {};
    std::string joined;
    for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    last =
        fmt::format("required FRR daemon(s) not running: {} (deploy aborted; `show daemons`: {})",
                    joined, base::Quote(base::TrimSpace(out.Text)));
    if (attempt < kDaemonAttempts && !clock().Sleep(ctx, kDaemonWait)) {
      // A cancel during the sleep ends the check with the context's error. If the context gives
      // none, the canceled error is used.
      return {"", ctx.Err().value_or(base::ContextCanceledError()).message()};
    }
  }
  return {"", last};
}

std::optional<std::string> Driver::daemonsGone(const Context& ctx) {
  Output daemons = transport_->vtysh(ctx, "show daemons");
  if (!daemons.ok()) return std::nullopt;  // unknown: what the caller read stands
  auto missing = missingDaemons(daemons.Text, kRequiredDaemons);
  if (missing.empty()) return std::nullopt;
  std::string joined;
  for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
  return fmt::format("{} (`show daemons`: {})", joined, base::Quote(base::TrimSpace(daemons.Text)));
}

// Maps a monotonic instant to wall time by its offset from the monotonic now, rounded up. For
// example, an instant 2.3 s ahead maps to the wall now plus 2.3 s, rounded up to the next whole
// second.
base::WallTime Driver::wallTime(base::MonoTime t) const {
  return std::chrono::ceil<std::chrono::seconds>(
      clock().Now() +
      std::chrono::duration_cast<base::WallTime::duration>(t - clock().Monotonic()));
}

Load Driver::load(const Context& ctx, std::string_view text, base::Duration limit,
                  std::optional<base::Duration> wait) {
  // loads_ is incremented first, so the job's first load is named "TAG-1", then "TAG-2", and so
  // on.
  Load l = transport_->vtyshFile(ctx, text, limit, fmt::format("{}-{}", tag(), ++loads_), wait);
  if (l.Until) {
    routerClear_ = false;  // its record on the router says whether it still runs
    return l;              // what the daemons look like now says nothing yet
  }
  // A finished load whose daemons are gone turns into a failure even if vtysh succeeded. In the
  // apply, that failure leads to the restore.
  if (auto gone = daemonsGone(ctx)) {
    l.Out.Err = base::Errorf("required FRR daemon(s) not running after the load: {}", *gone);
  }
  return l;
}

// Once the router is known to be clear, nothing is checked. Otherwise it waits on the work records
// under kWorkPrefix in the agent's directory.
Status Driver::awaitRouterWork(const Context& ctx, std::string_view next,
                               std::vector<std::string>& logs) {
  if (routerClear_) return {};
  auto dir = transport_->dir(ctx);
  if (!dir) {
    return base::Failf("could not check the router for work of the agent, so nothing was sent: {}",
                       dir.error().message());
  }
  sshcmd::WorkAwaiter w;
  w.run = [this](const Context& c, std::string_view cmd) { return transport_->shell(c, cmd); };
  w.clock = &clock();
  w.dir = *dir;
  w.prefix = kWorkPrefix;
  w.poll = opts_.workPoll;
  w.what = [](const sshcmd::WorkRecord&) { return std::string("an earlier load of the agent"); };
  w.cleanUp = [this, &ctx, d = *dir](const std::vector<sshcmd::WorkRecord>& ended) {
    // Each record goes with its load's file, which the load it records may have been reading.
    std::string cmd = "sudo rm -f";
    for (const auto& r : ended) {
      // Uses the record name with kWorkPrefix cut off, so record kWorkPrefix + "x" pairs with file
      // kConfigPrefix + "x.tmp". The min guards against a name shorter than the prefix.
      const std::string_view name = std::string_view(r.Name).substr(
          std::min(r.Name.size(), std::string_view(kWorkPrefix).size()));
      cmd += ' ';
      cmd += sshcmd::ShellQuote(fmt::format("{}/{}", d, r.Name));
      cmd += ' ';
      cmd += sshcmd::ShellQuote(fmt::format("{}/{}{}.tmp", d, kConfigPrefix, name));
    }
    (void)transport_->shell(ctx, cmd);
  };
  if (auto s = sshcmd::AwaitWork(ctx, w, next, logs); !s) return s;
  // Set only after the wait succeeds, so a failed or cancelled wait makes the next call check
  // again.
  routerClear_ = true;
  return {};
}

}  // namespace nimbrook::frr
