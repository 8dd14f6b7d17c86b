// The connection, the configure sessions every job runs through, and the driver's own reads.
#include "internal/drivers/vyos/driver.h"

#include <algorithm>
#include <chrono>

#include "internal/base/files.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/sshcmd/work.h"
#include "internal/drivers/vyos/driver_internal.h"

namespace nimbrook::vyos {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using drivers::DriverResult;
using nlohmann::json;
using sshcmd::Output;
using sshcmd::ShellQuote;
using namespace internal;

Driver::Driver(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &base::SystemClock()),
      work_(opts_.work != nullptr ? opts_.work : &drivers::DefaultRouterWork()) {}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

Status Driver::Connect(const Context& ctx, const drivers::Target& target,
                       const drivers::AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  workKey_ = drivers::RouterWorkKey(target_);
  const std::string& host = target_.Host;
  if (!auth_.APIToken.empty()) {
    auto apiErr = [&](const Error& e) {
      return Fail(base::wrap(e, "vyos HTTP API at {}:{}", host, opts_.apiPort));
    };
    auto trust = httpc::RouterTrust::Load(auth_.RouterCAFile);
    if (!trust) return apiErr(trust.error());
    auto c = httpClient::newHTTPClient(host, opts_.apiPort, auth_.APIToken, std::move(*trust),
                                       opts_.apiDial);
    if (!c) return apiErr(c.error());
    api_ = std::move(*c);
    // The probe is the API's dial: paced per host, with the SSH dials.
    drivers::DialGate& gate =
        opts_.ssh.Gate != nullptr ? *opts_.ssh.Gate : drivers::DefaultDialGate();
    if (auto p = gate.Dial(ctx, host, target_.RouterID, [&] { return api_->ping(ctx); }); !p) {
      return apiErr(p.error());
    }
  }
  bool trySSH = false;
  if (!auth_.SSHKeyFile.empty()) {
    auto k = base::ReadFile(auth_.SSHKeyFile, 1 << 20);
    if (!k) {
      if (api_) return base::Ok();
      return Fail(base::wrap(k.error(), "read ssh key {}", base::Quote(auth_.SSHKeyFile)));
    }
    sshKey_ = std::move(*k);
    trySSH = true;
  } else if (!auth_.Password.empty()) {
    trySSH = true;
  }
  if (trySSH) {
    auto runner = dialSSH(ctx);
    if (!runner) {
      if (api_) return base::Ok();
      return Fail(base::wrap(runner.error(), "ssh connect to {}:{}", host, kSSHPort));
    }
    ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
    useSSH_ = true;
  }
  if (!api_ && !ssh_) {
    return base::Failf("no connection to VyOS {}: need API token or SSH credentials", host);
  }
  return base::Ok();
}

Result<std::unique_ptr<sshcmd::Runner>> Driver::dialSSH(const Context& ctx) {
  if (opts_.dial) return opts_.dial(ctx, target_.Host, kSSHPort, auth_, sshKey_);
  sshcmd::Options so = opts_.ssh;
  so.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
  so.RouterID = target_.RouterID;
  auto c = auth_.SSHKeyFile.empty()
               ? sshcmd::dialPassword(ctx, target_.Host, kSSHPort, auth_.Username, auth_.Password,
                                      auth_.SSHKnownHosts, so)
               : sshcmd::dialKey(ctx, target_.Host, kSSHPort, auth_.Username, sshKey_,
                                 auth_.SSHKnownHosts, so);
  if (!c) return Fail(c.error());
  return std::unique_ptr<sshcmd::Runner>(std::move(*c));
}

Output Driver::runAnew(const Context& ctx, std::string_view command) {
  Output o = ssh_->run(ctx, command);
  if (neverStarted(o)) {
    if (auto runner = dialSSH(ctx)) {
      (void)ssh_->close();
      ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
      o = ssh_->run(ctx, command);
    }
  }
  return o;
}

Status Driver::Disconnect(const Context& ctx) {
  removeOwnFiles(ctx);
  if (!ssh_) return base::Ok();
  Status s = ssh_->close();
  ssh_.reset();
  return s;
}

Result<std::string> Driver::getRunningConfig(const Context& ctx) {
  if (api_) return noted(api_->retrieve(ctx, "showConfig", {}));
  if (ssh_) return textOf(noted(ssh_->run(ctx, fmt::format("cat {}", kConfigBoot))));
  return base::Failf("not connected");
}

Result<std::string> Driver::configCommands(const Context& ctx) {
  if (!ssh_) return base::Failf("not connected over ssh");
  auto text = textOf(noted(ssh_->run(ctx, kConfigCommandsCmd)));
  if (!text) return text;
  // A VyOS configuration is never empty: a reply without a set line is a read that failed
  // (the configuration tool printed nothing, or only its complaint).
  if (!hasSetLine(*text)) return Fail(notSetCommands(*text));
  return text;
}

Result<std::string> Driver::showCommand(const Context& ctx, std::string_view command,
                                        size_t maxOutput) {
  Result<std::string> out = base::Failf("not connected");
  if (ssh_) {
    if (command.starts_with("bgp ") || command.starts_with("ip bgp ")) {
      out = textOf(noted(ssh_->run(
          ctx, "sudo vtysh -c " + ShellQuote("show " + std::string(command)), maxOutput)));
    } else {
      // Each word reaches the operational show command as one word, whatever it holds.
      std::string line = fmt::format("source {} && show", kScriptTemplate);
      for (auto w : base::Fields(command)) {
        line.push_back(' ');
        line += ShellQuote(w);
      }
      out = textOf(noted(ssh_->run(ctx, line, maxOutput)));
    }
  } else if (api_) {
    out = noted(api_->showCommand(ctx, command));
  }
  if (!out) return out;
  // A refusal is a failed read, never output to parse as an empty table.
  if (std::string_view refused = showRefusal(*out); !refused.empty()) {
    return base::Failf("show {} refused: {}", command, drivers::RedactSecrets(refused));
  }
  return out;
}

const std::string& Driver::tag() {
  if (tag_.empty()) tag_ = opts_.tag.empty() ? sshcmd::NewJobTag(clock_->Now()) : opts_.tag;
  return tag_;
}

std::string Driver::ownFile(std::string_view dir, std::string_view prefix) {
  return fmt::format("{}/{}{}.conf", dir, prefix, tag());
}

Status Driver::awaitRouterWork(const Context& ctx, std::string_view next,
                               std::vector<std::string>* logs) {
  std::vector<std::string> dropped;
  std::vector<std::string>& out = logs != nullptr ? *logs : dropped;
  if (ssh_ && !routerClear_) {
    // The look needs a connection: one its context's end closed, or the router dropped, is
    // made again.
    auto run = [this](const Context& c, std::string_view cmd) { return runAnew(c, cmd); };
    auto d = ssh_->dir(ctx);
    if (!d) {
      if (auto runner = dialSSH(ctx)) {
        (void)ssh_->close();
        ssh_ = std::make_unique<sshTransport>(std::move(*runner), *clock_);
        d = ssh_->dir(ctx);
      }
    }
    if (!d) {
      return base::Failf(
          "could not check the router for work of the agent, so nothing was sent: {}",
          d.error().message());
    }
    sshcmd::WorkAwaiter w;
    w.run = run;
    w.clock = clock_;
    w.dir = *d;
    w.prefix = kWorkPrefix;
    w.poll = opts_.workPoll;
    w.what = [](const sshcmd::WorkRecord&) {
      return std::string("a configure session of the agent");
    };
    w.cleanUp = [this, &ctx, dd = *d](const std::vector<sshcmd::WorkRecord>& ended) {
      std::string cmd = "rm -f";
      for (const auto& r : ended) {
        cmd += ' ';
        cmd += ShellQuote(fmt::format("{}/{}", dd, r.Name));
      }
      (void)ssh_->run(ctx, cmd);
    };
    if (auto s = sshcmd::AwaitWork(ctx, w, next, out); !s) return s;
    if (!routerClear_ && sessions_ == 0) {
      // No session of the agent runs: what earlier jobs' sessions left beside their backups
      // (a read-back, a second copy, a detached session's script and output, written by a
      // session the agent stopped waiting for) goes. A backup stays: a failed result may name it.
      // A detached restore's output goes only once it is told in a job's log: it is all that
      // says how a restore no job heard the end of came out.
      if (logs != nullptr) tellEarlierRestores(ctx, *d, *logs);
      (void)ssh_->run(
          ctx, fmt::format("for f in {0}/{1}*'.conf' {0}/{2}*'.conf' {0}/{4}*; do case \"$f\" in "
                           "*-{3}'.conf'|*/{4}{3}-*) ;; {5}*) rm -f -- \"$f\";; esac; done",
                           ShellQuote(*d), ShellQuote(kCheckPrefix), ShellQuote(kRollbackPrefix),
                           ShellQuote(tag()), ShellQuote(kSessionPrefix),
                           logs != nullptr ? "" : "*'.out') ;; "));
    }
    routerClear_ = true;
  }
  auto recorded = work_->Unbounded(workKey_);
  if (!recorded) return base::Failf("{}; nothing was sent", recorded.error().message());
  const std::optional<std::string>& lost = *recorded;
  if (!lost) return base::Ok();
  out.push_back(fmt::format("{}; waiting for it to end before {}", *lost, next));
  // Only the router's configure lock tells the end of work nothing bounds on it.
  if (!api_) {
    return base::Failf(
        "{}, and its end could not be awaited, so nothing was sent: only the router's HTTP API "
        "can tell it, and this connection has none",
        *lost);
  }
  if (auto w = api_->awaitConfigureIdle(ctx); !w) {
    return base::Failf("{}, and its end could not be awaited, so nothing was sent: {}", *lost,
                       w.error().message());
  }
  (void)work_->ClearUnbounded(workKey_);
  return base::Ok();
}

Output Driver::script(const Context& ctx, std::string_view text, const ScriptLimits& limits,
                      base::MonoTime* until, bool detached) {
  if (auto w = awaitRouterWork(ctx, "a configure session", nullptr); !w) {
    return {"", Error(w.error()).WithPayload(sshx::ExecNotStarted{})};
  }
  auto dir = ssh_->dir(ctx);
  if (!dir) {
    return {"", base::wrap(dir.error(), "record the configure session")
                    .WithPayload(sshx::ExecNotStarted{})};
  }
  const std::string session = fmt::format("{}-{}", tag(), ++sessions_);
  const std::string record = fmt::format("{}/{}{}", *dir, kWorkPrefix, session);
  const std::string files = detached ? fmt::format("{}/{}{}", *dir, kSessionPrefix, session) : "";
  const base::MonoTime called = clock_->Monotonic();
  Output out = ssh_->runScript(ctx, text, limits, record, files);
  if (mayStillRun(out)) {
    // Its record on the router says whether it still runs. Bounded there from its start,
    // which came at the latest when the router took the exec request: opening the channel may
    // take longer than any slack.
    routerClear_ = false;
    if (until != nullptr) {
      *until = called + out.StartedWithin + limits.Bound + limits.KillAfter + limits.Slack;
    }
  }
  return out;
}

Output Driver::noted(Output o) {
  if (heard_ == nullptr) return o;
  if (o.ok() || o.ExitStatus) {
    heard_->Answer();
  } else {
    heard_->Lost(Error(drivers::RedactSecrets(o.Err->message())));
  }
  return o;
}

Result<std::string> Driver::noted(Result<std::string> r) {
  if (heard_ == nullptr) return r;
  if (r || answered(r.error())) {
    heard_->Answer();
  } else {
    heard_->Lost(Error(drivers::RedactSecrets(r.error().message())));
  }
  return r;
}

}  // namespace nimbrook::vyos
