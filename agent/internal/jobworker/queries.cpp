#include <fmt/format.h>

#include "internal/jobworker/executor_util.h"
#include "internal/jobworker/worker.h"
#include "internal/router/platforms.h"

namespace nimbrook::jobworker {

JobResult Worker::executeHealthCheck(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  run.Log("Starting router health check");
  auto conn = connectRouter(
      ctx, job, run,
      {.notFoundError = "router not found in registry (check agent assignment and auth file)",
       .logNotFound = true,
       .logUnsupported = true,
       .connectLine = [](const router::RouterEntry& e) {
         return fmt::format("Connecting to {} ({})", e.Host, e.Platform);
       }});
  if (!conn) return std::move(conn.error());
  drivers::Driver& d = conn->driver();
  run.Log("Running health check");
  auto h = d.HealthCheck(ctx);
  if (!h) {
    run.Log("ERROR: health check failed: " + h.error().message());
    return internal::failed(run.Finish(), h.error().message());
  }
  for (const auto& w : h->Warnings) run.Log("WARN: " + w);
  for (const auto& e : h->Errors) run.Log("ERROR: " + e);
  run.Log(h->Healthy ? "Health check: OK" : "Health check: UNHEALTHY");
  JobResult r = run.Finish();
  r.Status = h->Healthy ? "success" : "failed";
  r.ValidationResults = {{"router_facts", h->RouterFacts}, {"healthy", h->Healthy}};
  return r;
}

namespace {

// The steps every peer job shares; `call` runs the job's driver operation once connected.
template <class Call>
JobResult runPeerJob(Worker& w, const base::Context& ctx, const Job& job, jobRun& run,
                     const std::function<std::string(const std::string&)>& connectLine,
                     bool logConnectFailure, const std::string& peer, Call&& call) {
  if (peer.empty()) return internal::failed(run.Finish(), "missing peer_ip in job payload");
  if (!validPeerIP(peer)) {
    return internal::failed(run.Finish(), "invalid peer_ip in job payload (not an IP address)");
  }
  auto conn = w.connectRouter(
      ctx, job, run,
      {.notFoundError = "router not found in registry",
       .credsFirst = true,
       .connectLine = [&](const router::RouterEntry& e) { return connectLine(e.Host); },
       .logConnectFailure = logConnectFailure});
  if (!conn) return std::move(conn.error());
  return call(conn->driver());
}

// A prefix answer: the driver's list moves into the result and from there into the request
// body, so a full table (950,000 prefixes) is never held as a JSON tree or copied.
JobResult prefixAnswer(JobResult r, std::vector<std::string> prefixes, const std::string& peer) {
  const size_t count = prefixes.size();
  r.Status = "success";
  r.ValidationResults.emplace("prefixes", client::ResultValue::Texts(std::move(prefixes)));
  r.ValidationResults.emplace("peer_ip", peer);
  r.ValidationResults.emplace("count", count);
  return r;
}

}  // namespace

JobResult Worker::executePrefixQuery(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  std::string peer = internal::payloadText(job, "peer_ip");
  return runPeerJob(
      *this, ctx, job, run,
      [&](const std::string& h) {
        return fmt::format("Connecting to {} to query prefixes from {}", h, peer);
      },
      true, peer,
      [&](drivers::Driver& d) {
        auto got = d.GetReceivedPrefixes(ctx, peer);
        if (!got) {
          run.Log("ERROR: prefix query failed: " + got.error().message());
          return internal::failed(run.Finish(), got.error().message());
        }
        run.Log(fmt::format("Found {} prefixes from {}", got->size(), peer));
        return prefixAnswer(run.Finish(), std::move(*got), peer);
      });
}

JobResult Worker::executeAdvertisedPrefixQuery(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  std::string peer = internal::payloadText(job, "peer_ip");
  return runPeerJob(
      *this, ctx, job, run,
      [&](const std::string& h) {
        return fmt::format("Connecting to {} to query advertised prefixes to {}", h, peer);
      },
      true, peer,
      [&](drivers::Driver& d) {
        auto got = d.GetAdvertisedPrefixes(ctx, peer);
        if (!got) {
          run.Log("advertised prefix query: " + got.error().message());
          return internal::failed(run.Finish(), got.error().message());
        }
        run.Log(fmt::format("Found {} advertised prefixes to {}", got->size(), peer));
        return prefixAnswer(run.Finish(), std::move(*got), peer);
      });
}

JobResult Worker::executeNeighborDetail(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  std::string peer = internal::payloadText(job, "peer_ip");
  return runPeerJob(
      *this, ctx, job, run,
      [&](const std::string& h) {
        return fmt::format("Connecting to {} for neighbor detail on {}", h, peer);
      },
      true, peer,
      [&](drivers::Driver& d) {
        auto got = d.GetNeighborDetail(ctx, peer);
        if (!got) {
          run.Log("neighbor detail: " + got.error().message());
          return internal::failed(run.Finish(), got.error().message());
        }
        run.Log(fmt::format("Neighbor detail for {} collected", peer));
        drivers::Json detail = *got;
        JobResult r = run.Finish();
        r.Status = "success";
        r.ValidationResults = {
            {"peer_ip", peer},
            {"detail", nlohmann::json::parse(
                           detail.dump(-1, ' ', false, drivers::Json::error_handler_t::replace),
                           nullptr, false)}};
        return r;
      });
}

JobResult Worker::executeResetSession(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  std::string peer = internal::payloadText(job, "peer_ip");
  std::string mode = internal::payloadText(job, "mode");
  if (mode.empty()) mode = "hard";
  return runPeerJob(
      *this, ctx, job, run,
      [&](const std::string& h) {
        return fmt::format("Connecting to {} for {} reset of peer {}", h, mode, peer);
      },
      false, peer,
      [&](drivers::Driver& d) {
        // A reset changes the router: a stop lets it finish within the drain's bound.
        std::string recordWarn;
        if (!beginWriting(job, "session reset", &recordWarn)) {
          return internal::failed(run.Finish(), "agent stopped before the reset");
        }
        if (!recordWarn.empty()) run.Log(recordWarn);
        auto got = d.ResetSession(ctx, peer, mode);
        endWriting(job);
        // What the driver did before it failed (a connection removed and not re-added, say)
        // reaches the job log and the error as the deploy's lines do.
        if (const drivers::DriverResult* out = drivers::OutcomeOf(got)) {
          for (const auto& l : out->Logs) run.Log(l);
          if (!got) {
            for (const auto& w : out->Warnings) run.Log("WARN: " + w);
          }
        }
        if (!got) {
          std::string text = got.error().message();
          if (const drivers::DriverResult* out = drivers::OutcomeOf(got)) {
            for (const auto& e : out->Errors) {
              if (!e.empty() && text.find(e) == std::string::npos) text += "; " + e;
            }
          }
          return internal::failed(run.Finish(), std::move(text));
        }
        JobResult r = run.Finish();
        if (got->Success) {
          r.Status = "success";
          r.ValidationResults = {{"peer_ip", peer}, {"mode", mode}};
          return r;
        }
        r.Status = got->Status;
        std::string joined;
        for (size_t i = 0; i < got->Errors.size(); ++i) {
          if (i > 0) joined += "; ";
          joined += got->Errors[i];
        }
        r.Error = std::move(joined);
        return r;
      });
}

}  // namespace nimbrook::jobworker
