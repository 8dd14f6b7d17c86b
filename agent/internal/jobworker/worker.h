#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/thread_pool.h"
#include "internal/client/core_client.h"
#include "internal/client/records.h"
#include "internal/config/config.h"
#include "internal/drivers/driver.h"
#include "internal/jobworker/job_record.h"
#include "internal/jobworker/router_gate.h"
#include "internal/router/registry.h"

namespace nimbrook::jobworker {

using client::Job;
using client::JobResult;

using DriverFactory =
    std::function<base::Result<std::unique_ptr<drivers::Driver>>(const std::string& platform)>;

inline constexpr char kDefaultStateDir[] = "/var/lib/nimbrook-agent";
// Under the state directory: restore points a driver could not put back, one file per job.
inline constexpr char kRestorePointDir[] = "restore-points";

// Seams for tests; production leaves every field but stateDir unset.
struct Options {
  base::Clock* clock = nullptr;      // ticker and drain budget; the system clock when null
  DriverFactory driverFactory;       // the platform table when unset
  std::function<void(int)> exit;     // ends the process after a drained upgrade; _exit when unset
  base::ThreadPool* pool = nullptr;  // where job tasks run; the process-wide pool when null
  std::string stateDir = kDefaultStateDir;  // the agent's own files (restore points)
  std::function<std::string()> runtime;     // runtime::Detect when unset
  // The process environment when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  int maxWaiting = 1024;  // jobs of each kind that may wait for their routers, in all
};

// The setting, and its environment form, that names what restarts the agent after a
// self-upgrade's exit where the runtime is neither systemd nor a container.
inline constexpr char kSupervisorSetting[] = "agent_supervisor";
inline constexpr char kSupervisorEnv[] = "AGENT_SUPERVISOR";

// How long a stop waits for a job that has begun to change its router (a deploy from its
// first change to the end of its commit or restore, a session reset): about one commit. Not
// the job's time-out nor a restore's budget, which reach 15 minutes.
inline constexpr base::Duration kDrainBound = std::chrono::seconds(20);
// Each result posted once a stop has come gets this long to reach the core.
inline constexpr base::Duration kDrainPostTimeout = std::chrono::seconds(5);

// Jobs that may wait for their router's turn, of each kind (read-only, changing), per router; in
// all, Options::maxWaiting. A job past either gets a prompt failed result.
inline constexpr int kMaxWaitingPerRouter = 64;

// Longest a job may take once its gate is held.
base::Duration jobTimeout(const std::string& operation);

// The caps of a posted result: bytes of a job-log line and of the error.
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxErrorBytes = 2048;
// Caps logs (200 lines of kMaxLineBytes) and the error (kMaxErrorBytes) in place, counting
// bytes. A failed step's error and log line are built to fit already (drivers::FailureText),
// so that this cut never reaches their verdict.
void truncateResult(JobResult& r);
// The file name of a job's restore point: "<router id>_<job id>.txt", each id with every byte
// outside [A-Za-z0-9-] written as %XX, so the name holds no path separator, no ".." and no
// "_" of an id; an id too long for a file name is cut and marked with a hash of the whole.
std::string restorePointName(std::string_view routerID, std::string_view jobID);

// "stable" for [v]N.N.N, "beta" for any other version text.
std::string channelForVersion(const std::string& version);

// The phrase, then ": " and err's text, then each trimmed non-empty driver error after "; ".
std::string describeFailure(const std::string& phrase, const std::optional<base::Error>& err,
                            const std::vector<std::string>& errors);

// The cancel-rollback guard: a failed result when the revert must not go on, else nothing.
std::optional<JobResult> evalRevertGuard(const std::optional<drivers::DiffResult>& diff,
                                         const std::optional<base::Error>& fetchErr,
                                         const std::optional<base::Error>& diffErr);

// "import", "export" or none, from a policy name in any letter case.
std::optional<std::string> policyDirection(const std::string& name);

// True for a textual IPv4 (no leading zeros) or IPv6 address without a zone.
bool validPeerIP(const std::string& s);

// How a job words the steps up to a connected driver; the jobs differ only in these.
struct connectSteps {
  std::string notFoundError;    // the job's Error when the router is not in the registry
  bool logNotFound = false;     // "ERROR: no router entry found for router %s"
  bool logUnsupported = false;  // "ERROR: unsupported platform %s"
  bool credsFirst = false;      // credentials looked up before the connecting line
  std::function<std::string(const router::RouterEntry&)> connectLine;
  bool logConnectFailure = true;  // "ERROR: connect failed: %v"
};

// A connected driver that disconnects (result ignored) when it goes out of scope.
class connectedRouter {
 public:
  connectedRouter(std::unique_ptr<drivers::Driver> d, const base::Context& ctx)
      : d_(std::move(d)), ctx_(&ctx) {}
  connectedRouter(connectedRouter&&) = default;
  connectedRouter& operator=(connectedRouter&&) = delete;
  ~connectedRouter() {
    if (d_) (void)d_->Disconnect(*ctx_);
  }
  drivers::Driver& driver() { return *d_; }

 private:
  std::unique_ptr<drivers::Driver> d_;
  const base::Context* ctx_;
};

class jobRun;

// Polls the core for jobs and runs each under its router's gate. Tasks hold the worker by
// shared_ptr, so it lives until the last of them ends.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  static std::shared_ptr<Worker> New(config::Config& cfg, router::Registry& reg,
                                     std::shared_ptr<client::CoreClient> core, base::Logger log,
                                     Options opts = {});

  std::string AgentVersion;

  // Posts what the job records of an earlier run hold, then runs the poll loop on the caller's
  // thread until ctx ends; then drains: jobs that have not begun to change their router end at
  // once with a failed result, those that have go on until they end, kDrainBound passes or cut
  // ends. Returns once every job has posted or the drain's time is over.
  void Run(const base::Context& ctx, const base::Context& cut = base::Context::Background());
  // A job's step that changes its router: begun (false: the stop came first and the job must
  // not write), moved on, ended. Writes, then keeps, the job's record. warn receives a line
  // for the job log when the record could not be written. A job not run by runJob (tests
  // calling an executor) is never stopped.
  bool beginWriting(const Job& job, const std::string& step, std::string* warn);
  void stepTo(const Job& job, const std::string& step);
  void endWriting(const Job& job);
  // The driver has said where the restore point is; the record is rewritten to name it.
  std::optional<std::string> noteRestorePoint(const Job& job, const std::string& where);
  // Reads the job records an earlier run left (once; later calls do nothing): each is queued
  // for a post and its job id stays taken until the core has its result. An unreadable record
  // is moved aside; the job it still names is answered as damaged.
  void loadJobRecords();
  // One pass over the queued records: each posted at most once, the pass ending at the first
  // post that met no answer. A record stays until the core took its result or refused it for
  // good (400, 409, 410, 413, 422), or is older than kJobRecordMaxAge.
  void replayJobRecords(const base::Context& ctx);
  // Runs a pass on a task of its own when records wait and none runs.
  void startReplay(const base::Context& ctx);
  const JobRecords& records() const { return records_; }
  base::Status pollAndExecute(const base::Context& ctx);
  // Waits for the job's turn at place (taken when the job was received), executes, caps and
  // posts it, then frees the router. A job whose place was given up at a stop ends silently.
  void runJob(const base::Context& ctx, const Job& job, routerGate::Place& place);
  // The router id's line, made on first use; two ids for one host are two lines.
  std::shared_ptr<routerGate> gateFor(const std::string& routerID);
  JobResult executeJob(const base::Context& ctx, const Job& job);
  // The router's login; an unreadable store is the host's fault, and nothing is to be dialled.
  base::Result<drivers::AuthProfile> credsForRouter(const std::string& routerID);
  // Registry entry, driver from the entry's platform, credentials, Connect: the steps the
  // query, reset and discovery jobs share. A failure comes back as the failed result.
  std::expected<connectedRouter, JobResult> connectRouter(const base::Context& ctx, const Job& job,
                                                          jobRun& run, const connectSteps& steps);

  JobResult executeDeploy(const base::Context& ctx, const Job& job, const base::Context& root);
  JobResult executeHealthCheck(const base::Context& ctx, const Job& job);
  JobResult executePrefixQuery(const base::Context& ctx, const Job& job);
  JobResult executeAdvertisedPrefixQuery(const base::Context& ctx, const Job& job);
  JobResult executeNeighborDetail(const base::Context& ctx, const Job& job);
  JobResult executeResetSession(const base::Context& ctx, const Job& job);
  JobResult executePullConfig(const base::Context& ctx, const Job& job);
  JobResult executePullConfigDetail(const base::Context& ctx, const Job& job);

  JobResult executeAgentUpgrade(const base::Context& ctx, const Job& job);
  void runAgentUpgrade(const base::Context& ctx, const Job& job);

  int64_t InFlight() {
    std::lock_guard<std::mutex> lk(inflightMu_);
    return inflight_;
  }
  bool draining() const { return draining_.load(); }
  // Blocks until every task this worker started has ended (tests).
  void WaitTasks();

 private:
  Worker(config::Config& cfg, router::Registry& reg, std::shared_ptr<client::CoreClient> core,
         base::Logger log, Options opts);

  base::Result<std::unique_ptr<drivers::Driver>> makeDriver(const std::string& platform);
  // The supervisor the operator declared (environment first), or empty.
  std::string declaredSupervisor() const;
  // Runs fn on a thread of its own (from the pool); an error when no thread could be had.
  base::Status startTask(std::function<void()> fn);
  // A job whose task could not start is posted failed, so the core does not wait on it.
  void failUnstarted(const base::Context& ctx, const Job& job, const base::Error& err);
  // A poll answer that did not decode but names its job gets a failed result, so the core
  // does not wait on a job that never runs.
  void answerUnreadable(const base::Context& ctx, const base::Error& pollErr);
  // A job taken from its router's line: started on a task of its own, or, when a stop took
  // it out (admitted false), answered without running.
  void startAdmitted(const base::Context& ctx, Job job, std::shared_ptr<routerGate::Place> place,
                     bool admitted);
  // The refusal of a job past the bounds on jobs waiting, or none.
  std::optional<std::string> busyText(routerGate& gate, bool readOnly);
  // Results that are not a running job's own (refusals, the answers of a stop) go out over a
  // few shared posters, never a thread and a connection each. done gets the post's outcome.
  struct postItem {
    std::string jobID;
    JobResult result;
    bool stop = false;  // an answer of the stop: counted, not logged one by one, when it fails
    std::function<void(const base::Status&)> done;
  };
  void enqueuePost(const base::Context& ctx, postItem item);
  void runPosts(const base::Context& ctx);
  // Takes every job still waiting in a line out of it; each is answered as stopped.
  void dropWaitingJobs();

  // Marks a job id as waiting or running; false when it already is (a repeat of a job in
  // progress). Released once the job has ended, so a later repeat runs again.
  bool claimJobID(const std::string& id);
  bool jobIDTaken(const std::string& id);
  void releaseJobID(const std::string& id);
  void inflightAdd();
  void inflightDone();

  // One job's own life, apart from the process's: the stop ends it at once unless the job is
  // changing its router, when only the drain's cut does.
  struct jobLife {
    base::Context ctx = base::Context::Background();
    base::Context::CancelFunc cancel;
    // guarded by drainMu_:
    bool writing = false;
    bool stopped = false;  // ended by the stop before it wrote
    std::string cutBy;     // why the drain cut it while it wrote
    std::string cutStep;   // the step it was in then
    std::string step;
    std::optional<JobRecord> record;  // set once the job began writing
    bool recorded = false;            // the record is on disk
  };
  std::shared_ptr<jobLife> enlist(const Job& job);
  void delist(const Job& job);
  std::shared_ptr<jobLife> lifeOf(const std::string& jobID);
  // The stop: nothing starts writing from now on; jobs that are not writing end.
  void beginStop();
  // The drain's end: jobs still writing are cut.
  void cutDrain(const std::string& why);
  void drain(const base::Context& cut);
  // A stopped or cut job's result says so.
  JobResult verdictAfterStop(const Job& job, jobLife& life, JobResult res);
  // Rewrites the record with the result before it is posted; removes it once the core answered.
  void recordResult(const Job& job, jobLife& life, const JobResult& res);
  void settleRecord(const Job& job, jobLife& life, const base::Status& posted);
  base::Status postResult(const base::Context& ctx, const std::string& jobID, const JobResult& r);

  std::mutex drainMu_;
  std::map<std::string, std::shared_ptr<jobLife>> lives_;  // guarded by drainMu_
  bool stopping_ = false;                                  // guarded by drainMu_
  bool drainOver_ = false;  // guarded by inflightMu_; the drain's time is up

  struct pendingRecord {
    std::string path;
    JobRecord rec;
    base::WallTime modified;
  };
  // Queues a record for the next pass; its job id stays taken until settlePending.
  void addPending(pendingRecord p);
  void settlePending(const std::string& jobID);

  std::mutex pendingMu_;                // taken before jobIDsMu_, never after it
  std::vector<pendingRecord> pending_;  // guarded by pendingMu_
  // guarded by pendingMu_: records queued or being posted, by job id
  std::map<std::string, int> pendingClaims_;
  bool replayed_ = false;       // guarded by pendingMu_; the directory was read
  bool replayRunning_ = false;  // guarded by pendingMu_

  config::Config& cfg_;
  router::Registry& reg_;
  std::shared_ptr<client::CoreClient> core_;
  base::Logger log_;
  Options opts_;
  base::Clock* clock_;
  base::ThreadPool* pool_;
  JobRecords records_;

  std::atomic<bool> draining_{false};

  std::mutex inflightMu_;
  std::condition_variable inflightCv_;
  int64_t inflight_ = 0;     // guarded by inflightMu_
  bool budgetOver_ = false;  // guarded by inflightMu_; set when an upgrade's drain budget ends

  std::mutex jobIDsMu_;
  std::set<std::string> jobIDs_;  // guarded by jobIDsMu_; jobs received and not yet ended

  static constexpr int kPosters = 4;
  std::mutex postMu_;
  std::deque<postItem> posts_;  // guarded by postMu_
  int posters_ = 0;             // guarded by postMu_
  int64_t stopUnposted_ = 0;    // guarded by postMu_; answers of the stop that failed
  // guarded by postMu_: the one window the stop's answers share, from the stop on
  std::optional<std::pair<base::Context, base::Context::CancelFunc>> stopPosts_;

  // Jobs waiting in the lines, by kind: a deploy is never refused because reads are queued.
  std::atomic<int> waitingReaders_{0};
  std::atomic<int> waitingWriters_{0};

  std::mutex gatesMu_;
  std::map<std::string, std::shared_ptr<routerGate>> routerGates_;  // guarded by gatesMu_

  // Outlives the worker on a task's thread, so a task can report its end after letting go of
  // the worker.
  struct taskCount {
    std::mutex mu;
    std::condition_variable cv;
    int64_t n = 0;  // guarded by mu
  };
  std::shared_ptr<taskCount> tasks_ = std::make_shared<taskCount>();

  friend class jobRun;
};

// One job's log: every line is masked for the secrets the job filled in, appended to the
// result and written to the agent's log with the job id.
class jobRun {
 public:
  jobRun(const base::Logger& log, const Job& job) : log_(log), job_(job) {}
  void Log(std::string line);
  void Copy(const std::vector<std::string>& lines);  // into the job log only
  void AgentLog(std::string line) const;             // into the agent's log only
  // Masks the secret as sent and in every escaped form a router may echo it in (XML once or
  // twice, JSON, backslashes), each replaced by the placeholder.
  void AddMask(std::string secret, std::string placeholder);
  std::string Mask(std::string s) const;
  // Masks every text of the result once more and hands it over.
  JobResult Finish();
  JobResult& result() { return res_; }

 private:
  const base::Logger& log_;
  const Job& job_;
  JobResult res_;
  std::vector<std::pair<std::string, std::string>> masks_;
};

}  // namespace nimbrook::jobworker
