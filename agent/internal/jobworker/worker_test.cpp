/*
 * Exercises the job worker against a fake core and a scripted driver: result caps, each job kind's
 * log lines and results, secrets in deploys, the poll loop's timing, repeated and unreadable jobs,
 * task start failures and the self-upgrade's drain. Most tests enqueue a job on the fake core, run
 * one pollAndExecute tick, wait for the pool tasks with WaitTasks, then read the posted result
 * back by job id. The script_ lambdas answer driver calls and record their names, so tests can
 * count calls such as ApplyConfig or Disconnect. Loop tests run Run on a thread and wait for it to
 * sleep on the fake clock before each Advance.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "internal/base/text.h"
#include "internal/jobworker/test_support.h"

namespace nimbrook::jobworker::testing {
namespace {

using namespace std::chrono_literals;
using httpsserver::Response;

// The core path that job.status and job.result events are posted to. Pushing a 500 reply here
// makes an event post fail, which is how several tests below fail the deploying status or an
// upgrade's result.
constexpr char kEventsPath[] = "/api/v1/agent/events";

// Reads the job log out of a posted result payload. A payload without "logs" yields an empty
// vector, so callers can compare against an expected list without checking for the key first.
std::vector<std::string> lines(const json& payload) {
  std::vector<std::string> out;
  if (payload.contains("logs")) {
    for (const auto& l : payload["logs"]) out.push_back(l.get<std::string>());
  }
  return out;
}

// ---- result caps ----

TEST(TruncateResult, CapsLinesLineBytesAndErrorBytes) {
  // One row per cap: how many log lines of what size and how big an error go in, and what must
  // come out. An empty wantLast skips the last-line check and a zero wantFirstLineBytes skips the
  // first-line check.
  struct Case {
    const char* name;
    size_t lines;
    size_t lineBytes;
    size_t errorBytes;
    size_t wantLines;
    std::string wantLast;
    size_t wantFirstLineBytes;
    size_t wantErrorBytes;
  };
  // The marker a cut text ends with. A cut line or error is the cap plus this marker's 14 bytes,
  // e.g. a 5000-byte line comes back as 4096 + 14 = 4110 bytes.
  const std::string mark = "...[truncated]";
  // Worked limits: 250 one-byte lines keep 200 and gain one summary line naming the 50 dropped,
  // 201 in all; exactly 200 lines stay as they are, the last still "x"; an error of 2048 bytes
  // stays whole while 2049 bytes is cut back to 2048 plus the marker.
  const Case cases[] = {
      {"201 lines", 201, 1, 0, 201, "[truncated: 1 lines omitted]", 1, 0},
      {"250 lines", 250, 1, 0, 201, "[truncated: 50 lines omitted]", 1, 0},
      {"200 lines stay", 200, 1, 0, 200, "x", 1, 0},
      {"5000-byte line", 1, 5000, 0, 1, "", 4096 + mark.size(), 0},
      {"4096-byte line whole", 1, 4096, 0, 1, "", 4096, 0},
      {"3000-byte error", 0, 0, 3000, 0, "", 0, 2048 + mark.size()},
      {"2048-byte error whole", 0, 0, 2048, 0, "", 0, 2048},
      {"2049-byte error", 0, 0, 2049, 0, "", 0, 2048 + mark.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobResult r;
    // Warnings are filled past both caps (300 entries of 5000 bytes) in every case so that the
    // last two checks show truncateResult leaves them alone while it cuts logs and error.
    r.Logs.assign(c.lines, std::string(c.lineBytes, 'x'));
    r.Error = std::string(c.errorBytes, 'e');
    r.Warnings.assign(300, std::string(5000, 'w'));
    truncateResult(r);
    EXPECT_EQ(r.Logs.size(), c.wantLines);
    if (!c.wantLast.empty()) {
      EXPECT_EQ(r.Logs.back(), c.wantLast);
    }
    if (c.wantFirstLineBytes > 0) {
      EXPECT_EQ(r.Logs.front().size(), c.wantFirstLineBytes);
      // A line at the cap is kept whole with no marker; only a line longer than 4096 bytes is cut
      // and marked, which the 4096 and 5000 byte rows tell apart.
      if (c.wantFirstLineBytes > 4096) {
        EXPECT_TRUE(r.Logs.front().ends_with(mark));
      }
    }
    EXPECT_EQ(r.Error.size(), c.wantErrorBytes);
    EXPECT_EQ(r.Warnings.size(), 300u) << "warnings are not capped";
    EXPECT_EQ(r.Warnings[0].size(), 5000u);
  }
}

// Helpers over the shared fixture for the single-tick tests: run a tick to completion, fetch one
// job's posted result, and store an artifact on the fake core.
class WorkerTest : public WorkerFixture {
 protected:
  // Runs one tick and waits for every job it started.
  void TickAndWait() {
    ASSERT_TRUE(worker_->pollAndExecute(ctx_));
    worker_->WaitTasks();
  }
  // Posted results are keyed by job id. A missing id is reported as a non-fatal failure naming the
  // id, so the caller's own checks still run and show what came back.
  json Only(const std::string& id) {
    auto r = Results();
    EXPECT_TRUE(r.contains(id)) << id;
    return r[id];
  }
  // The artifact defaults to router r1 and a one-line config text; each key of extra replaces or
  // adds to those defaults, e.g. a config_text holding a secret placeholder or a "secrets" map.
  void PutArtifact(const std::string& id, const std::string& platform, json extra = {}) {
    json a = {{"id", id},
              {"router_id", "r1"},
              {"platform", platform},
              {"config_text", "set protocols bgp"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    core_->PutArtifact(id, a);
  }
};

// The health check's error is 2047 'a' bytes, a two-byte character and 10 more bytes, 2059 in all,
// past the 2048-byte cap. A plain byte cut at 2048 keeps only the character's first byte; the
// posted error must still be valid UTF-8, so ToValidUTF8 leaves it unchanged and the dangling byte
// shows up as the replacement character whose bytes are searched for.
TEST_F(WorkerTest, AByteCutInsideAMultiByteCharacterStillPostsValidJSON) {
  script_->health = [](const Context&) -> Result<drivers::HealthResult> {
    // 2047 bytes of 'a' then "é": the cut at 2048 bytes splits the character.
    return base::Fail(base::Error(std::string(2047, 'a') + "é" + std::string(10, 'b')));
  };
  Enqueue("j1", "r1", "health_check");
  TickAndWait();
  json p = Only("j1");
  EXPECT_EQ(p["status"], "failed");
  std::string err = p["error"].get<std::string>();
  EXPECT_TRUE(err.ends_with("...[truncated]"));
  EXPECT_EQ(base::ToValidUTF8(err), err);
  EXPECT_TRUE(err.find("\xEF\xBF\xBD") != std::string::npos) << "the split byte is replaced";
}

// ---- queries ----

TEST_F(WorkerTest, PeerAddressIsValidatedBeforeAnyDriverIsMade) {
  // Each payload is checked before a driver exists; wantError holds the exact error posted, and an
  // empty one means the address was accepted and the query ran.
  struct Case {
    const char* name;
    json payload;
    std::string wantError;  // empty: accepted
  };
  const std::string missing = "missing peer_ip in job payload";
  const std::string invalid = "invalid peer_ip in job payload (not an IP address)";
  // Absent, empty and non-text peer_ip all get the "missing" wording, while any text that is not a
  // plain address gets "invalid". The NUL case is built with an explicit length of 17 so the bytes
  // after the NUL stay in the string; a check that stopped at the NUL would see only "::1" and
  // accept it.
  const Case cases[] = {
      {"absent", json::object(), missing},
      {"empty", {{"peer_ip", ""}}, missing},
      {"number", {{"peer_ip", 10}}, missing},
      {"leading zero", {{"peer_ip", "010.0.0.1"}}, invalid},
      {"octet above 255", {{"peer_ip", "10.0.0.256"}}, invalid},
      {"IPv6 with zone", {{"peer_ip", "fe80::1%eth0"}}, invalid},
      {"host name", {{"peer_ip", "peer.example"}}, invalid},
      {"three octets", {{"peer_ip", "10.0.1"}}, invalid},
      {"text after a NUL byte", {{"peer_ip", std::string("::1\0; clear bgp *", 17)}}, invalid},
      {"good v4", {{"peer_ip", "192.0.2.1"}}, ""},
      {"good v6", {{"peer_ip", "2001:db8::1"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "q" + std::to_string(n++);
    // platforms_ records each platform the driver factory was asked for; clearing it per case lets
    // a refused address prove that no driver was made for it.
    platforms_.clear();
    Enqueue(id, "r1", "prefix_query", c.payload);
    TickAndWait();
    json p = Only(id);
    if (c.wantError.empty()) {
      // With the script's default answer the query finds no prefixes, so an accepted address
      // yields count 0, echoes the peer back in validation_results and ends its log with the
      // "Found 0" line.
      EXPECT_EQ(p["status"], "success");
      EXPECT_EQ(p["validation_results"]["peer_ip"], c.payload["peer_ip"]);
      EXPECT_EQ(p["validation_results"]["count"], 0);
      EXPECT_EQ(lines(p).back(),
                "Found 0 prefixes from " + c.payload["peer_ip"].get<std::string>());
    } else {
      EXPECT_EQ(p["status"], "failed");
      EXPECT_EQ(p.value("error", ""), c.wantError);
      EXPECT_TRUE(lines(p).empty());
      EXPECT_TRUE(platforms_.empty()) << "no driver for a refused address";
    }
  }
}

// Healthy and unhealthy runs log the same lines, driver warnings as "WARN: " and errors as "ERROR:
// ", and differ only in the status and the verdict line; an unhealthy router is a failed job with
// no "error" field.
TEST_F(WorkerTest, HealthCheckReportsOkAndUnhealthyShapes) {
  struct Case {
    bool healthy;
    std::string status;
    std::vector<std::string> wantLines;
  };
  const Case cases[] = {
      {true,
       "success",
       {"Starting router health check", "Connecting to 10.9.0.1 (junos)", "Running health check",
        "WARN: w1", "WARN: w2", "ERROR: e1", "Health check: OK"}},
      {false,
       "failed",
       {"Starting router health check", "Connecting to 10.9.0.1 (junos)", "Running health check",
        "WARN: w1", "WARN: w2", "ERROR: e1", "Health check: UNHEALTHY"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The lambda captures the case by reference and is replaced on every iteration, so each job
    // sees its own healthy flag.
    script_->health = [&](const Context&) -> Result<drivers::HealthResult> {
      return drivers::HealthResult{.Healthy = c.healthy,
                                   .RouterFacts = {{"model", "mx"}},
                                   .Warnings = {"w1", "w2"},
                                   .Errors = {"e1"}};
    };
    std::string id = "h" + std::to_string(n++);
    Enqueue(id, "r1", "health_check");
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], c.status);
    EXPECT_FALSE(p.contains("error"));
    EXPECT_EQ(lines(p), c.wantLines);
    EXPECT_EQ(p["validation_results"]["healthy"], c.healthy);
    EXPECT_EQ(p["validation_results"]["router_facts"], json({{"model", "mx"}}));
  }
  // Every job-log line also went to the agent's log with the job id.
  auto recs = capture_.find("Health check: UNHEALTHY");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["job_id"], "h1");
}

TEST_F(WorkerTest, SessionResetDefaultsToHardAndKeepsTheGivenMode) {
  struct Case {
    json payload;
    std::string wantMode;
  };
  // A mode that is absent, empty or not text falls back to "hard"; any other text is kept exactly
  // as sent, "SOFT" included, and is used both in validation_results and in the connecting line.
  const Case cases[] = {
      {{{"peer_ip", "192.0.2.1"}}, "hard"},
      {{{"peer_ip", "192.0.2.1"}, {"mode", ""}}, "hard"},
      {{{"peer_ip", "192.0.2.1"}, {"mode", 7}}, "hard"},
      {{{"peer_ip", "192.0.2.1"}, {"mode", "SOFT"}}, "SOFT"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantMode);
    std::string id = "r" + std::to_string(n++);
    Enqueue(id, "r1", "reset_session", c.payload);
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "success");
    EXPECT_EQ(p["validation_results"]["mode"], c.wantMode);
    EXPECT_EQ(lines(p).front(),
              "Connecting to 10.9.0.1 for " + c.wantMode + " reset of peer 192.0.2.1");
    // The last driver call is Disconnect, made when the connected driver goes out of scope after
    // the reset.
    EXPECT_EQ(script_->Calls().back(), "Disconnect");
  }
}

// Once connected, each query words its driver failure and its answer as its own; the reset
// logs the driver's lines and reports the driver's own status word when it did not succeed.
TEST_F(WorkerTest, QueriesAndResetWordTheirOutcomes) {
  const std::string peer = "192.0.2.1";
  // The driver lambdas below read failing by reference, so setting it per case switches every
  // query and the reset between their failing and succeeding answers.
  bool failing = false;
  script_->received = [&](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    if (failing) return base::Fail(base::Error("rpc timed out"));
    return std::vector<std::string>{"10.0.0.0/8"};
  };
  script_->advertised = [&](const std::string&) -> Result<std::vector<std::string>> {
    if (failing) return base::Fail(base::Error("unsupported: not here"));
    return std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"};
  };
  script_->detail = [&](const std::string& p) -> Result<drivers::BGPNeighborDetail> {
    if (failing) return base::Fail(base::Error("unsupported: not here"));
    drivers::BGPNeighborDetail d;
    d.PeerIP = p;
    d.State = "Established";
    return d;
  };
  script_->reset = [&](const Context&, const std::string&,
                       const std::string&) -> Result<drivers::DriverResult> {
    // The failing reset attaches the work done before the error to it with WithPartial; the job
    // then logs those lines and warnings, and its error is the failure's text followed by the
    // other driver errors after "; ", the entry equal to the failure's text not repeated.
    drivers::DriverResult r;
    if (failing) {
      // Part of the work was done before the error: it is attached to the error.
      r.Logs = {"removed stuck connection p1 (prefix limit)"};
      r.Warnings = {"re-check the peer"};
      r.Status = "failed";
      r.Errors = {"re-add failed: refused — connection was removed; trigger a redeploy",
                  "/routing/bgp/connection/add: refused"};
      return base::Fail(
          drivers::WithPartial(base::Error("/routing/bgp/connection/add: refused"), r));
    }
    // A reset that returns normally with Status "partial" posts that word as the job status, and
    // its errors are joined with "; " as they stand: "a" and " b" become "a;  b", the leading
    // space kept.
    r.Logs = {"clearing " + peer};
    r.Status = "partial";
    r.Errors = {"a", " b"};
    return r;
  };
  struct Case {
    std::string op;
    bool fails;
    std::vector<std::string> wantLines;
    std::string wantStatus;
    std::string wantError;
    json wantResults;  // null: none
  };
  // The connecting lines of the three queries; each names the registry host and the peer, worded
  // differently per query.
  const std::string received = "Connecting to 10.9.0.1 to query prefixes from " + peer;
  const std::string advertised = "Connecting to 10.9.0.1 to query advertised prefixes to " + peer;
  const std::string detail = "Connecting to 10.9.0.1 for neighbor detail on " + peer;
  const Case cases[] = {
      {"prefix_query",
       true,
       {received, "ERROR: prefix query failed: rpc timed out"},
       "failed",
       "rpc timed out",
       nullptr},
      {"prefix_query",
       false,
       {received, "Found 1 prefixes from " + peer},
       "success",
       "",
       {{"prefixes", {"10.0.0.0/8"}}, {"peer_ip", peer}, {"count", 1}}},
      // These two failure lines carry no "ERROR: " prefix.
      {"advertised_prefix_query",
       true,
       {advertised, "advertised prefix query: unsupported: not here"},
       "failed",
       "unsupported: not here",
       nullptr},
      {"advertised_prefix_query",
       false,
       {advertised, "Found 2 advertised prefixes to " + peer},
       "success",
       "",
       {{"prefixes", {"10.1.0.0/16", "10.2.0.0/16"}}, {"peer_ip", peer}, {"count", 2}}},
      {"neighbor_detail",
       true,
       {detail, "neighbor detail: unsupported: not here"},
       "failed",
       "unsupported: not here",
       nullptr},
      {"neighbor_detail",
       false,
       {detail, "Neighbor detail for " + peer + " collected"},
       "success",
       "",
       {{"peer_ip", peer}, {"detail", {{"peer_ip", peer}, {"state", "Established"}}}}},
      {"reset_session",
       false,
       {"Connecting to 10.9.0.1 for hard reset of peer " + peer, "clearing " + peer},
       "partial",
       "a;  b",
       nullptr},
      // A failing reset still reports what it did: its lines, its warnings, and its errors
      // besides the one the failure already says.
      {"reset_session",
       true,
       {"Connecting to 10.9.0.1 for hard reset of peer " + peer,
        "removed stuck connection p1 (prefix limit)", "WARN: re-check the peer"},
       "failed",
       "/routing/bgp/connection/add: refused; re-add failed: refused — connection was removed; "
       "trigger a redeploy",
       nullptr},
  };
  // Every case reuses the same script with a fresh id, so Only picks this case's result while the
  // script's call list keeps growing and only its last entry is checked.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + (c.fails ? " failing" : ""));
    failing = c.fails;
    std::string id = "qa" + std::to_string(n++);
    Enqueue(id, "r1", c.op, {{"peer_ip", peer}});
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], c.wantStatus);
    EXPECT_EQ(p.value("error", ""), c.wantError);
    EXPECT_EQ(lines(p), c.wantLines);
    if (c.wantResults.is_null()) {
      EXPECT_FALSE(p.contains("validation_results"));
    } else {
      EXPECT_EQ(p["validation_results"], c.wantResults);
    }
    EXPECT_EQ(script_->Calls().back(), "Disconnect");
    // Every line is also in the agent's log with the job id, the reset's driver lines too.
    for (const auto& l : c.wantLines) {
      auto recs = capture_.find(l);
      ASSERT_FALSE(recs.empty()) << l;
      EXPECT_EQ(recs.back()["job_id"], id);
    }
  }
}

// The steps up to a connected driver, as each job words their failures.
TEST_F(WorkerTest, SharedConnectStepsFailAsEachJobSays) {
  // The registry now holds r1 on a known platform and rx on the unknown platform "nope"; any other
  // router id, such as r9, is absent from it.
  reg_.Update({{"r1", "10.9.0.1", 830, "junos", ""}, {"rx", "10.9.0.9", 830, "nope", ""}});
  const json peer = {{"peer_ip", "192.0.2.1"}};
  const json detail = {{"policies", {"p1"}}};
  struct Case {
    std::string op;
    json payload;
    std::string router;
    bool connectFails;
    std::vector<std::string> wantLines;
    std::string wantError;
  };
  // Per job the same failures read differently: the health check and pull_config log the not-found
  // line, prefix_query logs nothing before its connecting line, reset_session logs no
  // connect-failure line, and pull_config_detail logs its fetching line first and no error line;
  // the not-found error also differs, with or without its hint in parentheses.
  const Case cases[] = {
      {"health_check",
       {},
       "r9",
       false,
       {"Starting router health check", "ERROR: no router entry found for router r9"},
       "router not found in registry (check agent assignment and auth file)"},
      {"health_check",
       {},
       "rx",
       false,
       {"Starting router health check", "ERROR: unsupported platform nope"},
       "unsupported platform: nope"},
      {"health_check",
       {},
       "r1",
       true,
       {"Starting router health check", "Connecting to 10.9.0.1 (junos)",
        "ERROR: connect failed: refused"},
       "refused"},
      {"prefix_query", peer, "r9", false, {}, "router not found in registry"},
      {"prefix_query", peer, "rx", false, {}, "unsupported platform: nope"},
      {"prefix_query",
       peer,
       "r1",
       true,
       {"Connecting to 10.9.0.1 to query prefixes from 192.0.2.1",
        "ERROR: connect failed: refused"},
       "refused"},
      {"reset_session",
       peer,
       "r1",
       true,
       {"Connecting to 10.9.0.1 for hard reset of peer 192.0.2.1"},
       "refused"},
      {"pull_config",
       {},
       "r9",
       false,
       {"Starting config pull", "ERROR: no router entry found for router r9"},
       "router not found in registry"},
      {"pull_config",
       {},
       "r1",
       true,
       {"Starting config pull", "Connecting to 10.9.0.1 (junos)", "ERROR: connect failed: refused"},
       "refused"},
      {"pull_config_detail",
       detail,
       "r9",
       false,
       {"Fetching detail: 1 policies, 0 prefix lists"},
       "router not found in registry"},
      {"pull_config_detail",
       detail,
       "r1",
       true,
       {"Fetching detail: 1 policies, 0 prefix lists", "Connecting to 10.9.0.1 (junos)"},
       "refused"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " on " + c.router);
    // The connect lambda captures the case by reference, so Connect fails only in the rows whose
    // connectFails is set.
    script_->connect = [&](const Context&, const drivers::Target&,
                           const drivers::AuthProfile&) -> Status {
      if (c.connectFails) return base::Fail(base::Error("refused"));
      return {};
    };
    std::string id = "c" + std::to_string(n++);
    // A row without a payload holds null, which is sent as an empty object instead.
    Enqueue(id, c.router, c.op, c.payload.is_null() ? json::object() : c.payload);
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "failed");
    EXPECT_EQ(p.value("error", ""), c.wantError);
    EXPECT_EQ(lines(p), c.wantLines);
  }
  // A failed Connect is never followed by Disconnect.
  for (const auto& call : script_->Calls()) EXPECT_NE(call, "Disconnect");
}

// ---- deploy ----

TEST_F(WorkerTest, DeployWithTheDemoDriverEndToEnd) {
  // Demo mode is read when the worker is built, so the worker is rebuilt with only the clock and
  // state directory set; with no driverFactory the platform table picks the driver.
  cfg_.DemoMode = true;
  Options o;
  o.clock = &clock_;
  o.stateDir = stateDir_.path();
  worker_ = Worker::New(cfg_, reg_, client_, capture_.logger(), o);
  PutArtifact("a1", "junos");
  Enqueue("d1", "r1", "deploy", json::object(), "a1");
  TickAndWait();
  auto types = EventTypes();
  // A successful deploy posts exactly two events, the "deploying" status first and then the
  // result.
  ASSERT_EQ(types, (std::vector<std::string>{"job.status", "job.result"}));
  EXPECT_EQ(core_->Events()[0].envelope["payload"]["status"], "deploying");
  json p = Only("d1");
  EXPECT_EQ(p["status"], "success") << p.dump();
  EXPECT_EQ(p["validation_results"]["validated_before_commit"], true);
  EXPECT_TRUE(p["validation_results"].contains("post_deploy"));
  auto got = lines(p);
  std::vector<std::string> ordered = {"Downloading artifact a1",
                                      "Connecting to 10.9.0.1 (junos)",
                                      "Validating platform capabilities",
                                      "Applying configuration",
                                      "Configuration applied — validating before confirming",
                                      "Running post-deploy validation",
                                      "Deployment complete — validated and confirmed"};
  // The expected lines are matched as an ordered subsequence: at moves on only when the next
  // wanted line is seen, so other lines may fall between them but the order must hold.
  size_t at = 0;
  for (const auto& l : got) {
    if (at < ordered.size() && l == ordered[at]) ++at;
  }
  EXPECT_EQ(at, ordered.size()) << p["logs"].dump(1);
  EXPECT_EQ(capture_.find("job complete").size(), 1u);
}

TEST_F(WorkerTest, DeployFailuresGiveTheirLinesAndErrors) {
  PutArtifact("good", "junos");
  PutArtifact("alien", "nope");
  PutArtifact("unresolved", "junos",
              {{"config_text",
                "set key {{nbrk-secret:bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-"
                "426614174000}}"}});
  // The faults are ordered by how far the deploy gets, so comparisons pick behaviour: at kCaps and
  // after, Connect succeeded; at kApply and after, ApplyConfig was called.
  enum Fault { kNone, kConnect, kCaps, kCapsError, kApply, kApplyErrorWithPartial };
  struct Case {
    const char* name;
    std::string router;
    std::string artifact;
    Fault fault;
    std::string wantLast;
    std::string wantError;
  };
  // Worked joins: the capability errors "c1", " c2 " and "" are joined untrimmed with "; ", giving
  // "c1;  c2 ; " with its trailing separator, and the apply failure puts the count of its one
  // warning right after the phrase, before the driver's errors.
  const Case cases[] = {
      {"download", "r1", "missing", kNone, "ERROR: artifact download failed: ", ""},
      {"unresolved secret", "r1", "unresolved", kNone,
       "ERROR: artifact unresolved has 1 unresolved secret reference(s): "
       "bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-426614174000",
       "artifact unresolved has 1 unresolved secret reference(s): "
       "bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-426614174000"},
      {"unknown router", "r9", "good", kNone, "ERROR: no router entry found for router r9",
       "router r9 not found in registry (check agent assignment and auth file)"},
      {"unsupported platform", "r1", "alien", kNone,
       "ERROR: unsupported platform nope: unsupported platform: nope",
       "unsupported platform: nope"},
      {"connect", "r1", "good", kConnect, "ERROR: connect failed: refused", "refused"},
      // Capability errors are joined untrimmed, empty ones too; its warnings are not logged.
      {"capabilities", "r1", "good", kCaps, "ERROR: capability validation failed; c1;  c2 ; ",
       "capability validation failed; c1;  c2 ; "},
      {"capability error", "r1", "good", kCapsError,
       "ERROR: capability validation failed: no schema", "capability validation failed: no schema"},
      // The driver's one warning is counted right after the phrase, where no cap reaches it.
      {"apply", "r1", "good", kApply,
       "ERROR: apply failed: 1 warning in the job log (\"WARN: \" lines); e1;  e2 ",
       "apply failed: 1 warning in the job log (\"WARN: \" lines); e1;  e2 "},
      // The lines a driver wrote before failing reach the job log ahead of its error.
      {"apply error with partial", "r1", "good", kApplyErrorWithPartial,
       "ERROR: apply failed: 1 warning in the job log (\"WARN: \" lines); load_error: rejected",
       "apply failed: 1 warning in the job log (\"WARN: \" lines); load_error: rejected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The call list is cleared per row so the counts below belong to this job alone.
      std::lock_guard<std::mutex> lk(script_->mu);
      script_->calls.clear();
    }
    script_->connect = [&](const Context&, const drivers::Target&,
                           const drivers::AuthProfile&) -> Status {
      if (c.fault == kConnect) return base::Fail(base::Error("refused"));
      return {};
    };
    script_->caps = [&](const client::Artifact&) -> Result<drivers::CapabilityResult> {
      if (c.fault == kCapsError) return base::Fail(base::Error("no schema"));
      if (c.fault != kCaps) return drivers::CapabilityResult{.Supported = true};
      return drivers::CapabilityResult{
          .Supported = false, .Warnings = {"unseen"}, .Errors = {"c1", " c2 ", ""}};
    };
    script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      // Rows before kApply either never reach ApplyConfig or must pass it, so apply answers with
      // ok() there.
      if (c.fault < kApply) return ok();
      drivers::DriverResult r;
      r.Errors = {"e1", " e2 "};
      r.Logs = {"driver says no"};
      r.Warnings = {"careful"};
      if (c.fault == kApplyErrorWithPartial) {
        return base::Fail(drivers::WithPartial(
            drivers::DriverError{.Category = "load_error", .Message = "rejected"}, r));
      }
      return r;
    };
    std::string id = "d" + std::to_string(n++);
    Enqueue(id, c.router, "deploy", json::object(), c.artifact);
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "failed");
    auto got = lines(p);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().starts_with(c.wantLast)) << got.back();
    if (!c.wantError.empty()) {
      EXPECT_EQ(p["error"], c.wantError);
    }
    EXPECT_FALSE(p.contains("validation_results"));
    auto calls = script_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Rollback"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Commit"), 0);
    // No row rolls back or commits: a failed apply ends the deploy without either, and ApplyConfig
    // runs once exactly in the two apply rows.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyConfig"), c.fault >= kApply ? 1 : 0);
    // Disconnect follows a successful Connect only, and always.
    bool connected = c.fault >= kCaps;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Disconnect"), connected ? 1 : 0);
    for (const auto& l : got) EXPECT_NE(l, "WARN: unseen");
    if (c.fault >= kApply) {
      // The driver's warnings come before its lines, which may be long router output.
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(got[got.size() - 3], "WARN: careful");
      EXPECT_EQ(got[got.size() - 2], "driver says no");
    }
  }
  // No row posts a "deploying" status: every failure here comes at or before the apply, and the
  // status goes out only after a successful one.
  auto types = EventTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), "job.status"), 0);
}

// A staged change is committed after validation, a direct one is not; both succeed with the
// apply warnings in Warnings and in the log.
TEST_F(WorkerTest, DeploySuccessCommitsOnlyAStagedChange) {
  PutArtifact("a", "junos");
  int n = 0;
  // Run once direct and once staged; NeedsConfirm from the apply decides whether a Commit follows
  // validation.
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "direct");
    {
      std::lock_guard<std::mutex> lk(script_->mu);
      script_->calls.clear();
    }
    script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      auto r = ok();
      r.NeedsConfirm = staged;
      r.Logs = {"loaded 3 lines"};
      r.Warnings = {"mind the gap"};
      return r;
    };
    script_->commit = []() -> Result<drivers::DriverResult> {
      auto r = ok();
      r.Logs = {"commit complete"};
      return r;
    };
    std::string id = "s" + std::to_string(n++);
    Enqueue(id, "r1", "deploy", json::object(), "a");
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "success");
    EXPECT_FALSE(p.contains("error"));
    EXPECT_EQ(p["warnings"], json({"mind the gap"}));
    EXPECT_EQ(p["validation_results"],
              json({{"post_deploy", "success"}, {"validated_before_commit", true}}));
    // The apply's warning is logged before its own lines, and the staged run adds the confirming
    // line and the commit's log line between post-deploy validation and the closing line.
    std::vector<std::string> want = {"Downloading artifact a",
                                     "Connecting to 10.9.0.1 (junos)",
                                     "Validating platform capabilities",
                                     "Applying configuration",
                                     "WARN: mind the gap",
                                     "loaded 3 lines",
                                     "Configuration applied — validating before confirming",
                                     "Running post-deploy validation"};
    if (staged) {
      want.push_back("Validation passed — confirming staged configuration");
      want.push_back("commit complete");
    }
    want.push_back("Deployment complete — validated and confirmed");
    EXPECT_EQ(lines(p), want);
    auto calls = script_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Commit"), staged ? 1 : 0);
    EXPECT_EQ(calls.back(), "Disconnect");
    // Driver lines are copied into the job log, not logged; the worker's own lines are.
    EXPECT_TRUE(capture_.find("loaded 3 lines").empty());
    EXPECT_FALSE(capture_.find("WARN: mind the gap").empty());
  }
}

TEST_F(WorkerTest, CancelRollbackGuardRefusesOrGoesOn) {
  PutArtifact("revert", "junos");
  PutArtifact("cancelled", "junos");
  struct Case {
    const char* name;
    std::string verifyID;
    std::optional<std::string> diffErr;
    bool hasDiff;
    std::string wantError;  // empty: applies
    bool nothingCompared = false;
    std::vector<std::string> warnings = {};
  };
  // "gone" was never stored, so its fetch fails and the error ends with the fetch's own text after
  // the colon; a failing comparison names its error; a router that differs is refused with the
  // diff's summary appended; a match lets the revert run.
  const Case cases[] = {
      {"fetch fails", "gone", std::nullopt, false,
       "ROLLBACK_SKIPPED: could not fetch the cancelled deploy to verify router state; not "
       "auto-reverting: "},
      {"compare fails", "cancelled", "no diff today", false,
       "ROLLBACK_SKIPPED: could not compare router against the cancelled deploy; not "
       "auto-reverting: no diff today"},
      {"router changed", "cancelled", std::nullopt, true,
       "ROLLBACK_SKIPPED: router no longer matches the cancelled deploy — something changed "
       "since cancellation; not auto-reverting to avoid clobbering it. 2 lines differ"},
      {"still matches", "cancelled", std::nullopt, false, ""},
      // No evidence either way: the revert goes on, but nothing calls the router safe, and what
      // the revert leaves of the cancelled deploy reaches the result.
      {"nothing compared",
       "cancelled",
       std::nullopt,
       false,
       "",
       true,
       {"not taken back by the revert: set protocols bgp group PEER-NEW"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard must compare the router against the cancelled artifact, never the one being
    // deployed as the revert.
    script_->diff = [&](const client::Artifact& a) -> Result<drivers::DiffResult> {
      EXPECT_EQ(a.ID, "cancelled");
      if (c.diffErr) return base::Fail(base::Error(*c.diffErr));
      return drivers::DiffResult{.HasDiff = c.hasDiff,
                                 .Summary = "2 lines differ",
                                 .NothingCompared = c.nothingCompared,
                                 .Warnings = c.warnings};
    };
    {
      std::lock_guard<std::mutex> lk(script_->mu);
      script_->calls.clear();
    }
    std::string id = "g" + std::to_string(n++);
    Enqueue(id, "r1", "deploy", {{"verify_artifact_id", c.verifyID}}, "revert");
    TickAndWait();
    json p = Only(id);
    auto got = lines(p);
    std::string intro = "Cancel-rollback: verifying router still matches the cancelled deploy (" +
                        c.verifyID + ") before reverting";
    EXPECT_NE(std::find(got.begin(), got.end(), intro), got.end());
    auto calls = script_->Calls();
    // Three outcomes are told apart: nothing compared runs the revert without calling it safe but
    // logs the summary and passes the warnings into the log and the result; a match logs the
    // summary right before the safe line; a refusal fails with its own text as the last log line
    // and applies nothing.
    if (c.wantError.empty() && c.nothingCompared) {
      EXPECT_EQ(p["status"], "success");
      for (const auto& l : got) EXPECT_EQ(l.find("safe to revert"), std::string::npos) << l;
      EXPECT_NE(std::find(got.begin(), got.end(), "Cancel-rollback: 2 lines differ"), got.end());
      for (const auto& w : c.warnings) {
        EXPECT_NE(std::find(got.begin(), got.end(), "WARN: " + w), got.end()) << w;
      }
      EXPECT_EQ(p["warnings"], json(c.warnings));
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyConfig"), 1);
    } else if (c.wantError.empty()) {
      EXPECT_EQ(p["status"], "success");
      // What the comparison found comes right before the verdict.
      auto safe = std::find(got.begin(), got.end(),
                            "Cancel-rollback: router still matches the cancelled deploy — safe to "
                            "revert");
      ASSERT_NE(safe, got.end());
      ASSERT_NE(safe, got.begin());
      EXPECT_EQ(*(safe - 1), "Cancel-rollback: 2 lines differ");
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyConfig"), 1);
    } else {
      EXPECT_EQ(p["status"], "failed");
      EXPECT_TRUE(p["error"].get<std::string>().starts_with(c.wantError)) << p["error"];
      EXPECT_EQ(got.back(), p["error"]) << "the guard's line has no ERROR: prefix";
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyConfig"), 0);
    }
  }
  // A verify id that is not text, or is empty, means no guard.
  for (json v : {json(5), json("")}) {
    std::string id = "g" + std::to_string(n++);
    Enqueue(id, "r1", "deploy", {{"verify_artifact_id", v}}, "revert");
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "success");
    for (const auto& l : lines(p)) EXPECT_FALSE(l.starts_with("Cancel-rollback")) << l;
  }
}

TEST_F(WorkerTest, ValidationAndCommitFailuresRollBack) {
  PutArtifact("a", "junos");
  struct Case {
    const char* name;
    bool validateFails;
    bool rollbackFails;
    std::string wantError;
    std::string wantReason;
  };
  // Validation failing rolls back with the driver's errors after "; "; a failing rollback is named
  // inside the error and marked "(rollback also failed)"; a commit that fails after validation is
  // reported with its trimmed errors.
  const Case cases[] = {
      {"validation, rollback ok", true, false, "post-deploy validation failed; v1",
       "post-deploy validation failed"},
      {"validation, rollback fails", true, true,
       "post-deploy validation failed: rollback did NOT complete: stuck; v1 (rollback also "
       "failed)",
       "post-deploy validation failed"},
      {"commit, rollback ok", false, false, "commit failed after successful validation; padded",
       "commit failed after successful validation"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The apply stages its change so that a commit follows a passing validation, which is what the
    // commit row needs.
    script_->apply = [](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      auto r = ok();
      r.NeedsConfirm = true;
      return r;
    };
    script_->validate = [&]() -> Result<drivers::DriverResult> {
      auto r = ok();
      r.Status = "checked";
      if (c.validateFails) {
        r.Success = false;
        r.Errors = {"v1"};
      }
      return r;
    };
    // The commit's errors are "  padded  " and a blank one; the expected error holds "padded"
    // once, trimmed, with the blank dropped.
    script_->commit = []() -> Result<drivers::DriverResult> {
      drivers::DriverResult r;
      r.Errors = {"  padded  ", "   "};
      return r;
    };
    script_->rollback = [&](const Context&) -> Result<drivers::DriverResult> {
      if (c.rollbackFails) {
        return base::Fail(drivers::WithPartial(
            base::Error("stuck"), drivers::DriverResult{.Logs = {"rollback refused"}}));
      }
      return ok();
    };
    std::string id = "v" + std::to_string(n++);
    Enqueue(id, "r1", "deploy", json::object(), "a");
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "failed");
    EXPECT_EQ(p["error"], c.wantError);
    // post_deploy carries validate's own Status word "checked", and rolled_back is true exactly
    // when the rollback succeeded.
    EXPECT_EQ(p["validation_results"]["post_deploy"], "checked");
    EXPECT_EQ(p["validation_results"]["rolled_back"], !c.rollbackFails);
    EXPECT_EQ(p["validation_results"]["rollback_reason"], c.wantReason);
    // When the rollback fails, its partial log line comes just before the final ERROR line, which
    // warns that the device may still hold the pushed configuration.
    if (c.rollbackFails) {
      auto got = lines(p);
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[got.size() - 2], "rollback refused");
      EXPECT_EQ(lines(p).back(),
                "ERROR: rollback did NOT complete: stuck — the device may still carry the pushed "
                "configuration");
    }
  }
}

// A rollback after the job's time-out gets a fresh bounded context; at shut-down the root has
// ended as well, so it runs under the ended context and claims nothing else.
TEST_F(WorkerTest, ARollbackAfterTheJobTimeOutRunsUnderAFreshBoundedContext) {
  PutArtifact("a", "junos");
  const std::string freshLine = "Job time-out reached; rolling back under a fresh 5m0s context";
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shut-down" : "time-out");
    // Two contexts per run: root stands for the process and jobCtx, derived from it, for the job.
    // Validation ends one of them and then reports a deadline, as a job time-out or a shut-down
    // would.
    auto [root, endRoot] = Context::WithCancel(ctx_);
    auto [jobCtx, endJob] = Context::WithCancel(root);
    std::optional<base::Duration> rollbackRemaining;
    bool rollbackCtxDone = false;
    script_->validate = [&, endJob = endJob, endRoot = endRoot]() -> Result<drivers::DriverResult> {
      shutdown ? endRoot() : endJob();  // the job's context ends during validation
      return base::Fail(base::DeadlineExceededError());
    };
    script_->rollback = [&](const Context& rctx) -> Result<drivers::DriverResult> {
      rollbackCtxDone = rctx.Done();
      rollbackRemaining = rctx.Remaining();
      return ok();
    };
    Job job{.JobID = "late", .ArtifactID = "a", .RouterID = "r1", .Operation = "deploy"};
    // executeDeploy is called directly so the test chooses root; the rollback's context is
    // measured inside the scripted rollback.
    JobResult r = worker_->executeDeploy(jobCtx, job, root);
    EXPECT_EQ(r.ValidationResults["rolled_back"].ToJSON(), true);
    bool claimsFresh = std::find(r.Logs.begin(), r.Logs.end(), freshLine) != r.Logs.end();
    // With root ended the rollback gets a context that is already done and the log must not claim
    // a fresh one.
    if (shutdown) {
      EXPECT_TRUE(rollbackCtxDone);
      EXPECT_FALSE(claimsFresh);
      continue;
    }
    // After a time-out alone the rollback runs on a new context bounded at five minutes, measured
    // here as more than 4 and at most 5 minutes left, and the log says so.
    EXPECT_FALSE(rollbackCtxDone);
    ASSERT_TRUE(rollbackRemaining.has_value());
    // Long enough for a whole configure replace or load script, however late the job is.
    EXPECT_LE(*rollbackRemaining, 5min);
    EXPECT_GT(*rollbackRemaining, 4min);
    EXPECT_TRUE(claimsFresh);
    // Ends this iteration's root so the next iteration starts from new contexts.
    endRoot();
  }
}

TEST_F(WorkerTest, SecretsEchoedByTheDriverAreMaskedEverywhere) {
  const std::string ref = "bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-426614174000";
  const std::string placeholder = "{{nbrk-secret:" + ref + "}}";
  const std::string secret = "s3cr3t-Pa55";
  // The artifact carries the secret under its reference; the placeholder in the config text is
  // filled in before the driver sees it.
  core_->PutArtifact("a", {{"id", "a"},
                           {"router_id", "r1"},
                           {"platform", "junos"},
                           {"config_text", "set authentication-key " + placeholder},
                           {"secrets", {{ref, secret}}}});
  std::string seen;
  // The apply echoes the filled-in text in its log, its warning and its error, so every text of
  // the result holds the secret until masking.
  script_->apply = [&](const Context&, const client::Artifact& a) -> Result<drivers::DriverResult> {
    seen = a.ConfigText;
    drivers::DriverResult r;
    r.Logs = {"rejected: " + a.ConfigText};
    r.Warnings = {"echo " + secret};
    r.Errors = {"bad line: " + a.ConfigText};
    return r;
  };
  Enqueue("s1", "r1", "deploy", json::object(), "a");
  TickAndWait();
  EXPECT_EQ(seen, "set authentication-key " + secret) << "the driver gets the filled-in text";
  json p = Only("s1");
  std::string posted = p.dump();
  // The posted JSON holds the placeholder again and no trace of the secret, and no line of the
  // agent's log holds it either.
  EXPECT_EQ(posted.find(secret), std::string::npos) << posted;
  EXPECT_NE(posted.find(placeholder), std::string::npos);
  for (const auto& l : capture_.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(WorkerTest, DeployDriverFollowsTheArtifactAndAMissingCredentialStillConnects) {
  // The artifact names "eos" while the registry entry for r1 says "junos": the driver is made for
  // the artifact's platform, but the target keeps the registry's.
  PutArtifact("a", "eos");
  std::optional<drivers::Target> target;
  std::optional<drivers::AuthProfile> auth;
  script_->connect = [&](const Context&, const drivers::Target& t, const drivers::AuthProfile& a) {
    target = t;
    auth = a;
    return Status{};
  };
  Enqueue("d", "r1", "deploy", json::object(), "a");
  TickAndWait();
  EXPECT_EQ(Only("d")["status"], "success");
  EXPECT_EQ(platforms_, std::vector<std::string>{"eos"});
  ASSERT_TRUE(target && auth);
  EXPECT_EQ(target->Platform, "junos") << "the target carries the registry's platform";
  EXPECT_EQ(target->RouterID, "r1");
  EXPECT_EQ(target->Host, "10.9.0.1");
  // No credentials are set for r1, so Connect is still made with an empty username and password.
  EXPECT_EQ(auth->Username, "");
  EXPECT_EQ(auth->Password, "");
  EXPECT_EQ(lines(Only("d"))[1], "Connecting to 10.9.0.1 (eos)");
}

// A credential store the agent cannot read fails the job as the host's fault before anything
// is dialled: a login the agent knows to be empty would count on the router as a failed one.
TEST_F(WorkerTest, AnUnreadableCredentialStoreFailsTheJobWithoutDialling) {
  testutil::TempDir authDir;
  // Pointing the auth file at a directory makes every read of it fail; the worker is rebuilt after
  // the change.
  cfg_.AuthFile = authDir.path();  // a directory: every read of it fails
  MakeWorker();
  PutArtifact("a", "junos");
  const std::string want = "the agent could not read the credentials: ";
  // wantLine is the job-log line expected just before the error line; prefix_query has none to
  // check, since it writes no connecting line before its credentials.
  struct Case {
    std::string op;
    json payload;
    std::string artifact;
    std::string wantLine;  // the last job-log line before the error line
  } cases[] = {
      {"health_check", json::object(), "", "Connecting to 10.9.0.1 (junos)"},
      {"prefix_query", {{"peer_ip", "192.0.2.1"}}, "", ""},
      {"pull_config", json::object(), "", "Connecting to 10.9.0.1 (junos)"},
      {"deploy", json::object(), "a", "Connecting to 10.9.0.1 (junos)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    std::string id = "u" + std::to_string(n++);
    Enqueue(id, "r1", c.op, c.payload, c.artifact);
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "failed");
    const std::string err = p.value("error", "");
    // The error names the failed read of the auth file at its path and ends with ", on this host",
    // and the log's last line is the same text behind "ERROR: ".
    EXPECT_TRUE(err.starts_with(want + "reading auth file " + authDir.path())) << err;
    EXPECT_TRUE(err.ends_with(", on this host")) << err;
    auto got = lines(p);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().starts_with("ERROR: " + want)) << got.back();
    if (!c.wantLine.empty()) {
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[got.size() - 2], c.wantLine);
    }
  }
  // No job called Connect: the credential failure comes before anything is dialled.
  for (const auto& call : script_->Calls()) EXPECT_NE(call, "Connect");
}

TEST_F(WorkerTest, DeployingStatusPostFailureIsAWarningOnly) {
  PutArtifact("a", "junos");
  // The 500 answers the deploying status post, so the deploy still succeeds and its log carries
  // one warning about the status.
  core_->PushReply(kEventsPath, Response::Text(500, "no"));
  Enqueue("d", "r1", "deploy", json::object(), "a");
  TickAndWait();
  json p = Only("d");
  EXPECT_EQ(p["status"], "success");
  auto got = lines(p);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) {
                            return l.starts_with("WARN: failed to report deploying status: ");
                          }),
            1);
}

// The core answers a download with another artifact than the one asked for: refused before
// anything reaches the router, for the deploy's own artifact and for the cancelled one the
// cancel-rollback guard compares with (a failed fetch there: no revert). An artifact rendered
// for another router is only noted.
TEST_F(WorkerTest, TheArtifactDeployedIsTheOneAskedFor) {
  struct Case {
    const char* name;
    // The served JSON is merged over a default artifact for r1; without verify it answers art2,
    // the deploy's own artifact, and with verify it answers art1, the cancelled one, while art2
    // stays a normal artifact.
    json served;            // the answer to "art2" (or, with verify, to "art1")
    bool verify;            // a cancel-rollback naming "art1"
    std::string wantError;  // empty: success
    std::string wantWarn;   // a job-log line the result must hold
  };
  const std::string refusedLine = "ERROR: artifact download failed: ";
  // Ids are compared exactly: a different id, one differing in letter case only, or one with a
  // trailing space is refused, while an empty or missing id is accepted and the deploy succeeds;
  // an artifact for another router only adds a warning line.
  const Case cases[] = {
      {"another id",
       {{"id", "SOMETHING-ELSE"}, {"router_id", "r9"}},
       false,
       R"(artifact download returned artifact "SOMETHING-ELSE", not "art2")",
       ""},
      {"an id differing in case only",
       {{"id", "ART2"}},
       false,
       R"(artifact download returned artifact "ART2", not "art2")",
       ""},
      {"an id with a trailing space",
       {{"id", "art2 "}},
       false,
       R"(artifact download returned artifact "art2 ", not "art2")",
       ""},
      {"an empty id", {{"id", ""}}, false, "", ""},
      {"no id at all", json::object(), false, "", ""},
      {"another router: a warning only",
       {{"id", "art2"}, {"router_id", "r9"}},
       false,
       "",
       "WARN: artifact art2 was rendered for router r9, not r1"},
      {"a cancel-rollback whose cancelled artifact is another",
       {{"id", "other"}},
       true,
       "ROLLBACK_SKIPPED: could not fetch the cancelled deploy to verify router state; not "
       R"(auto-reverting: artifact download returned artifact "other", not "art1")",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json served = {{"router_id", "r1"}, {"platform", "junos"}, {"config_text", "set x"}};
    for (auto& [k, v] : c.served.items()) served[k] = v;
    if (c.verify) {
      PutArtifact("art2", "junos");
      core_->PutArtifact("art1", served);
    } else {
      core_->PutArtifact("art2", served);
    }
    {
      std::lock_guard<std::mutex> lk(script_->mu);
      script_->calls.clear();
    }
    const std::string id = "art-" + std::to_string(n++);
    Enqueue(id, "r1", "deploy", c.verify ? json{{"verify_artifact_id", "art1"}} : json::object(),
            "art2");
    TickAndWait();
    json p = Only(id);
    auto got = lines(p);
    auto calls = script_->Calls();
    if (c.wantError.empty()) {
      EXPECT_EQ(p["status"], "success") << p.dump(1);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyConfig"), 1);
    } else {
      EXPECT_EQ(p["status"], "failed");
      EXPECT_EQ(p["error"], c.wantError);
      // A refused download ends the log with the download-failure line plus the error; the refused
      // verify artifact ends it with the guard's own refusal, which has no prefix.
      EXPECT_EQ(got.back(), c.verify ? c.wantError : refusedLine + c.wantError);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "ApplyConfig"), 0);
      // For the deploy's own artifact nothing reaches the router, not even Connect; with verify
      // the check is only that no comparison and no apply happened.
      if (!c.verify) {
        EXPECT_TRUE(calls.empty()) << "nothing reached the router";
      }
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "DiffAgainstArtifact"), 0);
    }
    const bool warned = std::find(got.begin(), got.end(), c.wantWarn) != got.end();
    EXPECT_EQ(warned, !c.wantWarn.empty()) << p["logs"].dump(1);
    // No line starting "WARN: artifact" other than the expected one may appear, so the router
    // warning is not sent in the accepted cases.
    for (const auto& l : got) {
      if (l != c.wantWarn) {
        EXPECT_FALSE(l.starts_with("WARN: artifact")) << l;
      }
    }
  }
}

// A secret goes into the artifact literally. Where the artifact's format would read one of its
// characters as something else, the deploy is refused before anything is sent, naming the
// placeholder's reference and the character's code but never the value; otherwise the driver
// gets the value exactly.
TEST_F(WorkerTest, SecretsTheArtifactsFormatWouldMisreadAreRefused) {
  const std::string ref = "bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-426614174000";
  const std::string placeholder = "{{nbrk-secret:" + ref + "}}";
  // The platforms as the driver reads their artifacts: IOS XE by the router's transport.
  struct Platform {
    const char* name;  // as the table below names it
    const char* platform;
    const char* transport;
  };
  // Each entry is one way an artifact is read; ios_xe appears three times, differing only by the
  // router's transport.
  const Platform platforms[] = {
      {"junos", "junos", ""},
      {"ios_xr", "ios_xr", ""},
      {"ios_xe/ssh", "ios_xe", "ssh"},
      {"ios_xe/netconf", "ios_xe", "netconf"},
      {"ios_xe/native", "ios_xe", "netconf-native"},
      {"eos", "eos", ""},
      {"vyos", "vyos", ""},
      {"mikrotik", "mikrotik", ""},
      {"frr", "frr", ""},
      {"srlinux", "srlinux", ""},
  };
  // Junos puts a word of its own ("key <placeholder> end") in double quotes where it needs them.
  const std::set<std::string> lineFormats = {
      "ios_xr", "ios_xe/ssh", "ios_xe/netconf", "eos", "vyos", "mikrotik", "frr"};
  const std::set<std::string> all = {"junos",         "ios_xr", "ios_xe/ssh", "ios_xe/netconf",
                                     "ios_xe/native", "eos",    "vyos",       "mikrotik",
                                     "frr",           "srlinux"};
  struct Case {
    const char* name;
    std::string secret;  // "Zq9" + this + "val", or the whole value when whole
    bool whole;
    std::set<std::string> refuse;  // the platforms that refuse it
    std::string code;              // "(U+XXXX)" in the refusal
    std::string junos;             // what Junos gets in place of the value, when not the value
  };
  // Worked reading: control characters, DEL and the C1 character are refused everywhere; a
  // question mark and UTF-8 text are accepted everywhere; a space is refused on the line formats
  // only at the value's ends. Where junos accepts a value that needs quoting, the last field is
  // what the driver must get instead, e.g. an inner space gives "\"Zq9 val\"".
  const Case cases[] = {
      {"a line feed", "\n", false, all, "(U+000A)"},
      {"a carriage return", "\r", false, all, "(U+000D)"},
      {"a tab", "\t", false, all, "(U+0009)"},
      {"another control character", std::string(1, '\x01'), false, all, "(U+0001)"},
      {"DEL", "\x7f", false, all, "(U+007F)"},
      {"a C1 control character", "\xc2\x85", false, all, "(U+0085)"},
      {"an inner space", " ", false, {"mikrotik"}, "(U+0020)", "\"Zq9 val\""},
      {"a leading space", " Zq9val", true, lineFormats, "(U+0020)", "\" Zq9val\""},
      {"a trailing space", "Zq9val ", true, lineFormats, "(U+0020)", "\"Zq9val \""},
      {"a trailing no-break space", "Zq9val\xc2\xa0", true, lineFormats, "(U+00A0)",
       "\"Zq9val\xc2\xa0\""},
      {"a double quote", "\"", false, {"mikrotik", "srlinux"}, "(U+0022)", "\"Zq9\\\"val\""},
      {"a backslash", "\\", false, {"mikrotik", "srlinux"}, "(U+005C)", "\"Zq9\\\\val\""},
      {"a single quote", "'", false, {"vyos"}, "(U+0027)"},
      {"a question mark", "?", false, {}, ""},
      {"a less-than sign", "<", false, {"ios_xe/native"}, "(U+003C)"},
      {"an ampersand", "&", false, {"ios_xe/native"}, "(U+0026)"},
      {"a greater-than sign and a dollar", ">$1", false, {"mikrotik"}, "(U+0024)"},
      {"a semicolon and brackets", ";[x]", false, {"mikrotik"}, "(U+003B)", "\"Zq9;[x]val\""},
      {"UTF-8 text", "\xc3\xa9\xe2\x82\xac", false, {}, ""},
  };
  // One registry entry per platform row, named "rt-" plus the row's name, so each job reaches the
  // driver for its format.
  std::vector<router::RouterEntry> entries;
  for (const auto& pf : platforms) {
    entries.push_back({std::string("rt-") + pf.name, "10.9.0.7", 22, pf.platform, pf.transport});
  }
  reg_.Update(entries);
  // Jobs run on pool threads, so the map of texts the driver got has its own mutex.
  std::mutex mu;
  std::map<std::string, std::string> applied;  // job id -> the text the driver got
  script_->apply = [&](const Context&, const client::Artifact& a) -> Result<drivers::DriverResult> {
    std::lock_guard<std::mutex> lk(mu);
    applied[a.ID] = a.ConfigText;
    return ok();
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every value holds "Zq9", either as the prefix around the character or inside the whole
    // value, so a search for it finds any leak of the value.
    const std::string value = c.whole ? c.secret : "Zq9" + c.secret + "val";
    for (const auto& pf : platforms) {
      SCOPED_TRACE(std::string(c.name) + " on " + pf.name);
      const std::string id = "sec-" + std::to_string(n++);
      core_->PutArtifact(id, {{"id", id},
                              {"router_id", std::string("rt-") + pf.name},
                              {"platform", pf.platform},
                              {"config_text", "key " + placeholder + " end"},
                              {"secrets", {{ref, value}}}});
      {
        std::lock_guard<std::mutex> lk(script_->mu);
        script_->calls.clear();
      }
      Enqueue(id, std::string("rt-") + pf.name, "deploy", json::object(), id);
      TickAndWait();
      json p = Only(id);
      // A refusal names the reference and the character's code, ends with the refusal phrase, is
      // logged right after the download line, sends nothing to the driver, and leaves no part of
      // the value in the result.
      if (c.refuse.contains(pf.name)) {
        EXPECT_EQ(p["status"], "failed");
        const std::string err = p["error"].get<std::string>();
        EXPECT_TRUE(err.starts_with("secret " + ref + " holds ")) << err;
        EXPECT_NE(err.find(c.code), std::string::npos) << err;
        EXPECT_TRUE(err.ends_with("; the deploy is refused before anything is sent")) << err;
        EXPECT_EQ(lines(p),
                  (std::vector<std::string>{"Downloading artifact " + id, "ERROR: " + err}));
        EXPECT_TRUE(script_->Calls().empty()) << "nothing was sent";
        EXPECT_EQ(p.dump().find("Zq9"), std::string::npos) << p.dump();
      } else {
        EXPECT_EQ(p["status"], "success") << p.dump(1);
        std::lock_guard<std::mutex> lk(mu);
        // Only junos, and only for rows with a junos field, gets the value rewritten; every other
        // accepted platform gets the value exactly as stored.
        const bool quoted = pf.name == std::string("junos") && !c.junos.empty();
        EXPECT_EQ(applied[id], "key " + (quoted ? c.junos : value) + " end")
            << "the driver gets the value as the format reads it exactly";
      }
    }
  }
  // Across every row and platform, the agent's log never held the value either.
  for (const auto& l : capture_.lines()) EXPECT_EQ(l.find("Zq9"), std::string::npos) << l;
  // One message whole.
  Enqueue("sec-whole", "rt-junos", "deploy", json::object(), "sec-whole");
  core_->PutArtifact("sec-whole", {{"id", "sec-whole"},
                                   {"router_id", "rt-junos"},
                                   {"platform", "junos"},
                                   {"config_text", "key ab" + placeholder},
                                   {"secrets", {{ref, "Zq9\"val"}}}});
  TickAndWait();
  // A double quote in an unquoted word on junos gets the full refusal text, naming the character,
  // its code and why junos would misread it.
  EXPECT_EQ(Only("sec-whole")["error"],
            "secret " + ref +
                " holds a double quote (U+0022), which Junos set text would read as syntax "
                "outside double quotes; the deploy is refused before anything is sent");
  // Inside double quotes the same value goes, escaped as Junos reads it.
  Enqueue("sec-quoted", "rt-junos", "deploy", json::object(), "sec-quoted");
  // With the placeholder already inside double quotes, the quote and backslash of the value are
  // escaped for junos instead of refused: Zq9"v\al goes out as Zq9\"v\\al.
  core_->PutArtifact("sec-quoted", {{"id", "sec-quoted"},
                                    {"router_id", "rt-junos"},
                                    {"platform", "junos"},
                                    {"config_text", "key \"" + placeholder + "\""},
                                    {"secrets", {{ref, "Zq9\"v\\al"}}}});
  TickAndWait();
  EXPECT_EQ(Only("sec-quoted")["status"], "success");
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(applied["sec-quoted"], "key \"Zq9\\\"v\\\\al\"");
}

// A core that never answers the "deploying" status: the deploy waits for it at most 5 s, or
// the job's remaining time when less, and goes on with a warning.
TEST_F(WorkerTest, AStalledDeployingStatusHoldsTheDeployFiveSecondsAtMost) {
  // The fake core holds its answers to job.status posts, so the deploying status post waits until
  // the worker gives up on it.
  core_->StallEvents("job.status");
  PutArtifact("a", "junos");
  // Each deploy still succeeds with one warning naming the deadline, logged right before
  // post-deploy validation, which is where the status is sent.
  auto expectWarned = [&](const JobResult& r) {
    EXPECT_EQ(r.Status, "success");
    std::vector<std::string> warn;
    for (const auto& l : r.Logs) {
      if (l.starts_with("WARN: failed to report deploying status: ")) warn.push_back(l);
    }
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("context deadline exceeded"), std::string::npos) << warn[0];
    auto at = std::find(r.Logs.begin(), r.Logs.end(), warn[0]);
    ASSERT_NE(at + 1, r.Logs.end());
    EXPECT_EQ(*(at + 1), "Running post-deploy validation");
  };
  {
    SCOPED_TRACE("the job's own time-out far off: 5 s");
    Job job{.JobID = "slow1", .ArtifactID = "a", .RouterID = "r1", .Operation = "deploy"};
    const auto start = std::chrono::steady_clock::now();
    // With the job's own time-out far off, the wait is the full 5 s: the run takes at least 5 s
    // and, with margin, under 30.
    JobResult r = worker_->executeJob(ctx_, job);
    const auto took = std::chrono::steady_clock::now() - start;
    expectWarned(r);
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(30));
  }
  {
    SCOPED_TRACE("less time left on the job: that much");
    Job job{.JobID = "slow2", .ArtifactID = "a", .RouterID = "r1", .Operation = "deploy"};
    // With only 1.5 s left on the job's context, the status wait is bounded by that instead of 5
    // s, so the whole run stays under 4.5 s.
    auto [jctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    JobResult r = worker_->executeDeploy(jctx, job, ctx_);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    expectWarned(r);
    EXPECT_LT(took, std::chrono::milliseconds(4500));
  }
  // Both status posts reached the core, which held their answers.
  auto types = EventTypes();
  // Both status posts reached the core even though neither was answered; releasing them lets the
  // fake core's held answers go.
  EXPECT_EQ(std::count(types.begin(), types.end(), "job.status"), 2);
  core_->ReleaseStalled();
}

// ---- configuration discovery ----

drivers::DiscoveredConfig discovered() {
  // A discovery answer with four policies named to exercise direction detection, one AS-path
  // filter, an empty but present prefix-list section, and every other section left unset.
  drivers::DiscoveredConfig dc;
  dc.Platform = "junos";
  dc.CollectedAt = "2026-01-01T00:00:00Z";
  dc.Policies = std::vector<drivers::DiscoveredPolicy>(4);
  (*dc.Policies)[0].Name = "PEER-IN";
  (*dc.Policies)[1].Name = "ExPort-main";
  (*dc.Policies)[2].Name = "to-core-out";
  (*dc.Policies)[3].Name = "plain";
  dc.ASPathFilters = std::vector<drivers::DiscoveredASPathFilter>(1);
  (*dc.ASPathFilters)[0].Name = "ap";
  dc.PrefixLists = std::vector<drivers::DiscoveredPrefixList>{};
  return dc;
}

TEST_F(WorkerTest, PullConfigSummarisesTheBulkyLists) {
  script_->pull = [] { return discovered(); };
  Enqueue("pc", "r1", "pull_config");
  TickAndWait();
  json p = Only("pc");
  EXPECT_EQ(p["status"], "success");
  // Unset sections are named "not reported" while present ones are counted, an empty one as 0; the
  // summary line comes between the pull line and the completion line.
  EXPECT_EQ(lines(p), (std::vector<std::string>{
                          "Starting config pull", "Connecting to 10.9.0.1 (junos)",
                          "Pulling running configuration",
                          "Discovered: neighbors not reported, peer groups not reported, "
                          "communities not reported, 0 prefix lists, 1 AS-path filters, 4 "
                          "policies, interfaces not reported",
                          "Config pull complete"}));
  const json& vr = p["validation_results"];
  EXPECT_EQ(vr["prefix_lists"], json::array()) << "summaries are lists even when empty";
  EXPECT_TRUE(vr["neighbors"].is_null()) << "an unset full list stays null";
  EXPECT_FALSE(vr.contains("raw_config"));
  EXPECT_FALSE(vr.contains("originated_defaults"));
  EXPECT_EQ(vr["as_path_filters"], json::parse(R"([{"name":"ap","entry_count":0}])"));
  // Worked directions: "PEER-IN" is import, "ExPort-main" export in any letter case, "to-core-out"
  // export, and "plain" gets no direction key at all.
  const std::vector<std::optional<std::string>> dirs = {"import", "export", "export", std::nullopt};
  ASSERT_EQ(vr["policies"].size(), dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    SCOPED_TRACE(i);
    if (dirs[i]) {
      EXPECT_EQ(vr["policies"][i]["direction"], *dirs[i]);
    } else {
      EXPECT_FALSE(vr["policies"][i].contains("direction"));
    }
  }
  // A name holding both words is import, since import is looked for first.
  EXPECT_EQ(policyDirection("export-peer-in"), "import") << "import is tested first";
}

// A section the driver left unset is named as not reported, its reason in the driver's
// warnings, and never as a count; a discovery that failed sends no configuration, only what it
// read, in its log.
TEST_F(WorkerTest, PullConfigNamesWhatWasNotRead) {
  script_->pull = [] {
    drivers::DiscoveredConfig dc = discovered();
    // Interfaces are present but empty, so they are counted as 0, while neighbors stay unset and
    // are named as not reported; the driver's warning is logged and posted in warnings.
    dc.Interfaces = std::vector<drivers::DiscoveredInterface>{};
    dc.Warnings = {"neighbors and peer groups not read: rpc-error"};
    return dc;
  };
  Enqueue("pw", "r1", "pull_config");
  TickAndWait();
  json ok = Only("pw");
  EXPECT_EQ(ok["status"], "success");
  EXPECT_EQ(lines(ok), (std::vector<std::string>{
                           "Starting config pull", "Connecting to 10.9.0.1 (junos)",
                           "Pulling running configuration",
                           "WARN: neighbors and peer groups not read: rpc-error",
                           "Discovered: neighbors not reported, peer groups not reported, "
                           "communities not reported, 0 prefix lists, 1 AS-path filters, 4 "
                           "policies, 0 interfaces",
                           "Config pull complete"}));
  EXPECT_EQ(ok["warnings"], json::array({"neighbors and peer groups not read: rpc-error"}));
  EXPECT_TRUE(ok["validation_results"]["neighbors"].is_null());
  EXPECT_EQ(ok["validation_results"]["interfaces"], json::array());

  // A failed discovery with a partial result: the job fails with the driver's error, posts no
  // validation_results, and logs the error, the warning, then a "Read before the failure" summary
  // in which the dropped policies are named as not reported.
  script_->pull = []() -> base::Result<drivers::DiscoveredConfig> {
    drivers::DiscoveredConfig dc = discovered();
    dc.Policies.reset();
    dc.Warnings = {"policies not read: rpc-error"};
    return base::Fail(drivers::WithPartialDiscovery(
        base::Error("policy-options not read: rpc-error"), std::move(dc)));
  };
  Enqueue("pf", "r1", "pull_config");
  TickAndWait();
  json failed = Only("pf");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "policy-options not read: rpc-error");
  EXPECT_FALSE(failed.contains("validation_results")) << failed.dump();
  EXPECT_EQ(lines(failed), (std::vector<std::string>{
                               "Starting config pull", "Connecting to 10.9.0.1 (junos)",
                               "Pulling running configuration",
                               "ERROR: pull config failed: policy-options not read: rpc-error",
                               "WARN: policies not read: rpc-error",
                               "Read before the failure: neighbors not reported, peer groups "
                               "not reported, communities not reported, 0 prefix lists, 1 "
                               "AS-path filters, policies not reported, interfaces not "
                               "reported"}));
}

// The full sections and the raw configuration reach the core as the whole configuration's
// JSON form gives them, record for record, the raw text as the router printed it.
TEST_F(WorkerTest, PullConfigSendsSectionsAndRawConfigWhole) {
  drivers::DiscoveredConfig dc = discovered();
  // Full sections with non-ASCII text, nested lists and numbers, an empty peer-group list and a
  // raw configuration holding a cut multi-byte sequence, to check that each reaches the core as
  // the whole configuration's JSON gives it.
  dc.Neighbors = std::vector<drivers::DiscoveredNeighbor>(2);
  (*dc.Neighbors)[0].PeerIP = "10.0.0.1";
  (*dc.Neighbors)[0].PeerASN = 64500;
  (*dc.Neighbors)[0].Description = "transit caf\xC3\xA9";
  (*dc.Neighbors)[1].PeerIP = "2001:db8::1";
  (*dc.Neighbors)[1].ImportPolicies = {"PEER-IN"};
  dc.Interfaces = std::vector<drivers::DiscoveredInterface>(1);
  (*dc.Interfaces)[0].Name = "ge-0/0/0";
  (*dc.Interfaces)[0].IPv4 = {"10.0.0.2/31"};
  (*dc.Interfaces)[0].TrunkVlans = {10, 20};
  dc.PeerGroups = std::vector<drivers::DiscoveredPeerGroup>{};
  dc.RawConfig = "set system host-name edge\n# cut \xE2\x82 and \"quoted\"\n";
  dc.OriginatedDefaults = {{"ipv4", "always"}};
  script_->pull = [dc] { return dc; };
  Enqueue("pcw", "r1", "pull_config");
  TickAndWait();
  json p = Only("pcw");
  ASSERT_EQ(p["status"], "success");
  // The reference is the configuration's JSON form dumped with the replace error handler, so
  // invalid UTF-8 is replaced the same way on both sides and the sections can be compared key by
  // key.
  const json whole =
      json::parse(drivers::Json(dc).dump(-1, ' ', false, drivers::Json::error_handler_t::replace));
  const json& vr = p["validation_results"];
  for (const char* key : {"neighbors", "peer_groups", "communities", "interfaces", "raw_config",
                          "originated_defaults", "platform", "collected_at"}) {
    EXPECT_EQ(vr[key], whole[key]) << key;
  }
  EXPECT_EQ(vr["peer_groups"], json::array()) << "a present empty list stays a list";
  // The cut sequence in the raw text arrives as one replacement character, and the quotes and line
  // feeds arrive as the router printed them.
  EXPECT_EQ(vr["raw_config"], "set system host-name edge\n# cut \xEF\xBF\xBD and \"quoted\"\n");
}

TEST_F(WorkerTest, PullConfigDetailReturnsOnlyTheNamedRecords) {
  struct Case {
    const char* name;
    json payload;
    std::vector<std::string> wantLogs;
    size_t wantPolicies;  // 0: null
    bool contactsRouter;
  };
  // Only an array of names counts: a single text counts 0 and skips the router entirely; non-text
  // entries are dropped, so {"PEER-IN","missing",3} counts 2 and returns 1; names match in exact
  // letter case, so "peer-in" returns none.
  const Case cases[] = {
      {"empty payload", json::object(), {"Fetching detail: 0 policies, 0 prefix lists"}, 0, false},
      {"policies as one text",
       {{"policies", "PEER-IN"}},
       {"Fetching detail: 0 policies, 0 prefix lists"},
       0,
       false},
      {"one of two known",
       {{"policies", {"PEER-IN", "missing", 3}}},
       {"Fetching detail: 2 policies, 0 prefix lists", "Connecting to 10.9.0.1 (junos)",
        "Returning detail: 1 policies, 0 prefix lists"},
       1,
       true},
      {"other letter case",
       {{"policies", {"peer-in"}}},
       {"Fetching detail: 1 policies, 0 prefix lists", "Connecting to 10.9.0.1 (junos)",
        "Returning detail: 0 policies, 0 prefix lists"},
       0,
       true},
  };
  script_->pull = [] { return discovered(); };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lk(script_->mu);
      script_->calls.clear();
    }
    std::string id = "pd" + std::to_string(n++);
    Enqueue(id, "r1", "pull_config_detail", c.payload);
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], "success");
    EXPECT_EQ(lines(p), c.wantLogs);
    EXPECT_EQ(script_->Calls().empty(), !c.contactsRouter);
    if (!c.contactsRouter) {
      EXPECT_FALSE(p.contains("validation_results"));
      continue;
    }
    // No prefix lists were asked for, so that section is null, and policies is null when no named
    // one was found.
    EXPECT_TRUE(p["validation_results"]["prefix_lists"].is_null());
    if (c.wantPolicies == 0) {
      EXPECT_TRUE(p["validation_results"]["policies"].is_null());
    } else {
      ASSERT_EQ(p["validation_results"]["policies"].size(), c.wantPolicies);
      EXPECT_EQ(p["validation_results"]["policies"][0]["name"], "PEER-IN");
    }
  }
}

// ---- poll loop ----

TEST_F(WorkerTest, LoopPollsOnePeriodAfterStartAndTakesTwentyJobsPerTick) {
  // 25 jobs on 25 routers, so no job waits for another's gate and each tick's count shows only the
  // per-tick limit.
  for (int i = 0; i < 25; ++i) Enqueue("p" + std::to_string(i), "r" + std::to_string(i), "x");
  std::thread loop([&] { worker_->Run(ctx_); });
  // The loop sleeps a full period before its first poll; waiting for it to sleep makes sure the
  // Advance below is seen.
  ASSERT_TRUE(clock_.AwaitSleepers(1, kHangBound));
  EXPECT_TRUE(Results().empty()) << "no poll at start";
  clock_.Advance(10s);
  // The first tick takes 20 jobs; the loop must be asleep again before the second Advance, which
  // takes the remaining 5.
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 20; }));
  ASSERT_TRUE(clock_.AwaitSleepers(1, kHangBound));
  clock_.Advance(10s);
  ASSERT_TRUE(testutil::Eventually([&] { return Results().size() == 25; }));
  cancel_();
  loop.join();
  worker_->WaitTasks();
  EXPECT_EQ(capture_.find("received job").size(), 25u);
  EXPECT_EQ(capture_.find("job worker stopping").size(), 1u);
  // An unknown operation is a deploy: it asked for its artifact.
  EXPECT_EQ(Only("p0")["logs"][0], "Downloading artifact ");
}

TEST_F(WorkerTest, NonPositivePollIntervalRunsOnTenSecondsWithOneWarning) {
  // A negative interval falls back to 10 s with one warning carrying the configured value, and the
  // start log reports 10.
  cfg_.PollIntervalSeconds = -3;
  std::thread loop([&] { worker_->Run(ctx_); });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kHangBound));
  cancel_();
  loop.join();
  auto warns = capture_.find("poll_interval_seconds is not positive; polling every 10s");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["poll_interval_seconds"], -3);
  EXPECT_EQ(capture_.find("job worker started")[0]["poll_interval_seconds"], 10);
}

// A poll the stop ended failed at nothing: the stop's own log says enough, with no error line.
TEST_F(WorkerTest, APollEndedByTheStopIsNoError) {
  // The poll hangs, so the stop ends it mid-request; that must log the stop but no execution
  // error.
  core_->server().AddFault({.path = "/api/v1/jobs", .hang = true});
  std::thread loop([&] { worker_->Run(ctx_); });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kHangBound));
  clock_.Advance(10s);
  ASSERT_TRUE(testutil::Eventually([&] { return Polls() == 1; }));
  cancel_();
  loop.join();
  EXPECT_EQ(capture_.find("job worker stopping").size(), 1u);
  EXPECT_TRUE(capture_.find("job execution error").empty()) << capture_.lines().back();
}

TEST_F(WorkerTest, APollFailureIsLoggedAndTheNextTickGoesOn) {
  // The first poll gets a 500; the tick's error is logged with the "polling: " prefix, and the
  // next tick still runs the job enqueued after it.
  core_->PushReply("/api/v1/jobs", Response::Text(500, "down"));
  std::thread loop([&] { worker_->Run(ctx_); });
  ASSERT_TRUE(clock_.AwaitSleepers(1, kHangBound));
  clock_.Advance(10s);
  ASSERT_TRUE(testutil::Eventually([&] { return !capture_.find("job execution error").empty(); }));
  EXPECT_TRUE(
      capture_.find("job execution error")[0]["err"].get<std::string>().starts_with("polling: "));
  Enqueue("after", "r1", "health_check");
  ASSERT_TRUE(clock_.AwaitSleepers(1, kHangBound));
  clock_.Advance(10s);
  ASSERT_TRUE(testutil::Eventually([&] { return Results().contains("after"); }));
  cancel_();
  loop.join();
}

// A core may hand a job out again. While the first is waiting for its router or running, the
// repeat is not started: no second run, nothing posted for it, no place in the line. Once the
// first has ended, the same id runs again, as the core asked.
TEST_F(WorkerTest, AJobHandedOutAgainWhileInProgressIsIgnored) {
  enum When { kWhileRunning, kWhileWaiting, kAfterItEnded };
  struct Case {
    const char* name;
    const char* op;
    When when;
    int wantRuns;
  };
  const Case cases[] = {
      {"a deploy again while it runs", "deploy", kWhileRunning, 1},
      {"a hard reset again while it runs", "reset_session", kWhileRunning, 1},
      {"a deploy again while it waits for its router", "deploy", kWhileWaiting, 1},
      {"a deploy again after it ended", "deploy", kAfterItEnded, 2},
      {"a hard reset again after it ended", "reset_session", kAfterItEnded, 2},
  };
  Latches latches;
  // Each driver call enters a latch and blocks there until released, holding the job in its
  // running state: deploys by artifact id, resets by peer address.
  script_->apply = [&](const Context&, const client::Artifact& a) {
    latches.Enter(a.ID);
    return ok();
  };
  script_->reset = [&](const Context&, const std::string& peer, const std::string&) {
    latches.Enter(peer);
    return ok();
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int k = n++;
    const std::string id = fmt::format("rep-{}", k);
    const bool deploy = std::string(c.op) == "deploy";
    // The latch the job's driver call blocks on.
    const std::string latch = deploy ? id : fmt::format("10.0.{}.1", k);
    auto enqueue = [&] {
      if (deploy) {
        PutArtifact(id, "junos");
        Enqueue(id, "r1", "deploy", json::object(), id);
      } else {
        Enqueue(id, "r1", "reset_session", {{"peer_ip", latch}});
      }
    };
    auto gate = worker_->gateFor("r1");
    const std::string blocker = fmt::format("blk-{}", k);
    // In the waiting case a blocker deploy on the same router is enqueued first and holds its
    // gate, so the job under test stays in the line.
    if (c.when == kWhileWaiting) {
      PutArtifact(blocker, "junos");
      Enqueue(blocker, "r1", "deploy", json::object(), blocker);
    }
    enqueue();
    ASSERT_TRUE(worker_->pollAndExecute(ctx_));
    if (c.when == kAfterItEnded) {
      latches.Release(latch);
      worker_->WaitTasks();
    } else if (c.when == kWhileRunning) {
      ASSERT_TRUE(testutil::Eventually([&] {
        auto e = latches.Entered();
        return std::find(e.begin(), e.end(), latch) != e.end();
      }));
    } else {
      ASSERT_TRUE(testutil::Eventually([&] { return gate->Waiting() == 1; }));
    }
    enqueue();
    ASSERT_TRUE(worker_->pollAndExecute(ctx_));
    // The repeat takes no place: the waiting case keeps its one waiting job and the running case
    // has none.
    if (c.when != kAfterItEnded) {
      // The repeat took no place in the line, or gave it up at once.
      EXPECT_EQ(gate->Waiting(), c.when == kWhileWaiting ? 1 : 0);
    }
    latches.Release(blocker);
    latches.Release(latch);
    worker_->WaitTasks();

    auto entered = latches.Entered();
    // Runs are counted by latch entries; a deploy posts one status and one result per run, a reset
    // posts only results, and the "already in progress" log appears once exactly when the repeat
    // was ignored.
    EXPECT_EQ(std::count(entered.begin(), entered.end(), latch), c.wantRuns);
    int results = 0, statuses = 0;
    for (const auto& e : core_->Events()) {
      if (e.envelope["payload"].value("job_id", "") != id) continue;
      const std::string type = e.envelope.value("type", "");
      results += type == "job.result";
      statuses += type == "job.status";
    }
    EXPECT_EQ(results, c.wantRuns);
    EXPECT_EQ(statuses, deploy ? c.wantRuns : 0);
    auto ignored =
        capture_.find(fmt::format("job {} is already in progress; the repeat is ignored", id));
    EXPECT_EQ(ignored.size(), c.wantRuns == 1 ? 1u : 0u);
    if (!ignored.empty()) {
      EXPECT_EQ(ignored[0]["job_id"], id);
    }
  }
}

// A poll answer that does not decode fails the tick as any failed poll does; one that names
// its job is answered, so the core does not wait on a job that never runs. A job without an id
// cannot be answered and is not run; the tick goes on.
TEST_F(WorkerTest, AJobThatCannotBeReadIsAnsweredAndOneWithoutAnIdIsNotRun) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantID;  // the id of the failed result posted; empty: none
  };
  // Rows whose job_id is readable text get a failed result under that id; an id that is not text,
  // an empty id, a body that is not an object or not JSON cannot be answered and post nothing.
  const Case cases[] = {
      {"a payload that is text",
       R"({"job_id":"bad1","router_id":"r1","operation":"deploy","payload":"x"})", "bad1"},
      {"a number where text belongs", R"({"job_id":"bad2","router_id":7})", "bad2"},
      {"an id that is not text", R"({"job_id":5,"payload":"x"})", ""},
      {"an empty id", R"({"job_id":"","payload":"x"})", ""},
      {"not an object", R"(["job_id","bad3"])", ""},
      {"not JSON", R"({"job_id":"bad4", payload)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_->PushReply("/api/v1/jobs", Response::JSON(200, c.body));
    const size_t before = core_->Events().size();
    auto st = worker_->pollAndExecute(ctx_);
    worker_->WaitTasks();
    // Every row fails the tick with a "polling: decoding job: " error, as any failed poll does.
    ASSERT_FALSE(st);
    const std::string err = st.error().message();
    EXPECT_TRUE(err.starts_with("polling: decoding job: ")) << err;
    auto events = core_->Events();
    if (c.wantID.empty()) {
      EXPECT_EQ(events.size(), before) << "nothing to answer";
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    const json& p = events.back().envelope["payload"];
    EXPECT_EQ(events.back().envelope["type"], "job.result");
    // The answer holds only the id, the failed status and the decode error without its "polling: "
    // prefix, so the core learns why the job never ran.
    EXPECT_EQ(p,
              (json{{"job_id", c.wantID},
                    {"status", "failed"},
                    {"error", "job could not be read: " + err.substr(std::strlen("polling: "))}}));
  }
  EXPECT_TRUE(script_->Calls().empty()) << "nothing touched a router";

  // Decoded, but with no id: not run, and the tick goes on to the next job.
  core_->EnqueueJob({{"router_id", "r1"}, {"operation", "health_check"}});
  core_->EnqueueJob({{"job_id", ""}, {"router_id", "r2"}, {"operation", "deploy"}});
  Enqueue("after", "r1", "health_check");
  TickAndWait();
  auto results = Results();
  EXPECT_TRUE(results.contains("after"));
  EXPECT_FALSE(results.contains("")) << "no result without an id";
  auto notRun = capture_.find("received job without an id; not run");
  ASSERT_EQ(notRun.size(), 2u);
  EXPECT_EQ(notRun[0]["router_id"], "r1");
  EXPECT_EQ(notRun[0]["operation"], "health_check");
  EXPECT_EQ(notRun[1]["router_id"], "r2");
  EXPECT_EQ(notRun[1]["operation"], "deploy");
  // The three results are the two failed answers from the readable ids above and the health
  // check's.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"job.result", "job.result", "job.result"}))
      << "the two failed answers and the health check's";
}

TEST_F(WorkerTest, AJobWhoseThreadCannotStartIsPostedFailedAndTheWorkerGoesOn) {
  struct Case {
    const char* op;
  } cases[] = {{"health_check"}, {"agent_upgrade"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The pool refuses its first start only: the first job fails, the next runs.
    std::atomic<int> starts{0};
    // The pool fails only its first start, so the first job cannot get a thread and the next one
    // runs normally.
    base::ThreadPool pool([&](std::function<void()> fn) -> Status {
      if (++starts == 1) return base::Fail(base::Error("Resource temporarily unavailable"));
      return base::StartThread(std::move(fn));
    });
    pool_ = &pool;
    MakeWorker();
    std::string refused = std::string("refused-") + c.op;
    std::string after = std::string("after-") + c.op;
    Enqueue(refused, "r1", c.op, {{"channel", "stable"}, {"target_version", "v1.2.3"}});
    Enqueue(after, "r2", "health_check");
    ASSERT_TRUE(worker_->pollAndExecute(ctx_));
    // An upgrade ends the tick it is received in, so a second poll is needed to reach the job
    // after it.
    if (std::string(c.op) == "agent_upgrade") {
      // An upgrade ends its tick; the next job waits for the next one.
      ASSERT_TRUE(worker_->pollAndExecute(ctx_));
    }
    worker_->WaitTasks();
    json p = Only(refused);
    EXPECT_EQ(p["status"], "failed");
    // The job that could not start is posted failed with the start error, the in-flight count
    // returns to 0 and no drain begins.
    EXPECT_EQ(p["error"], "could not start job: Resource temporarily unavailable");
    EXPECT_TRUE(Results().contains(after)) << "the next job still ran";
    EXPECT_EQ(worker_->InFlight(), 0);
    EXPECT_FALSE(worker_->draining());
    auto errors = capture_.find("could not start job");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back()["job_id"], refused);
    EXPECT_EQ(errors.back()["err"], "Resource temporarily unavailable");
    // The worker is rebuilt without this local pool before the pool goes out of scope at the end
    // of the iteration.
    pool_ = nullptr;
    MakeWorker();
  }
  EXPECT_EQ(capture_.find("could not start job").size(), 2u);
}

TEST_F(WorkerTest, AJobThatRunsOutOfMemoryFailsAloneAndTheWorkerGoesOn) {
  // The first health check's allocation fails on the agent's host; the next job runs.
  std::atomic<int> calls{0};
  script_->health = [&](const Context&) -> Result<drivers::HealthResult> {
    // std::bad_alloc thrown from inside the job's driver call must fail that job alone with its
    // own message, leaving the in-flight count at 0 and the next job able to run.
    if (++calls == 1) throw std::bad_alloc();
    return drivers::HealthResult{.Healthy = true};
  };
  Enqueue("oom", "r1", "health_check");
  TickAndWait();
  Enqueue("after", "r1", "health_check");
  TickAndWait();
  json p = Only("oom");
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["error"], "the agent ran out of memory while running the job, on its own host");
  EXPECT_EQ(Only("after")["status"], "success");
  EXPECT_EQ(worker_->InFlight(), 0);
  auto errors = capture_.find("out of memory while running the job");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["job_id"], "oom");
}

// ---- self-upgrade ----

TEST(ChannelForVersion, StableIsThreeNumbersWithAnOptionalV) {
  // Stable needs exactly three dot-separated numbers with one optional leading v; a build or
  // pre-release suffix, two or four parts, an empty text or a doubled v is beta.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3", "stable"},     {"v1.2.3", "stable"},  {"v10.20.30", "stable"},
      {"1.2.3+build", "beta"}, {"1.2.3-rc1", "beta"}, {"1.2", "beta"},
      {"1.2.3.4", "beta"},     {"", "beta"},          {"vv1.2.3", "beta"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(channelForVersion(v), want) << v;
}

TEST_F(WorkerTest, UpgradeRefusalsAndSameVersionNeverDrain) {
  struct Case {
    const char* name;
    json payload;
    std::string wantStatus;
    std::string wantError;
    std::vector<std::string> wantLogs;
  };
  // A missing or non-text channel is refused, a channel other than the agent's own (stable, from
  // v1.2.3) is refused, and a target equal to the running version succeeds with one line; none of
  // them begins a drain or exits.
  const Case cases[] = {
      {"no channel",
       json::object(),
       "failed",
       "agent_upgrade job did not state a channel; refusing (an upgrade must never change the "
       "channel the operator chose)",
       {}},
      {"non-text channel",
       {{"channel", 1}},
       "failed",
       "agent_upgrade job did not state a channel; refusing (an upgrade must never change the "
       "channel the operator chose)",
       {}},
      {"other channel",
       {{"channel", "beta"}},
       "failed",
       "this agent runs the stable channel (version v1.2.3); the job targets beta. An upgrade "
       "never moves an agent across channels — change the image tag in your supervisor unit if "
       "the move is intended.",
       {}},
      {"same version",
       {{"channel", "stable"}, {"target_version", "v1.2.3"}},
       "success",
       "",
       {"already on v1.2.3; nothing to do"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "u" + std::to_string(n++);
    Enqueue(id, "r1", "agent_upgrade", c.payload);
    TickAndWait();
    json p = Only(id);
    EXPECT_EQ(p["status"], c.wantStatus);
    EXPECT_EQ(p.value("error", ""), c.wantError);
    EXPECT_EQ(lines(p), c.wantLogs);
    EXPECT_FALSE(worker_->draining());
  }
  EXPECT_TRUE(exitCodes_.empty());
}

TEST_F(WorkerTest, DrainedUpgradeExitsZeroAfterItsResultReachedTheCore) {
  Latches latches;
  // The reset blocks on its latch, keeping a job in flight while the upgrade drains.
  script_->reset = [&](const Context&, const std::string& peer, const std::string&) {
    latches.Enter(peer);
    return ok();
  };
  // The upgrade is the second job of the tick; "later" comes after it and must not start once the
  // upgrade is received.
  Enqueue("busy", "r1", "reset_session", {{"peer_ip", "192.0.2.1"}});
  Enqueue("up", "", "agent_upgrade", {{"channel", "stable"}, {"target_version", "v1.3.0"}});
  Enqueue("later", "r2", "health_check");
  ASSERT_TRUE(worker_->pollAndExecute(ctx_));
  ASSERT_TRUE(latches.AwaitEntered(1));
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->draining(); }));
  EXPECT_FALSE(Results().contains("up")) << "the upgrade waits for the deploy in flight";
  latches.Release("192.0.2.1");
  worker_->WaitTasks();
  auto results = Results();
  EXPECT_TRUE(results.contains("busy"));
  EXPECT_FALSE(results.contains("later")) << "no job of the upgrade's tick starts after it";
  json p = Only("up");
  EXPECT_EQ(p["status"], "success");
  EXPECT_TRUE(
      lines(p)[0].starts_with("agent v1.2.3 (stable channel) exiting for supervisor "
                              "repull."));
  // The exit hook ran once with code 0, and at that moment two results had reached the core: the
  // busy reset's and the upgrade's own.
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  EXPECT_EQ(resultsAtExit_, 2u) << "the upgrade's result reached the core before the exit";
  EXPECT_EQ(capture_.find("agent_upgrade: exiting for supervisor repull")[0]["version"], "v1.2.3");
  EXPECT_TRUE(worker_->draining());
}

// An upgrade ends in an exit that only a supervisor turns into a new start. Where the runtime
// names none and the operator declared none, the job fails and the agent runs on.
TEST_F(WorkerTest, AnUpgradeWithNothingToRestartTheAgentFailsAndTheAgentRunsOn) {
  struct Case {
    const char* name;
    const char* runtime;
    const char* setting;  // agent_supervisor
    std::map<std::string, std::string> env;
    bool drains;
  };
  // With runtime "other" a supervisor must be declared; blank text in the setting or the
  // environment counts as none. A declared one, or a systemd or container runtime, lets the
  // upgrade drain and exit.
  const Case cases[] = {
      {"run by hand", "other", "", {}, false},
      {"a blank setting and environment", "other", "  ", {{"AGENT_SUPERVISOR", " "}}, false},
      {"runit declared in the file", "other", "runit", {}, true},
      {"s6 declared in the environment", "other", "", {{"AGENT_SUPERVISOR", "s6"}}, true},
      {"systemd", "systemd", "", {}, true},
      {"a container", "docker", "", {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_ = c.runtime;
    env_ = c.env;
    cfg_.AgentSupervisor = c.setting;
    exitCodes_.clear();
    const std::string id = "up" + std::to_string(n++);
    Enqueue(id, "", "agent_upgrade", {{"channel", "stable"}, {"target_version", "v1.3.0"}});
    TickAndWait();
    json p = Only(id);
    if (c.drains) {
      EXPECT_EQ(p["status"], "success");
      EXPECT_NE(lines(p)[0].find("A unit or container without a restart policy stays down"),
                std::string::npos)
          << lines(p)[0];
      EXPECT_EQ(exitCodes_, std::vector<int>{0});
    } else {
      EXPECT_EQ(p["status"], "failed");
      EXPECT_EQ(p.value("error", ""),
                "no supervisor known to restart the agent (runtime: other); set agent_supervisor "
                "or upgrade it by hand");
      EXPECT_TRUE(exitCodes_.empty());
      EXPECT_FALSE(worker_->draining()) << "polling goes on";
    }
    // The next case starts from a worker that polls.
    MakeWorker();
  }
}

// The ways a drain ends without ending the process, each seen through the running poll loop.
enum class DrainEnd { kBudgetExpires, kResultPostFails };

// Gives each parameter a readable name for the generated test names and for failure output.
std::string drainEndName(DrainEnd e) {
  return e == DrainEnd::kBudgetExpires ? "BudgetExpires" : "ResultPostFails";
}
void PrintTo(DrainEnd e, std::ostream* os) { *os << drainEndName(e); }

class DrainEndsWithoutExit : public WorkerTest, public ::testing::WithParamInterface<DrainEnd> {
 protected:
  // Ticks at 500 s, 1000 s, 1500 s; the budget that starts at the first ends at 1220 s, between
  // two ticks, so no Advance reaches both at once.
  static constexpr base::Duration kPeriod = 500s;
  static constexpr char kPeer[] = "192.0.2.1";

  // A 500-second poll period, and a reset that blocks on its latch so a job stays in flight
  // through the drain.
  void SetUp() override {
    WorkerTest::SetUp();
    cfg_.PollIntervalSeconds = 500;
    script_->reset = [this](const Context&, const std::string& peer, const std::string&) {
      latches_.Enter(peer);
      return ok();
    };
  }
  void TearDown() override {
    // Releasing the peer's latch here also covers a check that failed before the test released it.
    latches_.Release(kPeer);  // a failed check must not leave the job in flight blocked
    WorkerTest::TearDown();
  }

  Latches latches_;
};

TEST_P(DrainEndsWithoutExit, TicksPollNothingWhileDrainingAndPollingResumesAtTheNextTick) {
  Enqueue("busy", "r1", "reset_session", {{"peer_ip", kPeer}});
  Enqueue("up", "", "agent_upgrade", {{"channel", "stable"}});
  Enqueue("waiting", "r2", "health_check");
  StartLoop();
  ASSERT_TRUE(AwaitLoopWaiting(1, 1));

  // At the 500 s tick the busy reset and the upgrade are polled, 2 polls, and the tick stops at
  // the upgrade, so "waiting" stays on the core.
  clock_.Advance(kPeriod);  // the upgrade's tick
  ASSERT_TRUE(latches_.AwaitEntered(1));
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->draining(); }));
  ASSERT_TRUE(AwaitLoopWaiting(2, 2)) << "the loop and the drain budget wait on the clock";
  ASSERT_EQ(Polls(), 2u) << "the tick stopped polling at the upgrade";

  // At 1000 s the tick finds the worker draining and polls nothing.
  clock_.Advance(kPeriod);  // a tick while draining
  ASSERT_TRUE(AwaitLoopWaiting(3, 2));
  EXPECT_EQ(Polls(), 2u) << "a tick while draining polls nothing";
  EXPECT_FALSE(Results().contains("waiting"));
  EXPECT_TRUE(worker_->draining());

  switch (GetParam()) {
    case DrainEnd::kBudgetExpires:
      // 720 − 500 = 220 s more puts the clock at 1220 s, the end of the budget begun at 500 s, and
      // the upgrade fails with the budget message.
      clock_.Advance(720s - kPeriod);  // the budget began at the upgrade's tick
      ASSERT_TRUE(testutil::Eventually([&] { return Results().contains("up"); }));
      EXPECT_EQ(Only("up")["error"],
                "in-flight work did not drain within the upgrade budget; retry when no deploy is "
                "running");
      break;
    case DrainEnd::kResultPostFails:
      // The job in flight posts first; the post after it is the upgrade's own.
      core_->OnEvent([this](const fakecore::Event& e) {
        if (e.envelope.value("payload", json::object()).value("job_id", "") == "busy") {
          core_->PushReply(kEventsPath, Response::Text(500, "no"));
        }
      });
      latches_.Release(kPeer);
      ASSERT_TRUE(testutil::Eventually(
          [&] { return !capture_.find("submitting agent_upgrade result").empty(); }));
      EXPECT_FALSE(Results().contains("up"));
      break;
  }
  // Either way the drain ends and the worker stops draining without exiting, and nothing is polled
  // until the next tick.
  ASSERT_TRUE(testutil::Eventually([&] { return !worker_->draining(); }));
  ASSERT_TRUE(AwaitLoopWaiting(3, 1)) << "the drain budget no longer waits";
  EXPECT_EQ(Polls(), 2u) << "the end of the drain polls nothing by itself";

  // The next tick (1500 s in the post case, 1720 s in the budget case) polls twice and runs the
  // waiting job.
  clock_.Advance(kPeriod);
  ASSERT_TRUE(AwaitLoopWaiting(4, 1));
  EXPECT_EQ(Polls(), 4u) << "the next tick polls: the waiting job, then an empty queue";
  ASSERT_TRUE(testutil::Eventually([&] { return Results().contains("waiting"); }));
  EXPECT_EQ(Only("waiting")["status"], "success");

  // In the budget case the busy reset was still blocked; once released it finishes with success
  // and still nothing exits.
  latches_.Release(kPeer);
  ASSERT_TRUE(testutil::Eventually([&] { return Results().contains("busy"); }));
  EXPECT_EQ(Only("busy")["status"], "success") << "the job in flight finishes normally";
  EXPECT_TRUE(exitCodes_.empty());
}

INSTANTIATE_TEST_SUITE_P(Upgrade, DrainEndsWithoutExit,
                         ::testing::Values(DrainEnd::kBudgetExpires, DrainEnd::kResultPostFails),
                         [](const auto& info) { return drainEndName(info.param); });

TEST_F(WorkerTest, UpgradeResultPostFailureKeepsTheAgentRunning) {
  Enqueue("up", "", "agent_upgrade", {{"channel", "stable"}});
  // The upgrade has no jobs to wait for, so its result is the first post and meets the 500: no
  // exit, no drain, one error logged with the job id.
  core_->PushReply(kEventsPath, Response::Text(500, "no"));
  TickAndWait();
  EXPECT_TRUE(exitCodes_.empty());
  EXPECT_FALSE(worker_->draining());
  auto errs = capture_.find("submitting agent_upgrade result");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["job_id"], "up");
}

TEST_F(WorkerTest, ShutdownDuringTheDrainEndsItAsCancelled) {
  Latches latches;
  script_->reset = [&](const Context&, const std::string& peer, const std::string&) {
    latches.Enter(peer);
    return ok();
  };
  Enqueue("busy", "r1", "reset_session", {{"peer_ip", "192.0.2.1"}});
  Enqueue("up", "", "agent_upgrade", {{"channel", "stable"}});
  ASSERT_TRUE(worker_->pollAndExecute(ctx_));
  ASSERT_TRUE(latches.AwaitEntered(1));
  ASSERT_TRUE(testutil::Eventually([&] { return worker_->draining(); }));
  // Cancelling the worker's context while the upgrade drains ends the drain; the upgrade is
  // answered as cancelled and no exit happens.
  cancel_();
  // Its result still goes out, in the short time every result posted at a stop gets.
  ASSERT_TRUE(testutil::Eventually([&] { return Results().contains("up"); }));
  EXPECT_EQ(Results()["up"]["error"], "cancelled while draining");
  ASSERT_TRUE(testutil::Eventually([&] { return !worker_->draining(); }));
  EXPECT_TRUE(exitCodes_.empty());
  // The busy reset was still latched; it is released so WaitTasks can return.
  latches.Release("192.0.2.1");
  worker_->WaitTasks();
}

// A secret echoed back by a router arrives escaped: XML once or twice (a NETCONF request quoted
// in an rpc-error), JSON, backslashes (a quoted command line). Every form is masked whole.
TEST(JobRunTest, MasksSecretsInEveryEscapedForm) {
  // A logger whose sink drops every line; jobRun keeps references to the logger and the job, so
  // both must outlive each run.
  base::Logger log([](std::string_view) {});
  Job job;
  struct Case {
    std::string secret;
    std::vector<std::string> echoed;
  };
  // Each secret comes with the forms a router may echo it in: XML escaped once or twice, JSON
  // escapes, and backslash escapes, quoted command lines among them.
  const std::vector<Case> cases = {
      {"p&ss<w>rd",
       {"p&ss<w>rd", "p&amp;ss&lt;w&gt;rd", "p&amp;amp;ss&amp;lt;w&amp;gt;rd",
        R"(p\u0026ss\u003cw\u003erd)"}},
      {R"(Xq"ZrTu8w)",
       {R"(Xq"ZrTu8w)", R"(Xq\"ZrTu8w)", R"(Xq\\\"ZrTu8w)", "Xq&quot;ZrTu8w", "Xq&amp;quot;ZrTu8w",
        R"(Xq\&quot;ZrTu8w)"}},
      {"it's", {"it's", R"(it\'s)", "it&apos;s", "it&amp;apos;s"}},
      {R"(C:\dir)", {R"(C:\dir)", R"(C:\\dir)", R"(C:\\\\dir)"}},
      {"tab\there", {"tab\there", R"(tab\there)", R"(tab\\there)"}},
  };
  for (const Case& c : cases) {
    // A new jobRun per secret, so masks added for one case do not apply to the next.
    jobRun run(log, job);
    run.AddMask(c.secret, "{{ref}}");
    for (const std::string& e : c.echoed) {
      SCOPED_TRACE(c.secret + " as " + e);
      // Each line holds one echoed form and the raw secret, and both must come out as the
      // placeholder.
      EXPECT_EQ(run.Mask("router said '" + e + "' to sent " + c.secret),
                "router said '{{ref}}' to sent {{ref}}");
    }
  }
  // A secret inside another is masked as the longer one, whatever form the other takes.
  jobRun run(log, job);
  run.AddMask("ab", "{{short}}");
  run.AddMask("a&b&c", "{{long}}");
  // The XML-escaped form of the longer secret is replaced whole by its own placeholder, while the
  // bare short one is replaced by its own.
  EXPECT_EQ(run.Mask("a&amp;b&amp;c ab"), "{{long}} {{short}}");
}

}  // namespace
}  // namespace nimbrook::jobworker::testing
