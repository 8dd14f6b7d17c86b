// The deploy's failure paths that outlive the job: restore points a driver could not put back,
// and rollbacks that did not complete, with the real VyOS driver against the fake VyOS API, the
// real FRR driver against a scripted router and the real EOS driver against the fake eAPI; the
// job's mask of a secret the Junos and IOS XR NETCONF routers echo back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/sshcmd/work.h"
#include "internal/drivers/vyos/driver.h"
#include "internal/jobworker/test_support.h"
#include "testing/fakeeapi/fake_eapi.h"
#include "testing/fakefrr/fake_frr.h"
#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/iosxr_responder.h"
#include "testing/fakerouter/junos_responder.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/fakevyos/fake_vyos.h"
#include "testing/pki/test_ca.h"

namespace nimbrook::jobworker::testing {
namespace {

using L = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kRef = "bgp_neighbor.auth_key:123e4567-e89b-12d3-a456-426614174000";
const std::string kPlaceholder = "{{nbrk-secret:" + kRef + "}}";
const std::string kSecret = "Tail9-s3cret";

L lines(const json& payload) {
  L out;
  if (payload.contains("logs")) {
    for (const auto& l : payload["logs"]) out.push_back(l.get<std::string>());
  }
  return out;
}

bool has(const L& l, const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DeployTest : public WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    if (HasFatalFailure()) return;
    reg_.Update({{"r1", "10.9.0.1", 830, "junos", ""}, {kOddRouter, "10.9.0.3", 830, "junos", ""}});
    core_->PutArtifact("a", {{"id", "a"},
                             {"router_id", "r1"},
                             {"platform", "junos"},
                             {"config_text", "set authentication-key " + kPlaceholder},
                             {"secrets", {{kRef, kSecret}}}});
  }
  json RunDeploy(const std::string& id, const std::string& router) {
    Enqueue(id, router, "deploy", json::object(), "a");
    EXPECT_TRUE(worker_->pollAndExecute(ctx_));
    worker_->WaitTasks();
    auto r = Results();
    EXPECT_TRUE(r.contains(id)) << id;
    return r[id];
  }
  // One deploy job run by a worker whose every driver comes from make (a real driver).
  template <class Make>
  json RunDeployWith(Make make, const std::string& id, const std::string& router,
                     const std::string& artifact) {
    Options o;
    o.clock = &workerClock_;
    o.stateDir = stateDir_.path();
    o.driverFactory = [make](const std::string&) {
      return base::Result<std::unique_ptr<drivers::Driver>>(make());
    };
    worker_ = Worker::New(cfg_, reg_, client_, capture_.logger(), o);
    Enqueue(id, router, "deploy", json::object(), artifact);
    EXPECT_TRUE(worker_->pollAndExecute(ctx_));
    worker_->WaitTasks();
    return Results()[id];
  }
  // 300 owned objects, more than the job log keeps; one line carries the artifact's secret.
  static L restorePoint() {
    L out;
    for (int i = 0; i < 300; ++i) {
      out.push_back(fmt::format("/ip/firewall/address-list/add list=nbrk-owned address=10.0.{}.{}",
                                i / 256, i % 256));
    }
    out[7] = "/routing/bgp/connection/add name=nbrk-peer tcp-md5-key=" + kSecret;
    return out;
  }
  static std::string fileText() {
    std::string text;
    for (auto l : restorePoint()) {
      if (auto at = l.find(kSecret); at != std::string::npos)
        l.replace(at, kSecret.size(), kPlaceholder);
      text += l + "\n";
    }
    return text;
  }

  static constexpr char kOddRouter[] = "../r 1";
};

// A restore point a driver holds and could not put back (on the failed apply's error, or on a
// partial rollback's result) is written whole to a file of its own, 0600 in a 0700 directory,
// named from the ids whatever they hold, masked as the job log is; the job's error names the
// file right after the driver's verdict, however long the error is.
TEST_F(DeployTest, ARestorePointIsKeptWholeInAFileNamedInTheError) {
  enum Where { kApplyError, kPartialRollback };
  struct Case {
    const char* name;
    std::string router, job;
    Where where;
    size_t errorBytes;  // of the driver's error text
    std::string wantFile;
    std::string wantPhrase, wantAfter;  // the error: phrase, file, then this
  } cases[] = {
      {"failed apply", "r1", "j1", kApplyError, 20, "r1_j1.txt", "apply failed",
       "; x: xxxxxxxxxxxxxxxxxxxx"},
      {"ids with separators and dots", kOddRouter, "j/../2", kApplyError, 20,
       "%2E%2E%2Fr%201_j%2F%2E%2E%2F2.txt", "apply failed",
       // The odd router's artifact was rendered for another: a warning, counted.
       "; 1 warning in the job log (\"WARN: \" lines); x: xxx"},
      {"a long error is cut after the file's name", "r1", "j3", kApplyError, 3000, "r1_j3.txt",
       "apply failed", "; x: xxx"},
      {"partial rollback", "r1", "j4", kPartialRollback, 20, "r1_j4.txt",
       "post-deploy validation failed",
       "; 1 warning in the job log (\"WARN: \" lines); v1 (rollback also failed)"},
  };
  const std::string verdict = "restore partial: 300 objects not put back";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drivers::DriverResult held;
    held.Logs = {"restore could not reach the router"};
    held.Restore = verdict;
    held.RestorePoint = restorePoint();
    script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      if (c.where == kPartialRollback) {
        auto r = ok();
        r.NeedsConfirm = true;
        return r;
      }
      return base::Fail(
          drivers::WithPartial(base::Error("x: " + std::string(c.errorBytes, 'x')), held));
    };
    script_->validate = [&]() -> Result<drivers::DriverResult> {
      drivers::DriverResult r;
      r.Errors = {"v1"};
      return r;
    };
    script_->rollback = [&](const Context&) -> Result<drivers::DriverResult> {
      drivers::DriverResult r = held;
      // Objects not put back: the router does not run the pre-deploy configuration.
      r.Success = false;
      r.Status = drivers::kStatusPartial;
      r.Warnings = {"300 objects not put back"};
      return r;
    };
    json p = RunDeploy(c.job, c.router);
    const std::string dir = stateDir_.path() + "/restore-points";
    const std::string path = dir + "/" + c.wantFile;
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text) << text.error().message() << "\n" << p.dump(1);
    EXPECT_EQ(*text, fileText());
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(dir), 0700);
    const std::string err = p["error"];
    EXPECT_TRUE(err.starts_with(c.wantPhrase + ": " + verdict + "; restore point kept in full in " +
                                path + c.wantAfter))
        << err.substr(0, 300);
    EXPECT_LE(err.size(), 2048u);
    EXPECT_EQ(err.find(kSecret), std::string::npos);
    const L got = lines(p);
    EXPECT_TRUE(has(got, "Restore point kept in full in " + path + " (300 lines)"))
        << p["logs"].dump(1);
    EXPECT_TRUE(has(got, "ERROR: " + verdict)) << p["logs"].dump(1);
    if (c.where == kPartialRollback) {
      EXPECT_EQ(p["validation_results"]["rolled_back"], false);
      EXPECT_TRUE(has(got, "WARN: 300 objects not put back"));
    }
  }
}

// When the file cannot be written the error says so and where else the restore point is: the
// job log (what the driver put there, cut at 200 lines) and the agent's log, which gets every
// line, masked.
TEST_F(DeployTest, ARestorePointThatCannotBeWrittenGoesWholeToTheAgentsLog) {
  // Something that is not a directory where the restore points go.
  std::ofstream(stateDir_.path() + "/restore-points") << "not a directory";
  script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
    drivers::DriverResult held;
    held.RestorePoint = restorePoint();
    return base::Fail(drivers::WithPartial(base::Error("router unreachable"), held));
  };
  json p = RunDeploy("j1", "r1");
  const std::string path = stateDir_.path() + "/restore-points/r1_j1.txt";
  const std::string err = p["error"];
  const std::string lead = "apply failed: could not write the restore point to " + path + ": ";
  EXPECT_TRUE(err.starts_with(lead)) << err;
  EXPECT_TRUE(
      err.ends_with("; it is only in the job log, which may be cut, and in the agent's log; "
                    "router unreachable"))
      << err;
  const L got = lines(p);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2],
            "ERROR: " + err.substr(err.find("could not write"),
                                   err.find("; router unreachable") - err.find("could not write")));
  std::string logged;
  for (const auto& rec : capture_.records()) {
    if (rec.value("job_id", "") != "j1") continue;
    const std::string msg = rec.value("msg", "");
    if (msg.starts_with("/")) logged += msg + "\n";
  }
  EXPECT_EQ(logged, fileText());
  for (const auto& l : capture_.lines()) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
}

TEST(RestorePointName, OnlySafeBytesAndLongIdsStayApart) {
  struct Case {
    std::string router, job, want;
  } cases[] = {
      {"r1", "8d1f-22", "r1_8d1f-22.txt"},
      {"..", "..", "%2E%2E_%2E%2E.txt"},
      {"a_b", "c", "a%5Fb_c.txt"},
      {"a", "b_c", "a_b%5Fc.txt"},
      {"/etc/passwd", "x\ny", "%2Fetc%2Fpasswd_x%0Ay.txt"},
      {"ü", "%", "%C3%BC_%25.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(restorePointName(c.router, c.job), c.want) << c.router;
  const std::string a = restorePointName(std::string(300, '/') + "a", "j");
  const std::string b = restorePointName(std::string(300, '/') + "b", "j");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 255u);
  for (const auto& n : {a, b}) {
    for (char ch : n)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '%' || ch == '-' ||
                  ch == '_' || ch == '.')
          << n;
    // The id is all escapes up to its hash ("-" and 16 hex digits): none is cut in half.
    const std::string id = n.substr(0, n.find('_'));
    EXPECT_EQ((id.size() - 17) % 3, 0u) << id;
  }
}

// The router refuses seventy lines: its output is far longer than the error's cap and the log
// line's. The verdict of the restore and the backup's path come right after the leading phrase,
// in the error, in the failure's log line and on a log line of their own; only the router's
// output is cut. The same for a rollback that did not complete.
TEST_F(DeployTest, ALongRouterOutputNeverPushesOutTheVerdictOrTheBackup) {
  std::string refused;
  for (int i = 1; i <= 70; ++i) {
    refused += fmt::format("line {}: % Unknown command[4]: neighbor 10.0.0.{} remote-as 650{:02}\n",
                           i, i, i);
  }
  const std::string verdict =
      "restore failed: the reload was refused; restore manually from "
      "/home/frr/.nimbrook/nimbrook-frr-backup-j1.conf";
  drivers::DriverResult failed;
  failed.Status = drivers::kStatusFailed;
  failed.Errors = {"vtysh apply failed: command 'sudo vtysh -f x': exit status 2"};
  failed.Restore = verdict;
  failed.RouterOutput = refused;
  struct Case {
    const char* name;
    bool atApply;
    std::string phrase, afterVerdict, failureLine;
  } cases[] = {
      {"a failed apply", true, "apply failed",
       "; vtysh apply failed: ", "ERROR: apply failed: " + verdict + "; vtysh apply failed: "},
      {"a rollback that did not complete", false, "post-deploy validation failed",
       "; v1 (rollback also failed)\nline 1: % Unknown command",
       "ERROR: rollback did NOT complete: " + verdict + "; vtysh apply failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      if (c.atApply) return failed;
      auto r = ok();
      r.NeedsConfirm = true;
      return r;
    };
    script_->validate = [&]() -> Result<drivers::DriverResult> {
      drivers::DriverResult r;
      r.Errors = {"v1"};
      return r;
    };
    script_->rollback = [&](const Context&) -> Result<drivers::DriverResult> { return failed; };
    json p = RunDeploy(c.atApply ? "jl1" : "jl2", "r1");
    ASSERT_EQ(p["status"], "failed") << p.dump(1);
    const std::string err = p["error"];
    EXPECT_TRUE(err.starts_with(c.phrase + ": " + verdict + c.afterVerdict)) << err;
    EXPECT_LE(err.size(), 2048u);
    EXPECT_TRUE(err.ends_with("...[truncated]")) << err.substr(1900);
    const L got = lines(p);
    EXPECT_TRUE(has(got, "ERROR: " + verdict)) << p["logs"].dump(1);
    auto line = std::find_if(got.begin(), got.end(),
                             [&](const std::string& l) { return l.starts_with(c.failureLine); });
    ASSERT_NE(line, got.end()) << p["logs"].dump(1);
    EXPECT_LE(line->size(), 4096u);
    EXPECT_TRUE(line->ends_with("...[truncated]")) << *line;
  }
}

// A failed deploy's error says how many warnings its log holds, right after the verdict; the
// warnings come before the driver's lines, so the log's line cap never drops them behind the
// router's output; a rollback that failed without a verdict of its own keeps its reason there.
TEST_F(DeployTest, AFailedDeploySaysWhatItWarnsOfAndWhyItsRollbackFailed) {
  L output;
  for (int i = 0; i < 300; ++i) output.push_back(fmt::format("vtysh output line {}", i));
  const L warnings = {"operator address 10.1.1.1/24 on eth1 was lost by the deploy",
                      "backup kept until 2026-12-24 on the router"};
  struct Case {
    const char* name;
    bool atApply;
    drivers::DriverResult step;  // the apply's, or the rollback's
    std::string error;           // the error begins so
    L warned;                    // "WARN: " lines the posted log holds
  } cases[] = {
      {"a failed apply restored",
       true,
       {.Status = "failed",
        .Logs = output,
        .Warnings = warnings,
        .Errors = {"vtysh apply failed: the load exited with status 1"},
        .Restore = "restored",
        .Restored = true},
       "apply failed: restored; 2 warnings in the job log (\"WARN: \" lines); vtysh apply "
       "failed: the load exited with status 1",
       {"WARN: " + warnings[0], "WARN: " + warnings[1]}},
      {"a partial rollback",
       false,
       {.Status = "partial",
        .Logs = output,
        .Warnings = {warnings[0]},
        .Restore = "rollback partial: the interface lost them briefly"},
       "post-deploy validation failed: rollback partial: the interface lost them briefly; 1 "
       "warning in the job log (\"WARN: \" lines); v1 (rollback also failed)",
       {"WARN: " + warnings[0]}},
      {"a rollback that failed without a verdict",
       false,
       {.Status = "failed", .Errors = {"read backup: not connected over ssh"}},
       "post-deploy validation failed: rollback did NOT complete: read backup: not connected over "
       "ssh; v1 (rollback also failed)",
       {}},
      {"a rollback that failed saying nothing",
       false,
       {.Status = "failed"},
       "post-deploy validation failed: rollback did NOT complete: no reason given; v1 (rollback "
       "also failed)",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      if (c.atApply) return c.step;
      auto r = ok();
      r.NeedsConfirm = true;
      return r;
    };
    script_->validate = [&]() -> Result<drivers::DriverResult> {
      drivers::DriverResult r;
      r.Errors = {"v1"};
      return r;
    };
    script_->rollback = [&](const Context&) -> Result<drivers::DriverResult> { return c.step; };
    json p = RunDeploy("w" + std::to_string(n++), "r1");
    ASSERT_EQ(p["status"], "failed") << p.dump(1);
    EXPECT_FALSE(p.contains("warnings"));
    const std::string err = p["error"];
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    L warned;
    for (const auto& l : lines(p)) {
      if (l.starts_with("WARN: ")) warned.push_back(l);
    }
    EXPECT_EQ(warned, c.warned) << p["logs"].dump(1);
  }
}

// The validation's warnings reach the job's log whatever its outcome, and the job's warnings
// when it passed, after the apply's.
TEST_F(DeployTest, TheValidationsWarningsReachTheJob) {
  const std::string warned = "could not check BGP summary: % Unknown command";
  for (bool passes : {true, false}) {
    SCOPED_TRACE(passes ? "passes" : "fails");
    script_->apply = [&](const Context&, const client::Artifact&) -> Result<drivers::DriverResult> {
      auto r = ok();
      r.NeedsConfirm = true;
      r.Warnings = {"applied with a notice"};
      return r;
    };
    script_->validate = [&]() -> Result<drivers::DriverResult> {
      drivers::DriverResult r = ok();
      r.Warnings = {warned};
      if (!passes) {
        r.Success = false;
        r.Status = drivers::kStatusFailed;
        r.Errors = {"the running configuration could not be read"};
      }
      return r;
    };
    json p = RunDeploy(passes ? "vw1" : "vw2", "r1");
    EXPECT_TRUE(has(lines(p), "WARN: " + warned)) << p["logs"].dump(1);
    if (passes) {
      ASSERT_EQ(p["status"], "success") << p.dump(1);
      EXPECT_EQ(p["warnings"], json({"applied with a notice", warned}));
    } else {
      ASSERT_EQ(p["status"], "failed") << p.dump(1);
      EXPECT_NE(p["error"].get<std::string>().find("2 warnings in the job log"), std::string::npos)
          << p["error"];
    }
  }
}

// The real VyOS driver over the fake router's API: the commit's save fails, and so does the
// rollback's, which put the pre-apply configuration back but could not save it. The job does
// not claim a rollback; the rollback's warning is in its log.
TEST_F(DeployTest, AVyOSRollbackThatCouldNotSaveIsNotRolledBack) {
  auto ca = testpki::TestCA::New();
  ASSERT_TRUE(ca);
  auto started = fakevyos::FakeAPI::Start(ca->get(), "vyos-key");
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<fakevyos::FakeAPI> api = std::move(*started);
  fakevyos::FakeAPI* router = api.get();
  const std::string tree = R"({"system":{"host-name":"v1"}})";
  router->SetConfigTree(tree);
  // Once the change is in, the router's disk is full: no save succeeds.
  router->AfterConfigure(
      [router] { router->SetFileOpReply("save", httpsserver::Response::JSON(500, "disk full")); });
  cfg_.AuthFile = stateDir_.path() + "/auth.yaml";
  std::ofstream(cfg_.AuthFile) << "routers:\n  - router_id: v1\n    api_token: vyos-key\n";
  cfg_.RouterCAFile = (*ca)->ca_file();
  reg_.Update({{"v1", "127.0.0.1", 443, "vyos", ""}});
  core_->PutArtifact("va",
                     {{"id", "va"},
                      {"router_id", "v1"},
                      {"platform", "vyos"},
                      {"config_text", "set policy route-map RM-NEW rule 10 action 'permit'\n"}});
  json p = RunDeployWith(
      [port = router->port()] {
        return std::make_unique<vyos::Driver>(vyos::Driver::Options{.apiPort = port});
      },
      "vj", "v1", "va");
  EXPECT_EQ(p["status"], "failed") << p.dump(1);
  EXPECT_EQ(p["validation_results"]["rolled_back"], false) << p.dump(1);
  EXPECT_EQ(p["validation_results"]["rollback_reason"],
            "commit failed after successful validation");
  const std::string notSaved =
      "rollback not saved: the pre-apply configuration runs again, but the saved one may hold "
      "the rolled-back one; save on the router or restore from /config/nimbrook-vyos-backup-1.conf";
  // How the rollback ended comes first, and says where the restore point is.
  EXPECT_TRUE(p["error"].get<std::string>().starts_with(
      "commit failed after successful validation: " + notSaved +
      "; 3 warnings in the job log (\"WARN: \" lines); save config: "))
      << p["error"];
  EXPECT_TRUE(p["error"].get<std::string>().ends_with(" (rollback also failed)")) << p["error"];
  const L got = lines(p);
  bool warned = false;
  for (const auto& l : got) {
    warned = warned || (l.starts_with("WARN: rollback applied but not saved: ") &&
                        l.ends_with("Cause: HTTP 500 from /config-file: disk full"));
  }
  EXPECT_TRUE(warned) << p["logs"].dump(1);
  EXPECT_TRUE(has(got, "rolled back to pre-apply config"));
  EXPECT_TRUE(has(got, "ERROR: " + notSaved)) << p["logs"].dump(1);
  EXPECT_EQ(got.back(), "ERROR: rollback did NOT complete: " + notSaved +
                            " — the device may still carry the pushed configuration");
  // What the rollback did: the pre-apply configuration runs again, the saved one is as before.
  EXPECT_EQ(router->RunningTree(), router->SavedTree());
  worker_->WaitTasks();
}

// The real VyOS driver over SSH, one per job as the worker makes them: the first job's restore
// loses its connection mid-commit and runs on, recorded on the router; a deploy there sends
// nothing while the router shows it running, and deploys as soon as it shows it ended.
TEST_F(DeployTest, AVyOSRestoreCutHoldsOffTheNextJobsUntilItsBound) {
  testutil::TempDir dir;
  const std::string root = dir.path() + "/router";
  ASSERT_TRUE(fakevyos::RouterShell::Prepare(root));
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(root + "/" + name) << text;
  };
  const std::string running = "set system host-name 'v2'\n";
  write("commands.txt", running);
  write("config.boot", running);
  write("home/commit-rejects", "192.0.2.9");  // the apply's commit fails partway
  write("home/cancel-at-commit-start", "");   // the restore's commit: the connection drops
  cfg_.AuthFile = stateDir_.path() + "/auth.yaml";
  std::ofstream(cfg_.AuthFile) << "routers:\n  - router_id: v2\n    username: vyos\n"
                                  "    password: pw\n";
  reg_.Update({{"v2", "127.0.0.1", 22, "vyos", ""}});
  core_->PutArtifact("vs",
                     {{"id", "vs"},
                      {"router_id", "v2"},
                      {"platform", "vyos"},
                      {"config_text", "set protocols bgp neighbor 192.0.2.9 remote-as '65009'\n"}});
  drivers::RouterWork work;
  base::FakeClock driverClock;
  std::vector<std::shared_ptr<const std::vector<std::string>>> sessions;  // one per dial
  std::vector<std::shared_ptr<const std::vector<int>>> left;              // what runs on
  auto make = [&] {
    vyos::Driver::Options o;
    o.clock = &driverClock;
    o.work = &work;
    o.tag = "vj";
    o.dial = [&](const Context&, const std::string&, int, const drivers::AuthProfile&,
                 std::string_view) -> Result<std::unique_ptr<sshcmd::Runner>> {
      auto sh = std::make_unique<fakevyos::RouterShell>(root);
      sh->SetCancelPoint([raw = sh.get()] { raw->DropConnection(); });
      sh->SetLeaveRunning(true);
      sessions.push_back(sh->Commands());
      left.push_back(sh->LeftRunning());
      return std::unique_ptr<sshcmd::Runner>(std::move(sh));
    };
    return std::make_unique<vyos::Driver>(o);
  };
  json first = RunDeployWith(make, "vj1", "v2", "vs");
  EXPECT_EQ(first["status"], "failed") << first.dump(1);
  // The router may run the restore for an hour: the job says so, and where the backup is.
  EXPECT_NE(
      first["error"].get<std::string>().find(
          "restore incomplete: the load and commit may still be running on the router "
          "until " +
          base::FormatRFC3339(driverClock.Now() + 1h + 10s) + "; " + sshcmd::kLaterJobsWait +
          "; backup at " + root +
          "/home/.nimbrook/nimbrook-vyos-backup-vj.conf: restore by hand only once nothing is "
          "loading"),
      std::string::npos)
      << first["error"];
  std::remove((root + "/home/commit-rejects").c_str());

  // The next job cannot see the restore's end within its own time: it fails at once, naming
  // the latest end, and starts no session. The restore's session runs detached from the command
  // that started it, which is left waiting for it.
  std::vector<int> onRouter;
  for (const auto& l : left) onRouter.insert(onRouter.end(), l->begin(), l->end());
  ASSERT_EQ(onRouter.size(), 1u);
  const std::vector<int> restoring = fakevyos::RouterShell::Sessions(root);
  ASSERT_EQ(restoring.size(), 1u);
  json next = RunDeployWith(make, "vj2", "v2", "vs");
  EXPECT_EQ(next["status"], "failed") << next.dump(1);
  const std::string error = next.value("error", "");
  EXPECT_TRUE(error.starts_with(fmt::format(
      "apply failed; the router is still running a configure session of the agent (pid {}), "
      "until ",
      restoring[0])))
      << error;
  EXPECT_NE(error.find(" at the latest, so nothing was sent: the operation has "),
            std::string::npos)
      << error;
  for (const auto& c : *sessions.back()) {
    EXPECT_FALSE(c.starts_with("umask 077; r=")) << "no session starts: " << c;
  }

  // The restore runs to its end; the router shows it ended, and the next job deploys at once.
  fakevyos::RouterShell::Continue(restoring[0]);
  ASSERT_TRUE(WIFEXITED(fakevyos::RouterShell::AwaitEnd(onRouter[0])));
  json third = RunDeployWith(make, "vj3", "v2", "vs");
  EXPECT_EQ(third["status"], "success") << third.dump(1);
}

// A scripted FRR router's running configuration before a deploy, and with its artifact
// (route-map RM-NEW) applied.
const std::string kFRRRunning =
    "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\n!\n"
    "route-map RM-OLD permit 10\nexit\n!\nend";
const std::string kFRRApplied =
    "Building configuration...\n\nCurrent configuration:\n!\nfrr version 8.4.4\n!\n"
    "route-map RM-NEW permit 10\nexit\n!\nend";

// A scripted FRR router with its daemons up, and the real FRR driver over it as the worker
// makes one (o's clock and tag; the dial is the router's).
void frrUp(fakefrr::Router& router) {
  router.vtysh["show version"] = {{"FRRouting 8.4.4 (f1)", {}}};
  router.vtysh["show daemons"] = {{" zebra bgpd staticd", {}}};
}
std::unique_ptr<frr::Driver> frrOver(fakefrr::Router& router, frr::Driver::Options o = {}) {
  o.dial = [&router](const Context&, const drivers::Target&,
                     const drivers::AuthProfile&) -> Result<std::unique_ptr<sshcmd::Runner>> {
    return std::make_unique<fakefrr::Runner>(&router);
  };
  return std::make_unique<frr::Driver>(o);
}

// The real FRR driver over a scripted router: the commit's write memory fails, and so does
// the rollback's, after the reload was read back as the pre-apply configuration. The apply
// never saves, so the router runs and would boot into what ran before: rolled back, with the
// rollback's not-saved warning in the job log.
TEST_F(DeployTest, AnFRRRollbackThatCouldNotSaveIsRolledBack) {
  fakefrr::Router router;
  frrUp(router);
  // The backup, the validation's read, what runs before the rollback's reload, the read-back.
  router.vtysh["show running-config"] = {
      {kFRRRunning, {}}, {kFRRApplied, {}}, {kFRRApplied, {}}, {kFRRRunning, {}}};
  router.vtysh["show bgp summary json"] = {{"{}", {}}};
  const std::string refused = "% Can't open configuration file /etc/frr/frr.conf.XXXXXX.";
  router.vtysh["write memory"] = {
      {refused,
       base::Error("command \"sudo vtysh -c 'write memory'\": Process exited with status 1\n" +
                   refused)}};
  reg_.Update({{"f1", "127.0.0.1", 22, "frr", ""}});
  core_->PutArtifact("fa", {{"id", "fa"},
                            {"router_id", "f1"},
                            {"platform", "frr"},
                            {"config_text", "route-map RM-NEW permit 10\n"}});
  json p = RunDeployWith([&router] { return frrOver(router); }, "fj", "f1", "fa");
  EXPECT_EQ(p["status"], "failed") << p.dump(1);
  EXPECT_EQ(p["validation_results"]["rolled_back"], true) << p.dump(1);
  EXPECT_EQ(p["validation_results"]["rollback_reason"],
            "commit failed after successful validation");
  const std::string err = p["error"];
  EXPECT_TRUE(err.starts_with(
      "commit failed after successful validation: rolled back to the pre-apply "
      "configuration (not saved: the startup configuration was never "
      "overwritten); 1 warning in the job log (\"WARN: \" lines); config is LIVE but NOT saved"))
      << err;
  EXPECT_EQ(err.find("rollback also failed"), std::string::npos) << err;
  const L got = lines(p);
  EXPECT_TRUE(has(got,
                  "WARN: rollback applied but not saved: the previous config is back in the "
                  "running configuration. Startup config was never overwritten, so a "
                  "restart also lands on it. Cause: command \"sudo vtysh -c 'write "
                  "memory'\": Process exited with status 1\n" +
                      refused))
      << p["logs"].dump(1);
  for (const auto& l : got) EXPECT_EQ(l.find("rollback did NOT complete"), std::string::npos) << l;
  // The reload ran: the artifact's route map purged, the backup's loaded.
  ASSERT_EQ(router.loads.size(), 2u);
  EXPECT_EQ(router.loads[1], "no route-map RM-NEW permit 10\nroute-map RM-OLD permit 10\nexit\n");
  worker_->WaitTasks();
}

// The real FRR driver over a scripted router that refuses seventy lines of the artifact, and
// then refuses the restore's reload too: its output is longer than the job's error and its log
// line. The job's error says first that the restore failed and where the backup is, then what
// failed, and the refused lines last, cut; the verdict is a log line of its own.
TEST_F(DeployTest, AnFRRRefusalLongerThanTheCapsLeavesTheVerdictAndTheBackupWhole) {
  fakefrr::Router router;
  frrUp(router);
  // The backup, what runs before the restore's reload, the read-back.
  router.vtysh["show running-config"] = {{kFRRRunning, {}}, {kFRRApplied, {}}, {kFRRApplied, {}}};
  std::string artifact = "route-map RM-NEW permit 10\n", refused;
  for (int i = 1; i <= 70; ++i) {
    artifact += fmt::format("neighbor 10.0.0.{} remote-as 650{:02}\n", i, i);
    refused += fmt::format("line {}: % Unknown command[4]: neighbor 10.0.0.{} remote-as 650{:02}\n",
                           i + 1, i, i);
  }
  sshcmd::Output refusal{refused, base::Error("command: Process exited with status 2\n" + refused)};
  refusal.ExitStatus = 2;
  sshcmd::Output reloadRefused{"% Unknown command: x",
                               base::Error("command: Process exited with status 2\n% Unknown "
                                           "command: x")};
  reloadRefused.ExitStatus = 2;
  router.loadReplies = {{refusal}, {reloadRefused}};
  reg_.Update({{"f1", "127.0.0.1", 22, "frr", ""}});
  core_->PutArtifact(
      "fl", {{"id", "fl"}, {"router_id", "f1"}, {"platform", "frr"}, {"config_text", artifact}});
  json p = RunDeployWith([&router] { return frrOver(router, {.tag = "j1"}); }, "fj", "f1", "fl");
  ASSERT_EQ(p["status"], "failed") << p.dump(1);
  const std::string verdict =
      "restore failed: command: Process exited with status 2; the router does not run the "
      "pre-apply configuration; restore manually from "
      "/home/frr/.nimbrook/nimbrook-frr-backup-j1.conf";
  const std::string err = p["error"];
  const std::string warned = "; 1 warning in the job log (\"WARN: \" lines)";
  EXPECT_TRUE(err.starts_with("apply failed: " + verdict + warned +
                              "; vtysh apply failed: command: Process exited with status 2\n"
                              "left on the router: route-map RM-NEW permit 10\n"))
      << err;
  EXPECT_LE(err.size(), 2048u);
  EXPECT_TRUE(err.ends_with("...[truncated]")) << err.substr(1900);
  const L got = lines(p);
  EXPECT_TRUE(has(got, "ERROR: " + verdict)) << p["logs"].dump(1);
  auto line = std::find_if(got.begin(), got.end(), [&](const std::string& l) {
    return l.starts_with("ERROR: apply failed: " + verdict + warned + "; vtysh apply failed: ");
  });
  ASSERT_NE(line, got.end()) << p["logs"].dump(1);
  EXPECT_LE(line->size(), 4096u);
  // The backup the error names stays on the router.
  EXPECT_TRUE(router.files.contains("/home/frr/.nimbrook/nimbrook-frr-backup-j1.conf"));
  worker_->WaitTasks();
}

// The record "this router may still be loading" is the router's own and outlives the job whose
// driver made it: the real FRR driver, a fresh one per job as the worker makes them (as after
// a restart, nothing is kept in the agent), over one scripted router. The first deploy's load
// is refused and its restore's reload is cut off; a deploy on that router loads nothing while
// the router shows that reload running, and goes on as soon as it shows it ended.
TEST_F(DeployTest, AnFRRReloadCutInOneJobHoldsOffTheNextJobsOnThatRouter) {
  fakefrr::Router router;
  fakefrr::StepClock clock(&router.journal);
  router.clock = &clock;
  int jobs = 0;
  const std::string& running = kFRRRunning;
  const std::string& applied = kFRRApplied;
  frrUp(router);
  router.vtysh["show running-config"] = {{running, {}}, {applied, {}}, {running, {}}};
  router.vtysh["show bgp summary json"] = {{"{}", {}}};
  router.vtysh["write memory"] = {{"[OK]", {}}};
  const std::string file = "'/home/frr/.nimbrook/nimbrook-frr-config-j1-2.tmp'";
  const std::string restoreCmd = "sudo timeout -k 2 3600 vtysh -f " + file;
  const std::string refused = "line 2: % Unknown command[4]: nope";
  sshcmd::Output refusal{refused, base::Error("command: Process exited with status 2\n" + refused)};
  refusal.ExitStatus = 2;
  // The apply's load ends 1s in, refused; the restore's load is cut 3s later, and runs on the
  // router 10 minutes more.
  router.loadReplies = {{refusal, 1s}, {fakefrr::ConnectionReset(restoreCmd), 3s, 10min}};
  reg_.Update({{"f1", "127.0.0.1", 22, "frr", ""}});
  core_->PutArtifact("fa", {{"id", "fa"},
                            {"router_id", "f1"},
                            {"platform", "frr"},
                            {"config_text", "route-map RM-NEW permit 10\n"}});
  auto make = [&] { return frrOver(router, {.clock = &clock, .tag = fmt::format("j{}", ++jobs)}); };
  json first = RunDeployWith(make, "fj1", "f1", "fa");
  ASSERT_EQ(first["status"], "failed") << first.dump(1);
  // The reload began 1s in: the router stops it an hour later at the latest (+2s until KILL,
  // +5s for it to start).
  const std::string until = base::FormatRFC3339(clock.Now() - 4s + 1h + 8s);
  EXPECT_NE(first["error"].get<std::string>().find(
                "restore incomplete: the reload may still be running on the router until " + until),
            std::string::npos)
      << first["error"];
  ASSERT_EQ(router.loads.size(), 2u);
  EXPECT_TRUE(clock.waits.empty());

  // The next job on that router, with a driver of its own, cannot outlast that bound: it loads
  // nothing and says until when.
  router.journal.clear();
  json second = RunDeployWith(make, "fj2", "f1", "fa");
  EXPECT_EQ(second["status"], "failed") << second.dump(1);
  EXPECT_NE(second["error"].get<std::string>().find(
                "apply not started: the router is still running an earlier load of the agent "
                "(pid 4001), until " +
                until + " at the latest, so nothing was sent"),
            std::string::npos)
      << second["error"];
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_EQ(router.loads.size(), 2u);

  // Once the router shows it ended, 10 minutes on, a deploy reads what runs and loads: the
  // hour of the reload's bound does not hold it.
  clock.Advance(10min);
  router.vtysh["show running-config"] = {{running, {}}, {applied, {}}};
  json third = RunDeployWith(make, "fj3", "f1", "fa");
  EXPECT_EQ(third["status"], "success") << third.dump(1);
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_EQ(router.loads.size(), 3u);
  worker_->WaitTasks();
}

// The real MikroTik driver against a RouterOS router that drops off the network in the middle
// of the deploy: the restore cannot reach it, so the dead-man entry stays armed, and the whole
// restore point (300 owned address-list entries, more than the job log keeps) is in the file
// the error names, one terminal line per entry, readable by the agent's user alone.
TEST_F(DeployTest, AMikroTikRouterThatDropsOffLeavesItsWholeRestorePointInTheNamedFile) {
  auto started = fakerouter::RosFake::Start({});
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<fakerouter::RosFake> router = std::move(*started);
  std::vector<fakerouter::RosFake::Row> owned;
  for (int i = 0; i < 300; ++i) {
    owned.push_back({{"list", "nbrk-block"},
                     {"address", fmt::format("10.7.{}.{}", i / 256, i % 256)},
                     {"comment", "nimbrook"}});
  }
  router->Seed("/ip/firewall/address-list", owned);
  router->DropOffAt({.word = "/routing/bgp/connection/add"});
  cfg_.AuthFile = stateDir_.path() + "/auth.yaml";
  std::ofstream(cfg_.AuthFile)
      << "routers:\n  - router_id: m1\n    username: admin\n    password: secret\n";
  reg_.Update({{"m1", "127.0.0.1", router->port(), "mikrotik", ""}});
  core_->PutArtifact("ma",
                     {{"id", "ma"},
                      {"router_id", "m1"},
                      {"platform", "mikrotik"},
                      {"config_text",
                       "/ip firewall address-list add list=nbrk-block address=10.8.0.1\n"
                       "/routing bgp connection add name=nbrk-p1 remote.address=127.0.0.3\n"}});
  json p = RunDeployWith([] { return std::make_unique<mikrotik::Driver>(); }, "mj", "m1", "ma");
  ASSERT_EQ(p["status"], "failed") << p.dump(1);
  const std::string dir = stateDir_.path() + "/restore-points";
  const std::string path = dir + "/m1_mj.txt";
  const std::string err = p["error"];
  // The restore's verdict, where its restore point is, then what failed.
  EXPECT_TRUE(
      err.starts_with("apply failed: restore not attempted — manual verification "
                      "required; the restore point (300 object(s)) goes with this result"))
      << err;
  EXPECT_NE(err.find("; restore point kept in full in " + path +
                     "; 1 warning in the job log (\"WARN: \" lines); apply_error: RouterOS API "
                     "apply failed: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("the safety rollback scheduler stays armed"), std::string::npos) << err;
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text) << text.error().message();
  // Under a header of comment lines that says what pasting it does, and that which rows the
  // router holds is not known.
  std::string header;
  for (int i = 0; i < 4; ++i) {
    const size_t nl = text->find('\n', header.size());
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(text->substr(header.size()).starts_with("# ")) << *text;
    header = text->substr(0, nl + 1);
  }
  EXPECT_NE(header.find("\n# No restore ran"), std::string::npos) << header;
  std::string want = header;
  for (const auto& row : owned) {
    want +=
        fmt::format("/ip firewall address-list add address={} list=nbrk-block comment=nimbrook\n",
                    row.at("address"));
  }
  EXPECT_EQ(*text, want);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_TRUE(router->droppedOff());
}

// The real EOS driver over the fake eAPI switch: the commit went out, then its save failed or
// its answer was lost. An abort cannot take a commit back: while startup holds the apply's
// checkpoint the rollback puts it back and the job says so; without one the job claims no
// rollback and its log says what the switch runs and what a reload boots into.
TEST_F(DeployTest, AnEOSCommitThatMayHaveLandedIsRestoredOnlyFromItsCheckpoint) {
  auto ca = testpki::TestCA::New();
  ASSERT_TRUE(ca);
  cfg_.AuthFile = stateDir_.path() + "/auth.yaml";
  std::ofstream(cfg_.AuthFile)
      << "routers:\n  - router_id: e1\n    username: admin\n    password: secret\n";
  cfg_.RouterCAFile = (*ca)->ca_file();
  core_->PutArtifact(
      "ea",
      {{"id", "ea"}, {"router_id", "e1"}, {"platform", "eos"}, {"config_text", "hostname new\n"}});
  const L before{"hostname old"};
  const L deployed{"hostname old", "hostname new"};
  const std::string restored =
      "restored the configuration saved before this deploy (configure replace "
      "flash:startup-config answered)";
  struct Case {
    const char* name;
    std::function<void(fakeeapi::FakeEAPI&)> arrange;
    std::string error_start;  // the job's error, after its phrase and the rollback's verdict
    bool rolled_back;
    std::string rollback_error;  // what the rollback-failed line reports; empty: restored
    L running, startup;
  };
  const std::vector<Case> cases = {
      // The apply's own checkpoint was refused too: there is no restore point to put back.
      {"write memory refused",
       [](fakeeapi::FakeEAPI& f) { f.SetError("write memory", 1002, "no space", nullptr); },
       "write memory failed: eAPI error 1002: no space", false,
       "the configure session was already committed, and an abort cannot take it back: the "
       "switch runs the deployed configuration; the startup configuration was not overwritten: a "
       "reload boots into the configuration saved before the deploy",
       deployed, before},
      {"commit's answer lost", [](fakeeapi::FakeEAPI& f) { f.LoseAnswerTo("commit"); },
       "session commit failed: eAPI HTTP 504: ", true, "", before, before},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    auto started = fakeeapi::FakeEAPI::Start(
        {.username = "admin", .password = "secret", .server = {.ca = ca->get()}});
    ASSERT_TRUE(started) << started.error().message();
    std::unique_ptr<fakeeapi::FakeEAPI> sw = std::move(*started);
    sw->SetAnswer("show version", fakeeapi::JSON::object());
    sw->SetAnswer("show ip bgp summary", fakeeapi::JSON::parse(R"({"vrfs":{}})"));
    sw->SetConfig(before);
    tc.arrange(*sw);
    reg_.Update({{"e1", "127.0.0.1", sw->port(), "eos", ""}});
    const std::string id = fmt::format("ej{}", i);
    json p = RunDeployWith([] { return std::make_unique<eos::Driver>(); }, id, "e1", "ea");
    EXPECT_EQ(p["status"], "failed") << p.dump(1);
    EXPECT_EQ(p["validation_results"]["rolled_back"], tc.rolled_back) << p.dump(1);
    EXPECT_EQ(p["validation_results"]["rollback_reason"],
              "commit failed after successful validation");
    const std::string err = p["error"];
    EXPECT_TRUE(err.starts_with("commit failed after successful validation: " +
                                (tc.rolled_back ? restored : tc.rollback_error) + "; " +
                                tc.error_start))
        << err;
    EXPECT_EQ(err.ends_with(" (rollback also failed)"), !tc.rolled_back) << err;
    const auto all = lines(p);
    if (tc.rolled_back) {
      EXPECT_NE(std::find(all.begin(), all.end(), restored), all.end()) << p["logs"].dump(1);
    } else {
      EXPECT_EQ(all.back(), "ERROR: rollback did NOT complete: " + tc.rollback_error +
                                " — the device may still carry the pushed configuration")
          << p["logs"].dump(1);
    }
    EXPECT_EQ(sw->RunningConfig(), tc.running);
    EXPECT_EQ(sw->StartupConfig(), tc.startup);
    worker_->WaitTasks();
  }
}

// A secret holding a quote, a backslash or markup, echoed back by a NETCONF router in its error:
// Junos quoting the refused load line (the secret escaped inside its quotes), IOS XR quoting its
// request (XML-escaped already) escaped once more. Nothing of it reaches the job's result, its
// error or the agent's log.
TEST_F(DeployTest, SecretsEchoedByNETCONFRoutersStayMasked) {
  const std::string tail = "ZrTu8wSecretTail";
  const std::string inside[] = {"\"", "'", "\\", "&", "<", ">"};
  cfg_.AuthFile = stateDir_.path() + "/auth.yaml";
  std::ofstream(cfg_.AuthFile) << "routers:\n"
                                  "  - router_id: j1\n    username: admin\n    password: s3cret\n"
                                  "  - router_id: x1\n    username: admin\n    password: s3cret\n";
  const auto xmlEscaped = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return out;
  };
  // Leaves the router's answer nowhere but in the job's result, its error and the agent's log.
  const auto expectMasked = [&](const json& p, const std::string& echo) {
    EXPECT_EQ(p["status"], "failed") << p.dump(1);
    EXPECT_NE(p.dump().find(echo), std::string::npos) << p.dump(1);
    EXPECT_EQ(p.dump().find(tail), std::string::npos) << p.dump(1);
    for (const auto& l : capture_.lines()) EXPECT_EQ(l.find(tail), std::string::npos) << l;
  };
  for (size_t i = 0; i < std::size(inside); ++i) {
    const std::string secret = "Xq" + inside[i] + tail;
    SCOPED_TRACE(secret);
    {
      fakerouter::JunosOptions jo = fakerouter::DefaultJunosFixture();
      jo.LoadErrorWhen = "authentication-key";
      fakerouter::JunosResponder junos(std::move(jo));
      fakerouter::FakeRouterOptions o;
      o.Password = "s3cret";
      junos.Install(o.Netconf);
      auto started = fakerouter::FakeRouter::Start(std::move(o));
      ASSERT_TRUE(started) << started.error().message();
      std::unique_ptr<fakerouter::FakeRouter> router = std::move(*started);
      std::ofstream(stateDir_.path() + "/known_hosts") << router->KnownHostsLine() << "\n";
      reg_.Update({{"j1", "127.0.0.1", router->Port(), "junos", ""}});
      const std::string id = fmt::format("ja{}", i);
      core_->PutArtifact(id, {{"id", id},
                              {"router_id", "j1"},
                              {"platform", "junos"},
                              {"config_text", "set protocols bgp group G authentication-key \"" +
                                                  kPlaceholder + "\"\n"},
                              {"secrets", {{kRef, secret}}}});
      json p = RunDeployWith([] { return std::make_unique<junos::Driver>(); },
                             fmt::format("jj{}", i), "j1", id);
      // Inside a quoted set value a quote or a backslash goes escaped; the router's echo shows
      // that form, masked too.
      expectMasked(p, "syntax error");
    }
    {
      auto nc = fakerouter::IosXrNetconf();
      ASSERT_TRUE(nc) << nc.error().message();
      fakerouter::FakeRouterOptions o;
      o.Password = "s3cret";
      o.Netconf = std::move(*nc);
      o.Netconf.Session = [xmlEscaped] {
        return [xmlEscaped, judge = fakerouter::IosXrJudge()](
                   const std::string& req) -> std::optional<fakerouter::NetconfReply> {
          constexpr std::string_view kOpen = "<rpl-route-policy>";
          const size_t from = req.find(kOpen);
          const size_t to = req.find("</rpl-route-policy>");
          if (req.find("<edit-config>") == std::string::npos || from == std::string::npos ||
              to == std::string::npos) {
            return judge(req);
          }
          const std::string quoted = req.substr(from + kOpen.size(), to - from - kOpen.size());
          fakerouter::NetconfReply r;
          r.Body = fakerouter::IosXrRPCError("'" + xmlEscaped(quoted) + "': invalid policy");
          return r;
        };
      };
      auto started = fakerouter::FakeRouter::Start(std::move(o));
      ASSERT_TRUE(started) << started.error().message();
      std::unique_ptr<fakerouter::FakeRouter> router = std::move(*started);
      std::ofstream(stateDir_.path() + "/known_hosts") << router->KnownHostsLine() << "\n";
      reg_.Update({{"x1", "127.0.0.1", router->Port(), "ios_xr", ""}});
      const std::string id = fmt::format("xa{}", i);
      core_->PutArtifact(
          id, {{"id", id},
               {"router_id", "x1"},
               {"platform", "ios_xr"},
               {"config_text", "route-policy RP-S\n  # " + kPlaceholder + "\n  pass\nend-policy\n"},
               {"secrets", {{kRef, secret}}}});
      json p = RunDeployWith([] { return std::make_unique<iosxr::Driver>(); },
                             fmt::format("xj{}", i), "x1", id);
      // The worker's mask put the placeholder where the router quoted the secret.
      expectMasked(p, "# " + kPlaceholder);
    }
  }
}

}  // namespace
}  // namespace nimbrook::jobworker::testing
