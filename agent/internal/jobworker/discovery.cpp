/*
 * Connects to a router, pulls its running configuration through the driver and turns that
 * configuration into a job result. executePullConfig logs the warnings and per-section counts. It
 * then fills ValidationResults with summaries of prefix lists, AS-path filters and policies, the
 * full JSON of neighbors, peer groups, communities and interfaces, and the raw text.
 * executePullConfigDetail pulls the configuration again but returns full records only for the
 * policies and prefix lists named in the job's payload. Throughout, a section the driver left
 * unset shows as "not reported" or null, kept apart from an empty one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/jobworker/executor_util.h"
#include "internal/jobworker/worker.h"
#include "internal/router/platforms.h"

namespace nimbrook::jobworker {

namespace {

std::string connectingLine(const router::RouterEntry& e) {
  return fmt::format("Connecting to {} ({})", e.Host, e.Platform);
}

using drivers::Json;

// An unset list counts as 0 here, so a summary's entry_count or term_count cannot tell an unread
// list from an empty one.
template <class T>
size_t lenOf(const std::optional<std::vector<T>>& v) {
  return v ? v->size() : 0;
}

// "3 neighbors", or "neighbors not reported" for a section the driver left unset (a read
// that failed, or on some platforms a section the configuration lacks): never a count of what
// was not read.
template <class T>
std::string counted(const std::optional<std::vector<T>>& v, std::string_view what) {
  return v ? fmt::format("{} {}", v->size(), what) : fmt::format("{} not reported", what);
}

// Used both for a finished pull and for what a failed pull read before failing, so each of the
// seven sections reads as a count or "not reported".
std::string sections(const drivers::DiscoveredConfig& dc) {
  return fmt::format("{}, {}, {}, {}, {}, {}, {}", counted(dc.Neighbors, "neighbors"),
                     counted(dc.PeerGroups, "peer groups"), counted(dc.Communities, "communities"),
                     counted(dc.PrefixLists, "prefix lists"),
                     counted(dc.ASPathFilters, "AS-path filters"), counted(dc.Policies, "policies"),
                     counted(dc.Interfaces, "interfaces"));
}

// The reads a discovery could not do, into the job log and the result's warnings.
void noteWarnings(jobRun& run, const drivers::DiscoveredConfig& dc) {
  for (const auto& w : dc.Warnings) {
    run.Log("WARN: " + w);
    run.result().Warnings.push_back(w);
  }
}

// A generic JSON value from a record's own JSON form, keys as the record writes them.
template <class T>
nlohmann::json plain(const T& v) {
  // The replace error handler writes invalid UTF-8 as replacement characters instead of throwing,
  // and parsing with exceptions off yields a discarded value rather than a throw.
  Json j = v;
  return nlohmann::json::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr,
                               false);
}

// One section of the configuration in its JSON form (null when absent), record by record:
// the whole configuration, raw text included, is never turned into a tree at once.
template <class T>
nlohmann::json section(const std::optional<std::vector<T>>& records) {
  // Null, not an empty array, so the result keeps "unset" and "none found" apart.
  if (!records) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(records->size());
  for (const auto& r : *records) out.push_back(plain(r));
  return out;
}

// A missing key or a non-array value gives an empty list; non-string elements are skipped and
// duplicates are kept.
std::vector<std::string> requestedNames(const Job& job, const std::string& key) {
  std::vector<std::string> out;
  auto it = job.Payload.find(key);
  if (it == job.Payload.end() || !it->second.is_array()) return out;
  for (const auto& e : it->second) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Matching ignores case, and "import" is checked first. For example, "Peer-IN" lowers to "peer-in"
// and gives import, "a-import-export" gives import, "rt-out" gives export and "core" gives no
// direction.
std::optional<std::string> policyDirection(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("import") != std::string::npos || lower.ends_with("-in")) return "import";
  if (lower.find("export") != std::string::npos || lower.ends_with("-out")) return "export";
  return std::nullopt;
}

JobResult Worker::executePullConfig(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  run.Log("Starting config pull");
  auto conn = connectRouter(ctx, job, run,
                            {.notFoundError = "router not found in registry",
                             .logNotFound = true,
                             .logUnsupported = true,
                             .connectLine = connectingLine});
  // connectRouter's error is already a finished JobResult and is returned as it stands.
  if (!conn) return std::move(conn.error());
  drivers::Driver& d = conn->driver();
  run.Log("Pulling running configuration");
  auto dc = d.PullConfig(ctx);
  if (!dc) {
    run.Log("ERROR: pull config failed: " + dc.error().message());
    // What was read before the failure goes out as its warnings and its sections' counts in the
    // job log, never as the router's configuration.
    if (const drivers::DiscoveredConfig* part = drivers::PartialDiscoveryOf(dc.error())) {
      noteWarnings(run, *part);
      run.Log("Read before the failure: " + sections(*part));
    }
    // The partial configuration goes no further than the log and warnings; the failed result
    // carries only the error message.
    return internal::failed(run.Finish(), dc.error().message());
  }
  noteWarnings(run, *dc);
  run.Log("Discovered: " + sections(*dc));

  // Summaries only: each prefix list, filter and policy keeps its name and an entry or term count,
  // and full records come from executePullConfigDetail.
  auto prefixLists = nlohmann::json::array();
  for (const auto& pl : dc->PrefixLists.value_or(std::vector<drivers::DiscoveredPrefixList>{})) {
    prefixLists.push_back(
        {{"name", pl.Name}, {"family", pl.Family}, {"entry_count", lenOf(pl.Entries)}});
  }
  auto asPaths = nlohmann::json::array();
  for (const auto& f : dc->ASPathFilters.value_or(std::vector<drivers::DiscoveredASPathFilter>{})) {
    asPaths.push_back({{"name", f.Name}, {"entry_count", lenOf(f.Entries)}});
  }
  auto policies = nlohmann::json::array();
  for (const auto& p : dc->Policies.value_or(std::vector<drivers::DiscoveredPolicy>{})) {
    nlohmann::json s = {{"name", p.Name}, {"term_count", lenOf(p.Terms)}};
    if (auto dir = policyDirection(p.Name)) s["direction"] = *dir;
    policies.push_back(std::move(s));
  }
  auto& vr = run.result().ValidationResults;
  vr["platform"] = dc->Platform;
  vr["collected_at"] = dc->CollectedAt;
  // These four sections go out record by record in their JSON form, and each stays null when the
  // driver did not report it.
  vr["neighbors"] = section(dc->Neighbors);
  vr["peer_groups"] = section(dc->PeerGroups);
  vr["communities"] = section(dc->Communities);
  vr["interfaces"] = section(dc->Interfaces);
  vr["prefix_lists"] = std::move(prefixLists);
  vr["as_path_filters"] = std::move(asPaths);
  vr["policies"] = std::move(policies);
  // Moved, not copied: a large router's configuration is megabytes, sent as it came.
  if (!dc->RawConfig.empty()) vr["raw_config"] = std::move(dc->RawConfig);
  if (!dc->OriginatedDefaults.empty()) vr["originated_defaults"] = plain(dc->OriginatedDefaults);
  run.Log("Config pull complete");
  JobResult r = run.Finish();
  r.Status = "success";
  return r;
}

JobResult Worker::executePullConfigDetail(const base::Context& ctx, const Job& job) {
  jobRun run(log_, job);
  auto wantPolicies = requestedNames(job, "policies");
  auto wantLists = requestedNames(job, "prefix_lists");
  run.Log(fmt::format("Fetching detail: {} policies, {} prefix lists", wantPolicies.size(),
                      wantLists.size()));
  // A request that names nothing succeeds at once without connecting to the router.
  if (wantPolicies.empty() && wantLists.empty()) {
    JobResult r = run.Finish();
    r.Status = "success";
    return r;
  }
  auto conn = connectRouter(ctx, job, run,
                            {.notFoundError = "router not found in registry",
                             .connectLine = connectingLine,
                             .logConnectFailure = false});
  if (!conn) return std::move(conn.error());
  drivers::Driver& d = conn->driver();
  auto dc = d.PullConfig(ctx);
  // Unlike executePullConfig, a failed pull here logs neither its warnings nor the partial counts.
  if (!dc) return internal::failed(run.Finish(), dc.error().message());

  auto wanted = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // push_back on a null json turns it into an array, so a key stays null only when no name
  // matched.
  nlohmann::json policies;  // null when nothing matched
  for (const auto& p : dc->Policies.value_or(std::vector<drivers::DiscoveredPolicy>{})) {
    if (wanted(wantPolicies, p.Name)) policies.push_back(plain(p));
  }
  nlohmann::json lists;
  for (const auto& pl : dc->PrefixLists.value_or(std::vector<drivers::DiscoveredPrefixList>{})) {
    if (wanted(wantLists, pl.Name)) lists.push_back(plain(pl));
  }
  // A name the router does not have is simply absent, so these counts can be lower than the
  // requested ones.
  run.Log(fmt::format("Returning detail: {} policies, {} prefix lists",
                      policies.is_null() ? 0 : policies.size(),
                      lists.is_null() ? 0 : lists.size()));
  JobResult r = run.Finish();
  r.Status = "success";
  r.ValidationResults.emplace("policies", std::move(policies));
  r.ValidationResults.emplace("prefix_lists", std::move(lists));
  return r;
}

}  // namespace nimbrook::jobworker
