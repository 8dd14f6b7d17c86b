// Connection, deploy (configure session), health, reset and the operations EOS does not offer.
#include <fmt/format.h>

#include <chrono>

#include "internal/base/text.h"
#include "internal/drivers/capability.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/eos/parsers.h"
#include "internal/drivers/failure.h"
#include "internal/drivers/redact.h"
#include "internal/drivers/reset_note.h"
#include "internal/httpc/router_trust.h"

namespace nimbrook::eos {
namespace {

using base::Fail;
using drivers::DriverResult;

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Counts needle in hay without overlap.
size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string trimLine(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

bool abbreviates(std::string_view word, std::string_view keyword, size_t min) {
  return word.size() >= min && word.size() <= keyword.size() &&
         keyword.starts_with(base::ToLowerASCII(word));
}

}  // namespace

std::optional<std::string> TextCommandRefusal(std::string_view config) {
  size_t number = 0;
  for (size_t pos = 0; pos <= config.size();) {
    size_t nl = config.find('\n', pos);
    if (nl == std::string_view::npos) nl = config.size();
    const std::string line = trimLine(config.substr(pos, nl - pos));
    pos = nl + 1;
    ++number;
    if (line.empty() || line[0] == '!') continue;
    const auto w = base::Fields(line);
    const bool banner = w.size() == 2 && abbreviates(w[0], "banner", 3) &&
                        (abbreviates(w[1], "login", 1) || abbreviates(w[1], "motd", 1));
    const bool comment = w.size() == 1 && abbreviates(w[0], "comment", 4);
    if (!banner && !comment && line != "EOF") continue;
    const std::string what = line == "EOF" ? "ends the text of a command before it"
                                           : "opens a text that EOS reads up to a line \"EOF\"";
    return fmt::format(
        "line {} {} {}: sent as eAPI commands its text would run line by line as commands, and "
        "the agent does not send a command's text as its input; nothing applied",
        number, base::Quote(drivers::RedactSecrets(line)), what);
  }
  return std::nullopt;
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

DriverResult failResult(std::string message) {
  DriverResult r;
  r.Success = false;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(std::move(message));
  return r;
}

base::Status Driver::Connect(const base::Context& ctx, const drivers::Target& target,
                             const drivers::AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  username_ = auth.Username;
  password_ = auth.Password;
  auto connectError = [&](const base::Error& e) {
    return Fail(base::wrap(e, "eAPI connect to {}", target.Host));
  };
  if (!httpClient_) {
    // The trust is known only now: it is the operator's bundle carried by the profile.
    auto trust = httpc::RouterTrust::Load(auth.RouterCAFile);
    if (!trust) return connectError(trust.error());
    auto c = httpc::Client::New({
        .timeout = kRequestTimeout,
        .connect_timeout = dialTimeout_,
        .use_env_proxy = false,
        // A switch never redirects eAPI; following one could send the commands twice.
        .follow_redirects = false,
        .max_body_bytes = kMaxReplyBytes,
        .router_trust = std::move(*trust),
    });
    if (!c) return connectError(c.error());
    httpClient_ = std::move(*c);
  }
  baseURL_ = endpointFor(target.Host, target.Port);
  // The probe is this driver's dial: paced per host like every other one.
  drivers::DialGate& gate = gate_ != nullptr ? *gate_ : drivers::DefaultDialGate();
  auto probe = gate.Dial(ctx, target.Host, target.RouterID, [&]() -> base::Result<JSON> {
    // Its answer is small: all of it comes within the dial time-out, or the switch is not
    // taken as reachable (one that drips it would hold the caller, and a deploy its lock).
    auto body = post(ctx, {"show version"}, "json", kMaxReplyBytes, dialTimeout_, dialTimeout_);
    if (!body) return Fail(body.error());
    return decodeReply(*body);
  });
  if (!probe) return connectError(probe.error());
  return base::Ok();
}

base::Status Driver::Disconnect(const base::Context&) { return base::Ok(); }

base::Result<drivers::CapabilityResult> Driver::ValidateCapabilities(
    const base::Context&, const client::Artifact& artifact) {
  return drivers::PlatformCapability(artifact, kPlatform);
}

base::Result<DriverResult> Driver::ApplyConfig(const base::Context& ctx,
                                               const client::Artifact& artifact,
                                               const drivers::ApplyOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  if (artifact.ConfigText.empty()) {
    r.Logs.push_back("empty config, nothing to apply");
    r.DurationMs = elapsedMs(start);
    return r;
  }
  // Nothing goes of an artifact whose lines would not all reach the switch as written.
  if (auto why = TextCommandRefusal(artifact.ConfigText)) {
    r = failResult(std::move(*why));
    r.DurationMs = elapsedMs(start);
    return r;
  }
  checkpointSaved_ = false;
  if (auto cp = runCmds(ctx, {"write memory"}); !cp) {
    r.Logs.push_back(fmt::format("warning: checkpoint save failed: {}", cp.error().message()));
  } else {
    checkpointSaved_ = true;
    r.Logs.push_back("saved running-config checkpoint");
  }
  if (opts.DryRun) {
    r.Logs.push_back("dry-run: skipping apply");
    r.Status = drivers::kStatusSkipped;
    r.DurationMs = elapsedMs(start);
    return r;
  }
  committed_ = saved_ = Effect::kNo;
  // The session changes nothing the switch runs until it is committed.
  drivers::ReportRestorePoint(
      opts, checkpointSaved_
                ? fmt::format("the switch's startup configuration (saved before the change); "
                              "the change waits in configure session '{}' until committed",
                              kSessionName)
                : fmt::format("none saved (the save before the change failed); the change "
                              "waits in configure session '{}' until committed",
                              kSessionName));
  (void)runCmds(ctx, {fmt::format("no configure session {}", kSessionName)});

  std::vector<std::string> cmds{fmt::format("configure session {}", kSessionName)};
  size_t kept = 0;
  std::string_view text = artifact.ConfigText;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = trimLine(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '!') continue;
    cmds.push_back(std::move(line));
    ++kept;
  }
  r.Logs.push_back(fmt::format("applying {} lines in configure session '{}'", kept, kSessionName));
  if (auto fill = runCmds(ctx, cmds); !fill) {
    auto aborted = runCmds(ctx, {fmt::format("configure session {}", kSessionName), "abort"});
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back("eAPI configure failed");
    // A session is live only once committed: the switch runs what it ran before either way.
    r.Restored = true;
    r.RouterOutput = fill.error().message();
    // An eAPI error may be long: the verdict quotes its beginning, the rest goes to the
    // router output, so that what the verdict says after it survives every cap.
    r.Restore =
        aborted ? "nothing was committed: the configure session was aborted, and the switch runs "
                  "the configuration from before"
                : fmt::format(
                      "nothing was committed, and the switch runs the configuration from before; "
                      "the configure session could not be aborted ({}) and stays pending",
                      drivers::VerdictCause(r, drivers::RedactSecrets(aborted.error().message())));
  } else {
    r.Logs.push_back("configuration applied in session");
    r.NeedsConfirm = true;
  }
  r.DurationMs = elapsedMs(start);
  return r;
}

base::Result<DriverResult> Driver::Commit(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  committed_ = saved_ = Effect::kNo;
  if (auto c = runCmds(ctx, {fmt::format("configure session {}", kSessionName), "commit"}); !c) {
    if (mayHaveRun(c.error())) {
      committed_ = Effect::kMaybe;
      return failResult(fmt::format(
          "session commit failed: {}; its answer was lost, so the session may have been "
          "committed: the change may be live",
          c.error().message()));
    }
    return failResult(fmt::format("session commit failed: {}", c.error().message()));
  }
  committed_ = Effect::kYes;
  if (auto w = runCmds(ctx, {"write memory"}); !w) {
    if (mayHaveRun(w.error())) saved_ = Effect::kMaybe;
    return failResult(fmt::format("write memory failed: {}", w.error().message()));
  }
  saved_ = Effect::kYes;
  DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs = {"session committed", "configuration saved"};
  r.DurationMs = elapsedMs(start);
  return r;
}

base::Result<DriverResult> Driver::Rollback(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> abort{fmt::format("configure session {}", kSessionName), "abort"};
  if (committed_ == Effect::kNo) {
    if (auto a = runCmds(ctx, abort); !a) {
      DriverResult f{.Status = drivers::kStatusFailed};
      f.Restore = fmt::format(
          "session abort failed: {}; it stays pending, never committed: the switch runs the "
          "configuration from before",
          drivers::VerdictCause(f, drivers::RedactSecrets(a.error().message())));
      return f;
    }
    DriverResult r;
    r.Success = true;
    r.Restored = true;
    r.Status = drivers::kStatusSuccess;
    r.Restore = "configure session aborted — no changes applied";
    r.Logs = {r.Restore};
    r.DurationMs = elapsedMs(start);
    return r;
  }

  DriverResult r;
  r.Success = false;
  r.Status = drivers::kStatusFailed;
  std::string running;
  if (committed_ == Effect::kYes) {
    running =
        "the configure session was already committed, and an abort cannot take it back: the "
        "switch runs the deployed configuration";
  } else {
    running =
        "the commit's answer was lost, so the session may have been committed: the switch may "
        "run the deployed configuration";
    // A commit that never reached the switch left its session pending: abort it, as for an
    // uncommitted one. The answer cannot tell which it was.
    if (auto a = runCmds(ctx, abort); !a) {
      r.Warnings.push_back(fmt::format("session abort failed: {}", a.error().message()));
    } else {
      r.Logs.push_back(
          "configure session abort answered: it discards the deploy only if the lost commit "
          "never reached the switch");
    }
  }
  // Until this deploy's own save may have overwritten it, the startup configuration holds the
  // apply's checkpoint: the restore point, put back on a request of its own.
  if (saved_ == Effect::kNo && checkpointSaved_) {
    const std::string byHand = fmt::format(
        "the restore point is the startup configuration saved before this deploy: restore it "
        "with \"{}\"",
        kRestoreCommand);
    auto back = runCmds(ctx, {kRestoreCommand});
    if (back && back->size() > 1) {
      r.Success = true;
      r.Restored = true;
      r.Status = drivers::kStatusSuccess;
      r.Restore = fmt::format("restored the configuration saved before this deploy ({} answered)",
                              kRestoreCommand);
      r.Logs.push_back(r.Restore);
      r.DurationMs = elapsedMs(start);
      return r;
    }
    std::string why;
    if (!back) {
      // The eAPI error stands before the restore command to run by hand: its beginning only.
      const std::string cause =
          drivers::VerdictCause(r, drivers::RedactSecrets(back.error().message()));
      why = mayHaveRun(back.error())
                ? fmt::format(
                      "the restore's answer was lost ({}): it may have run, or may still "
                      "run",
                      cause)
                : fmt::format("the restore failed: {}", cause);
    } else {
      why = "the switch's answer to the restore holds no answer to it";
    }
    r.Restore = running + "; " + why + "; " + byHand;
    r.DurationMs = elapsedMs(start);
    return r;
  }
  std::string startup;
  switch (saved_) {
    case Effect::kNo:
      startup =
          "the startup configuration was not overwritten: a reload boots into the configuration "
          "saved before the deploy";
      break;
    case Effect::kMaybe:
      startup =
          "the answer to write memory was lost: the startup configuration may hold the deployed "
          "configuration, and a reload may boot into it";
      break;
    case Effect::kYes:
      startup = "the startup configuration holds it too: a reload boots into it";
      break;
  }
  r.Restore = running + "; " + startup;
  r.DurationMs = elapsedMs(start);
  return r;
}

base::Result<DriverResult> Driver::ValidatePostDeploy(const base::Context& ctx,
                                                      const client::Artifact&) {
  const auto start = std::chrono::steady_clock::now();
  DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  auto ans = runCmds(ctx, {"show ip bgp summary"});
  // A read that failed, or answered nothing, checked nothing: no pass.
  if (!ans || ans->size() < 2 || (*ans)[1].is_null()) {
    r.Success = false;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(
        fmt::format("could not query BGP summary: {}",
                    ans ? std::string("the answer was empty") : ans.error().message()));
    r.DurationMs = elapsedMs(start);
    return r;
  }
  // A switch writes "Established" (older releases "Estab"); the case is not the point.
  std::string text =
      base::ToLowerASCII((*ans)[1].dump(-1, ' ', false, JSON::error_handler_t::replace));
  size_t n = countOf(text, "\"estab\"") + countOf(text, "\"established\"");
  r.Logs.push_back(fmt::format("BGP established sessions: {}", n));
  r.Logs.push_back("post-deploy validation passed");
  r.DurationMs = elapsedMs(start);
  return r;
}

base::Result<std::string> Driver::GetRunningConfig(const base::Context& ctx,
                                                   const drivers::ManagedScope&) {
  auto ans = runCmdsFormat(ctx, {"show running-config"}, "text");
  if (!ans) return Fail(ans.error());
  if (ans->size() > 1 && (*ans)[1].is_object()) {
    auto it = (*ans)[1].find("output");
    if (it != (*ans)[1].end() && it->is_string()) return it->get<std::string>();
  }
  // Without its text the configuration was not read: an empty one would read as "nothing
  // configured".
  return base::Failf("eAPI answer to \"show running-config\" holds no text output");
}

base::Result<drivers::HealthResult> Driver::HealthCheck(const base::Context& ctx) {
  drivers::HealthResult h;
  h.Healthy = true;
  auto ans = runCmds(ctx, {"show version"});
  if (!ans) {
    h.Healthy = false;
    h.Errors.push_back(fmt::format("eAPI show version failed: {}", ans.error().message()));
    return h;
  }
  if (ans->size() > 1 && (*ans)[1].is_object()) {
    const JSON& v = (*ans)[1];
    const std::pair<const char*, const char*> facts[] = {{"version", "version"},
                                                         {"modelName", "model"},
                                                         {"hostname", "hostname"},
                                                         {"serialNumber", "serial"}};
    for (const auto& [member, fact] : facts) {
      auto it = v.find(member);
      if (it != v.end() && it->is_string()) h.RouterFacts[fact] = it->get<std::string>();
    }
  }
  h.RouterFacts["platform"] = kPlatform;
  h.RouterFacts["transport"] = "eapi";
  return h;
}

base::Result<DriverResult> Driver::ResetSession(const base::Context& ctx, const std::string& peer,
                                                const std::string& mode) {
  // An unknown mode is refused before anything reaches the switch: a reset is never harder
  // than asked.
  auto how = drivers::ParseResetMode(mode, kPlatform);
  if (!how) {
    DriverResult r;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(how.error().message());
    return Fail(drivers::WithPartial(how.error(), std::move(r)));
  }
  auto failed = [](const base::Error& e) {
    DriverResult r;
    r.Status = drivers::kStatusFailed;
    r.Errors.push_back(e.message());
    return Fail(drivers::WithPartial(e, std::move(r)));
  };
  // Only a peer the default VRF holds is reset: the clear names no VRF, and the job means the
  // default VRF's session.
  if (auto st = requirePeer(ctx, "ResetSession", peer); !st) return failed(st.error());
  std::string cmd = *how == drivers::ResetMode::kSoft ? fmt::format("clear ip bgp {} soft", peer)
                                                      : fmt::format("clear ip bgp {}", peer);
  auto ans = runCmds(ctx, {cmd});
  if (!ans) {
    // Sent and unanswered (or answered by a front end that may have run it): the switch may
    // have reset the session.
    if (mayHaveRun(ans.error())) return failed(drivers::MayHaveBeenReset(ans.error()));
    return failed(ans.error());
  }
  DriverResult r;
  r.Success = true;
  r.Status = drivers::kStatusSuccess;
  r.Logs.push_back(fmt::format("EOS `{}` issued", cmd));
  return r;
}

base::Result<drivers::DiffResult> Driver::DiffAgainstArtifact(const base::Context&,
                                                              const client::Artifact&,
                                                              const drivers::ManagedScope&) {
  return Fail(drivers::ErrUnsupported("DiffAgainstArtifact", kPlatform).ToError());
}

base::Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context&) {
  return Fail(drivers::ErrUnsupported("PullConfig", kPlatform).ToError());
}

}  // namespace nimbrook::eos
