/*
 * Handles the agent_upgrade job: it checks the job's channel and target version against the
 * running version, then refuses if no supervisor would restart the agent. Otherwise it stops
 * polling and waits, within a fixed budget kept by a pool timer, for in-flight jobs to drain.
 * runAgentUpgrade posts the result, and only after a successful drain does it exit with status 0
 * so a supervisor can start a newer image. The draining_ flag is shared with the poll loop, and
 * runAgentUpgrade clears it whenever it does not exit. The timer, the wait and the shutdown watch
 * all meet on inflightMu_ and inflightCv_.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "internal/base/log_writer.h"
#include "internal/base/scoped_after_func.h"
#include "internal/base/text.h"
#include "internal/jobworker/executor_util.h"
#include "internal/jobworker/worker.h"
#include "internal/runtime/runtime.h"

namespace nimbrook::jobworker {

using namespace std::chrono_literals;

namespace {

// Once this passes with jobs still running, the drain gives up as kBudget and the upgrade fails
// instead of exiting under them.
constexpr base::Duration kDrainBudget = 720s;

// Two placeholders, filled in order with the agent version and then its channel.
const char kDrainedLine[] =
    "agent {} ({} channel) exiting for supervisor repull. Verify: the agent's reported version "
    "should change within a few minutes of restart. If it returns unchanged, the supervisor did "
    "not repull - a bare docker restart policy restarts the SAME image; use the supervised "
    "install pattern from the enrolment page. A unit or container without a restart policy "
    "stays down after this exit.";

}  // namespace

// A non-blank environment value wins over the configured AgentSupervisor, and both are trimmed. An
// empty result means no supervisor was declared.
std::string Worker::declaredSupervisor() const {
  std::optional<std::string> env;
  if (opts_.getenv) {
    env = opts_.getenv(kSupervisorEnv);
  } else if (const char* v = std::getenv(kSupervisorEnv)) {
    env = v;
  }
  const std::string raw = env.value_or("");
  std::string_view fromEnv = base::TrimSpace(raw);
  if (!fromEnv.empty()) return std::string(fromEnv);
  return std::string(base::TrimSpace(cfg_.AgentSupervisor));
}

JobResult Worker::executeAgentUpgrade(const base::Context& ctx, const Job& job) {
  JobResult r;
  r.Status = "failed";
  std::string channel = internal::payloadText(job, "channel");
  std::string target = internal::payloadText(job, "target_version");
  // For example, "v1.2.3" gives stable, while "1.2.3-rc1" or "1.2" give beta.
  std::string own = channelForVersion(AgentVersion);
  if (channel.empty()) {
    r.Error =
        "agent_upgrade job did not state a channel; refusing (an upgrade must never change the "
        "channel the operator chose)";
    return r;
  }
  if (channel != own) {
    r.Error = fmt::format(
        "this agent runs the {} channel (version {}); the job targets {}. An upgrade never moves "
        "an agent across channels — change the image tag in your supervisor unit if the move is "
        "intended.",
        own, AgentVersion, channel);
    return r;
  }
  // An empty target skips this check, so such a job always goes on to drain.
  if (!target.empty() && target == AgentVersion) {
    r.Status = "success";
    r.Logs = {fmt::format("already on {}; nothing to do", AgentVersion)};
    return r;
  }
  // The upgrade is an exit that something else must follow with a start. Outside systemd and
  // containers nothing says what that would be: an agent run by hand would stay down for good.
  const std::string rt = opts_.runtime ? opts_.runtime() : runtime::Detect();
  // Only the runtime "other" needs a declared supervisor; any other detected runtime goes ahead.
  if (rt == "other" && declaredSupervisor().empty()) {
    r.Error = fmt::format(
        "no supervisor known to restart the agent (runtime: {}); set {} or upgrade it by hand", rt,
        kSupervisorSetting);
    return r;
  }

  // Set before waiting so Run's loop stops taking new jobs; jobs already counted in inflight_
  // still finish.
  draining_.store(true);
  // The budget runs on the worker's clock in a helper of its own; the wait below ends on the
  // first of: nothing in flight, budget over, shutdown.
  auto [timerCtx, stopTimer] = base::Context::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lk(inflightMu_);
    // Reset under the lock so a flag left by an earlier upgrade cannot end this wait at once.
    budgetOver_ = false;
  }
  auto timerEnded = std::make_shared<std::promise<void>>();
  auto timerJoined = timerEnded->get_future();
  auto started = pool_->Go([this, tctx = timerCtx, timerEnded] {
    // Only a true return from Sleep marks the budget over. set_value runs either way, so the join
    // below always ends.
    if (clock_->Sleep(tctx, kDrainBudget)) {
      std::lock_guard<std::mutex> lk(inflightMu_);
      budgetOver_ = true;
      inflightCv_.notify_all();
    }
    timerEnded->set_value();
  });
  if (!started) {
    // Without its budget the drain could wait for ever: refuse instead.
    stopTimer();
    draining_.store(false);
    r.Error = "could not start the drain budget timer: " + started.error().message();
    return r;
  }
  // The end of ctx does not wake the condition variable by itself, so this notifies under the lock
  // and the predicate rechecks ctx.Done().
  base::ScopedAfterFunc watch(ctx, [this] {
    std::lock_guard<std::mutex> lk(inflightMu_);
    inflightCv_.notify_all();
  });
  enum { kDrained, kBudget, kShutdown } outcome;
  {
    std::unique_lock<std::mutex> lk(inflightMu_);
    inflightCv_.wait(lk, [&] { return inflight_ == 0 || budgetOver_ || ctx.Done(); });
    // A drain wins even if the budget or a shutdown also holds; a shutdown outranks the budget.
    outcome = inflight_ == 0 ? kDrained : (ctx.Done() ? kShutdown : kBudget);
  }
  watch.Stop();
  stopTimer();
  // Waits for the timer task to finish before returning, since it captures this.
  timerJoined.wait();

  switch (outcome) {
    case kDrained:
      r.Status = "success";
      r.Logs = {fmt::format(fmt::runtime(kDrainedLine), AgentVersion, own)};
      break;
    case kBudget:
      r.Error =
          "in-flight work did not drain within the upgrade budget; retry when no deploy is "
          "running";
      break;
    case kShutdown:
      r.Error = "cancelled while draining";
      break;
  }
  return r;
}

void Worker::runAgentUpgrade(const base::Context& ctx, const Job& job) {
  JobResult r = executeAgentUpgrade(ctx, job);
  // draining_ is set only on the drain path, so the "already on" success does not exit.
  bool drained = r.Status == "success" && draining_.load();
  if (auto st = postResult(ctx, job.JobID, r); !st) {
    // Cleared before the line is written, so whoever reads it finds polling resumed.
    draining_.store(false);
    log_.Error("submitting agent_upgrade result", {{"job_id", job.JobID}, {"err", st.error()}});
    return;
  }
  // Refusals, an already-current version, the budget and a shutdown all resume polling here.
  if (!drained) {
    draining_.store(false);
    return;
  }
  log_.Info("agent_upgrade: exiting for supervisor repull", {{"version", AgentVersion}});
  // When set, opts_.exit replaces the process exit; if it returns, draining_ stays set.
  if (opts_.exit) {
    opts_.exit(0);
    return;
  }
  base::ExitProcess(0);
}

}  // namespace nimbrook::jobworker
