#include "internal/jobworker/worker.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <set>

#include "internal/base/log_writer.h"
#include "internal/base/scoped_after_func.h"
#include "internal/base/text.h"
#include "internal/drivers/dial_gate.h"
#include "internal/drivers/failure.h"
#include "internal/router/platforms.h"

namespace nimbrook::jobworker {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxJobsPerTick = 20;
constexpr int64_t kDefaultPollSeconds = 10;
constexpr size_t kMaxLogLines = 200;
constexpr char kTruncMark[] = "...[truncated]";
static_assert(std::string_view(kTruncMark) == drivers::kCutMark);

const std::set<std::string>& readOnlyOperations() {
  static const std::set<std::string> ops = {"health_check", "prefix_query",
                                            "advertised_prefix_query", "neighbor_detail"};
  return ops;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out += to;
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string payloadText(const client::JSONMap& payload) {
  if (payload.empty()) return "";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : payload) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

client::JSONMap parsePayload(const std::string& text) {
  client::JSONMap out;
  if (text.empty()) return out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) out.emplace(k, std::move(v));
  return out;
}

void maskJSON(nlohmann::json& v, const jobRun& run) {
  if (v.is_string()) {
    v = run.Mask(v.get<std::string>());
  } else if (v.is_structured()) {
    for (auto& e : v) maskJSON(e, run);
  }
}

}  // namespace

base::Duration jobTimeout(const std::string& op) {
  if (op == "health_check" || op == "reset_session") return 30s;
  if (op == "prefix_query" || op == "advertised_prefix_query" || op == "neighbor_detail") {
    return 60s;
  }
  if (op == "pull_config" || op == "pull_config_detail") return 300s;
  return 600s;
}

void truncateResult(JobResult& r) {
  if (r.Logs.size() > kMaxLogLines) {
    size_t dropped = r.Logs.size() - kMaxLogLines;
    r.Logs.resize(kMaxLogLines);
    r.Logs.push_back(fmt::format("[truncated: {} lines omitted]", dropped));
  }
  for (auto& line : r.Logs) {
    if (line.size() > kMaxLineBytes) {
      line.resize(kMaxLineBytes);
      line += kTruncMark;
    }
  }
  if (r.Error.size() > kMaxErrorBytes) {
    r.Error.resize(kMaxErrorBytes);
    r.Error += kTruncMark;
  }
}

std::string restorePointName(std::string_view routerID, std::string_view jobID) {
  // Ids of a sane core are far shorter; the cut keeps the name within a file name's 255 bytes.
  constexpr size_t kMaxIDBytes = 100;
  auto encode = [](std::string_view id) {
    std::string out;
    for (unsigned char c : id) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    if (out.size() <= kMaxIDBytes) return out;
    uint64_t h = 14695981039346656037ull;  // FNV-1a of the whole id: cut ids stay apart
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    size_t keep = kMaxIDBytes - 17;
    // Never half an escape.
    if (size_t pct = out.rfind('%', keep - 1); pct != std::string::npos && pct + 3 > keep) {
      keep = pct;
    }
    out.resize(keep);
    out += fmt::format("-{:016x}", h);
    return out;
  };
  return encode(routerID) + "_" + encode(jobID) + ".txt";
}

std::string channelForVersion(const std::string& version) {
  std::string_view v = version;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return "beta";
    ++groups;
    if (i == v.size()) break;
    if (v[i] != '.' || groups == 3) return "beta";
    ++i;
  }
  return groups == 3 ? "stable" : "beta";
}

bool validPeerIP(const std::string& s) {
  if (s.find('%') != std::string::npos) return false;
  // inet_pton stops at a NUL byte: "::1\0..." would pass and the rest reach the router.
  if (s.find('\0') != std::string::npos) return false;
  if (s.find(':') != std::string::npos) {
    in6_addr a6;
    return inet_pton(AF_INET6, s.c_str(), &a6) == 1;
  }
  int octets = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++octets;
    if (i == s.size()) break;
    if (s[i] != '.' || octets == 4) return false;
    ++i;
  }
  return octets == 4;
}

// ---- job log ----

namespace {

// XML character data and attribute values: markup always, quotes where a writer escapes them.
std::string xmlEscaped(std::string_view s, bool quotes) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes ? "&apos;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JSON string's text; htmlSafe as Go writes it ("<" as \u003c).
std::string jsonEscaped(std::string_view s, bool htmlSafe) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// A quoted string of a command line or a message: a backslash before a double quote and a
// backslash, and before a single quote too where the writer quotes with those.
std::string backslashed(std::string_view s, bool singleQuotes) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || (singleQuotes && c == '\'')) out += '\\';
    out += c;
  }
  return out;
}

// Every form a router may echo a secret in: as sent, XML-escaped, JSON-escaped or
// backslash-escaped, and each of those escaped once more (a request quoted in an error that is
// itself XML, a message quoted in a JSON body).
std::set<std::string> echoedForms(const std::string& secret) {
  using Escape = std::string (*)(std::string_view);
  static constexpr Escape kEscapes[] = {
      [](std::string_view s) { return xmlEscaped(s, false); },
      [](std::string_view s) { return xmlEscaped(s, true); },
      [](std::string_view s) { return jsonEscaped(s, false); },
      [](std::string_view s) { return jsonEscaped(s, true); },
      [](std::string_view s) { return backslashed(s, false); },
      [](std::string_view s) { return backslashed(s, true); },
  };
  std::set<std::string> forms = {secret};
  for (Escape once : kEscapes) {
    const std::string one = once(secret);
    forms.insert(one);
    for (Escape twice : kEscapes) forms.insert(twice(one));
  }
  return forms;
}

}  // namespace

void jobRun::AddMask(std::string secret, std::string placeholder) {
  if (secret.empty()) return;
  for (const std::string& form : echoedForms(secret)) masks_.emplace_back(form, placeholder);
  // Longer secrets first, so one that contains another is masked whole.
  std::sort(masks_.begin(), masks_.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string jobRun::Mask(std::string s) const {
  for (const auto& [secret, placeholder] : masks_) replaceAll(s, secret, placeholder);
  return s;
}

void jobRun::Log(std::string line) {
  line = Mask(std::move(line));
  log_.Info(line, {{"job_id", job_.JobID}});
  res_.Logs.push_back(std::move(line));
}

void jobRun::AgentLog(std::string line) const {
  log_.Info(Mask(std::move(line)), {{"job_id", job_.JobID}});
}

void jobRun::Copy(const std::vector<std::string>& lines) {
  for (const auto& l : lines) res_.Logs.push_back(Mask(l));
}

JobResult jobRun::Finish() {
  if (!masks_.empty()) {
    for (auto& l : res_.Logs) l = Mask(std::move(l));
    for (auto& w : res_.Warnings) w = Mask(std::move(w));
    res_.Error = Mask(std::move(res_.Error));
    for (auto& [k, v] : res_.ValidationResults) {
      if (auto* texts = v.texts()) {
        for (auto& t : *texts) t = Mask(std::move(t));
      } else {
        maskJSON(*v.tree(), *this);
      }
    }
  }
  return std::move(res_);
}

// ---- worker ----

Worker::Worker(config::Config& cfg, router::Registry& reg, std::shared_ptr<client::CoreClient> core,
               base::Logger log, Options opts)
    : cfg_(cfg),
      reg_(reg),
      core_(std::move(core)),
      log_(std::move(log)),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &base::SystemClock()),
      pool_(opts_.pool != nullptr ? opts_.pool : &base::ThreadPool::Shared()),
      records_(opts_.stateDir) {}

std::shared_ptr<Worker> Worker::New(config::Config& cfg, router::Registry& reg,
                                    std::shared_ptr<client::CoreClient> core, base::Logger log,
                                    Options opts) {
  return std::shared_ptr<Worker>(
      new Worker(cfg, reg, std::move(core), std::move(log), std::move(opts)));
}

base::Result<std::unique_ptr<drivers::Driver>> Worker::makeDriver(const std::string& platform) {
  if (opts_.driverFactory) return opts_.driverFactory(platform);
  return router::getDriver(platform, cfg_.DemoMode);
}

base::Status Worker::startTask(std::function<void()> fn) {
  auto tasks = tasks_;
  {
    std::lock_guard<std::mutex> lk(tasks->mu);
    ++tasks->n;
  }
  // Each job keeps a thread of its own: one waiting for its router's gate must never hold up
  // another router's job. The pool only saves starting a fresh thread for every job.
  auto started = pool_->Go([self = shared_from_this(), fn = std::move(fn), tasks]() mutable {
    fn();
    // Everything the task held goes before it counts as ended: whoever waits for the tasks
    // then holds the last reference to the worker.
    fn = nullptr;
    self.reset();
    std::lock_guard<std::mutex> lk(tasks->mu);
    if (--tasks->n == 0) tasks->cv.notify_all();
  });
  if (!started) {
    std::lock_guard<std::mutex> lk(tasks->mu);
    if (--tasks->n == 0) tasks->cv.notify_all();
  }
  return started;
}

void Worker::failUnstarted(const base::Context& ctx, const Job& job, const base::Error& err) {
  log_.Error("could not start job", {{"job_id", job.JobID}, {"err", err}});
  JobResult r;
  r.Status = "failed";
  r.Error = "could not start job: " + err.message();
  if (auto st = postResult(ctx, job.JobID, r); !st) {
    log_.Error("submitting job result", {{"job_id", job.JobID}, {"err", st.error()}});
  }
}

void Worker::WaitTasks() {
  std::unique_lock<std::mutex> lk(tasks_->mu);
  tasks_->cv.wait(lk, [&] { return tasks_->n == 0; });
}

void Worker::inflightAdd() {
  std::lock_guard<std::mutex> lk(inflightMu_);
  ++inflight_;
}

void Worker::inflightDone() {
  std::lock_guard<std::mutex> lk(inflightMu_);
  if (--inflight_ == 0) inflightCv_.notify_all();
}

void Worker::Run(const base::Context& ctx, const base::Context& cut) {
  // From the signal on, at once: the loop below may be inside a poll. Disarmed on every way
  // out, a throw included, since the worker may be gone when the signal comes.
  base::ScopedAfterFunc stop(ctx, [this] { beginStop(); });
  int64_t seconds = cfg_.PollIntervalSeconds;
  if (seconds <= 0) {
    log_.Warn("poll_interval_seconds is not positive; polling every 10s",
              {{"poll_interval_seconds", seconds}});
    seconds = kDefaultPollSeconds;
  }
  log_.Info("job worker started", {{"poll_interval_seconds", seconds}});
  base::Duration period = std::chrono::seconds(seconds);
  base::Ticker ticker(*clock_, period, clock_->Monotonic() + period);
  // Read before the first poll, so that a repeat of a job whose result still waits is known.
  loadJobRecords();
  startReplay(ctx);
  while (ticker.Wait(ctx)) {
    startReplay(ctx);
    if (draining_.load()) continue;
    // A poll the stop cut short failed at nothing.
    if (auto st = pollAndExecute(ctx); !st && !ctx.Done()) {
      log_.Error("job execution error", {{"err", st.error()}});
    }
  }
  log_.Info("job worker stopping");
  drain(cut);
  stop.Stop();
}

base::Status Worker::pollAndExecute(const base::Context& ctx) {
  for (int i = 0; i < kMaxJobsPerTick && !ctx.Done(); ++i) {
    auto polled = core_->PollJob(ctx);
    if (!polled) {
      answerUnreadable(ctx, polled.error());
      return std::unexpected(base::wrap(polled.error(), "polling"));
    }
    if (!polled->has_value()) return {};
    Job job = std::move(**polled);
    log_.Info("received job",
              {{"job_id", job.JobID}, {"router_id", job.RouterID}, {"operation", job.Operation}});
    // Its result could not name it, so the core could never match the answer.
    if (job.JobID.empty()) {
      log_.Warn("received job without an id; not run",
                {{"router_id", job.RouterID}, {"operation", job.Operation}});
      continue;
    }
    // A core may hand a job out again while it runs; two runs side by side would apply a
    // change twice. Once it has ended, the same id is the core asking for another run.
    if (!claimJobID(job.JobID)) {
      log_.Warn(fmt::format("job {} is already in progress; the repeat is ignored", job.JobID),
                {{"job_id", job.JobID}});
      continue;
    }
    if (job.Operation == "agent_upgrade") {
      // Later jobs of this tick could start after the drain found nothing in flight, and the
      // process may then end under them: the tick stops here.
      if (auto st = startTask([this, ctx, job] {
            runAgentUpgrade(ctx, job);
            releaseJobID(job.JobID);
          });
          !st) {
        failUnstarted(ctx, job, st.error());
        releaseJobID(job.JobID);
      }
      return {};
    }
    const bool readOnly = readOnlyOperations().contains(job.Operation);
    auto gate = gateFor(job.RouterID);
    if (auto busy = busyText(*gate, readOnly)) {
      log_.Warn("job not run: too many jobs are waiting",
                {{"job_id", job.JobID}, {"router_id", job.RouterID}, {"reason", *busy}});
      const std::string id = job.JobID;
      enqueuePost(ctx, postItem{.jobID = id,
                                .result = JobResult{.Status = "failed", .Error = *busy},
                                .done = [this, id](const base::Status&) { releaseJobID(id); }});
      continue;
    }
    inflightAdd();  // before the job can start, so a drain cannot miss it
    (readOnly ? waitingReaders_ : waitingWriters_).fetch_add(1);
    // While it waits the job holds no thread, and its payload only as text: a parsed tree of a
    // large payload costs many times its text.
    std::string payload = payloadText(job.Payload);
    job.Payload.clear();
    // The end of ctx takes the job out of its line; the watch goes once the job has its turn.
    struct turnWatch {
      std::mutex mu;
      bool told = false;                            // guarded by mu
      std::optional<base::AfterFuncHandle> handle;  // guarded by mu
    };
    auto watch = std::make_shared<turnWatch>();
    // The job's place in its router's line is taken here, in the order received: tasks start
    // in whatever order the scheduler picks.
    auto waiting = gate->Join(
        readOnly, clock_->Monotonic(),
        [weak = weak_from_this(), ctx, job = std::move(job), payload = std::move(payload), readOnly,
         watch](std::shared_ptr<routerGate::Place> place, bool admitted) mutable {
          std::optional<base::AfterFuncHandle> handle;
          {
            std::lock_guard lk(watch->mu);
            watch->told = true;
            handle.swap(watch->handle);
          }
          if (handle) handle->Stop();
          auto self = weak.lock();
          if (!self) return;
          (readOnly ? self->waitingReaders_ : self->waitingWriters_).fetch_sub(1);
          job.Payload = parsePayload(payload);
          std::string().swap(payload);
          self->startAdmitted(ctx, std::move(job), std::move(place), admitted);
        });
    auto handle = ctx.AfterFunc([gate, waiting] {
      if (auto place = waiting.lock()) gate->Drop(place);
    });
    bool told = false;
    {
      std::lock_guard lk(watch->mu);
      told = watch->told;
      if (!told) watch->handle = handle;
    }
    if (told) handle.Stop();
  }
  return {};
}

void Worker::startAdmitted(const base::Context& ctx, Job job,
                           std::shared_ptr<routerGate::Place> place, bool admitted) {
  if (!admitted) {
    // Taken out of its line by a stop: answered over the shared posts, never a thread each.
    const std::string why = "agent stopped before the job ran; nothing was sent to the router";
    const std::string id = job.JobID;
    enqueuePost(
        ctx,
        postItem{.jobID = id,
                 .result = JobResult{.Status = "failed", .Logs = {"ERROR: " + why}, .Error = why},
                 .stop = true,
                 .done = [this, id](const base::Status&) {
                   releaseJobID(id);
                   inflightDone();
                 }});
    return;
  }
  auto st = startTask([this, ctx, job, place] {
    runJob(ctx, job, *place);
    releaseJobID(job.JobID);
    inflightDone();
  });
  if (!st) {
    place->Leave();  // before the post: the jobs behind it need not wait for the core
    failUnstarted(ctx, job, st.error());
    releaseJobID(job.JobID);
    inflightDone();
  }
}

std::optional<std::string> Worker::busyText(routerGate& gate, bool readOnly) {
  const int here = gate.WaitingOf(readOnly);
  if (here >= kMaxWaitingPerRouter) {
    return fmt::format("router busy: {} jobs are waiting for it; the core may send it again later",
                       here);
  }
  // The bound is on jobs that wait: one its router can start now costs no place in a line.
  const int all = (readOnly ? waitingReaders_ : waitingWriters_).load();
  if (all >= opts_.maxWaiting && gate.WouldWait(readOnly)) {
    return fmt::format(
        "agent busy: {} jobs are waiting for their routers; the core may send it again later", all);
  }
  return std::nullopt;
}

void Worker::enqueuePost(const base::Context& ctx, postItem item) {
  bool start = false;
  {
    std::lock_guard lk(postMu_);
    posts_.push_back(std::move(item));
    if (posters_ < kPosters) {
      ++posters_;
      start = true;
    }
  }
  if (!start) return;
  if (auto st = startTask([this, ctx] { runPosts(ctx); }); !st) {
    runPosts(ctx);  // no thread to be had: this one posts
  }
}

void Worker::runPosts(const base::Context& ctx) {
  while (true) {
    postItem it;
    base::Context stopCtx = base::Context::Background();
    bool stopWindow = false;
    {
      std::lock_guard lk(postMu_);
      if (posts_.empty()) {
        --posters_;
        return;
      }
      it = std::move(posts_.front());
      posts_.pop_front();
      if (!stopPosts_ && ctx.Done()) {
        stopPosts_ = base::Context::WithTimeout(base::Context::Background(),
                                                kDrainBound + kDrainPostTimeout);
      }
      if (stopPosts_) {
        stopCtx = stopPosts_->first;
        stopWindow = true;
      }
    }
    // Once stopping, every such post shares one window, so a core that holds them cannot hold
    // the stop once per job.
    auto st = stopWindow ? core_->SubmitJobResult(stopCtx, cfg_.AgentID, it.jobID, it.result)
                         : postResult(ctx, it.jobID, it.result);
    if (!st) {
      if (it.stop) {
        std::lock_guard lk(postMu_);
        ++stopUnposted_;
      } else {
        log_.Error("submitting job result", {{"job_id", it.jobID}, {"err", st.error()}});
      }
    } else {
      log_.Info("job complete", {{"job_id", it.jobID}, {"status", it.result.Status}});
    }
    if (it.done) it.done(st);
  }
}

void Worker::answerUnreadable(const base::Context& ctx, const base::Error& pollErr) {
  const auto* unreadable = pollErr.payload<client::UnreadableJob>();
  if (unreadable == nullptr) return;
  const std::string& id = unreadable->JobID;
  if (!claimJobID(id)) {
    log_.Warn(fmt::format("job {} is already in progress; the repeat is ignored", id),
              {{"job_id", id}});
    return;
  }
  log_.Warn("job could not be read", {{"job_id", id}, {"err", pollErr}});
  JobResult r;
  r.Status = "failed";
  r.Error = "job could not be read: " + pollErr.message();
  truncateResult(r);
  if (auto st = core_->SubmitJobResult(ctx, cfg_.AgentID, id, r); !st) {
    log_.Error("submitting job result", {{"job_id", id}, {"err", st.error()}});
  }
  releaseJobID(id);
}

bool Worker::claimJobID(const std::string& id) {
  std::lock_guard<std::mutex> lk(jobIDsMu_);
  return jobIDs_.insert(id).second;
}

bool Worker::jobIDTaken(const std::string& id) {
  std::lock_guard<std::mutex> lk(jobIDsMu_);
  return jobIDs_.contains(id);
}

void Worker::releaseJobID(const std::string& id) {
  // A result still waiting for the core keeps the id until it is settled.
  std::lock_guard<std::mutex> pl(pendingMu_);
  if (pendingClaims_.contains(id)) return;
  std::lock_guard<std::mutex> lk(jobIDsMu_);
  jobIDs_.erase(id);
}

std::shared_ptr<routerGate> Worker::gateFor(const std::string& routerID) {
  std::lock_guard<std::mutex> lk(gatesMu_);
  auto& g = routerGates_[routerID];
  if (!g) g = std::make_shared<routerGate>();
  return g;
}

void Worker::runJob(const base::Context& ctx, const Job& job, routerGate::Place& place) {
  // The job's own context: the stop ends it only while it is not changing its router.
  auto life = enlist(job);
  JobResult res;
  // The tick's context ends only with the agent: a job still waiting for its turn then ends
  // at once, as the stop's own mark would end it.
  auto [waitCtx, endWait] = base::Context::WithCancel(life->ctx);
  auto tickEnded = ctx.AfterFunc([endWait = endWait] { endWait(); });
  const bool turn = place.Wait(waitCtx);
  tickEnded.Stop();
  endWait();
  if (!turn) {
    if (!ctx.Done() && !life->ctx.Done()) {  // never happens: only a stop ends the wait
      place.Leave();
      delist(job);
      return;
    }
    {
      std::lock_guard lk(drainMu_);
      if (!life->writing) life->stopped = true;
    }
    res = verdictAfterStop(job, *life, JobResult{.Status = "failed"});
  } else {
    // The time-out starts only now; a job held past it by earlier jobs says so, else its
    // result would not show why it came so late.
    const base::Duration waited = clock_->Monotonic() - place.Joined();
    std::optional<std::string> waitedLine;
    if (waited > jobTimeout(job.Operation)) {
      waitedLine =
          fmt::format("Waited {} for earlier jobs on router {}",
                      base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(waited)),
                      job.RouterID);
      log_.Info(*waitedLine, {{"job_id", job.JobID}});
    }
    // The collector's dials see this job's connection to the router while it runs.
    auto work = drivers::DefaultDialGate().Begin(job.RouterID);
    // The out-of-memory result, made while there is memory: the handler may find none.
    JobResult outOfMemory{.Status = "failed"};
    outOfMemory.Error = "the agent ran out of memory while running the job, on its own host";
    try {
      res = executeJob(life->ctx, job);
    } catch (const std::bad_alloc&) {
      // This job alone fails; the agent and the other jobs go on. When even the line cannot be
      // made, a fixed one says it.
      try {
        log_.Error("out of memory while running the job", {{"job_id", job.JobID}});
      } catch (...) {
        base::LogFixedLine("ERROR", "out of memory while running the job");
      }
      res = std::move(outOfMemory);
    }
    work.End();
    if (waitedLine) res.Logs.insert(res.Logs.begin(), std::move(*waitedLine));
    res = verdictAfterStop(job, *life, std::move(res));
  }
  truncateResult(res);
  recordResult(job, *life, res);
  auto st = postResult(ctx, job.JobID, res);
  if (!st) {
    log_.Error("submitting job result", {{"job_id", job.JobID}, {"err", st.error()}});
  } else {
    log_.Info("job complete", {{"job_id", job.JobID}, {"status", res.Status}});
  }
  settleRecord(job, *life, st);
  place.Leave();
  delist(job);
}

JobResult Worker::executeJob(const base::Context& ctx, const Job& job) {
  auto [jctx, cancel] = base::Context::WithTimeout(ctx, jobTimeout(job.Operation));
  JobResult res;
  const std::string& op = job.Operation;
  if (op == "health_check") {
    res = executeHealthCheck(jctx, job);
  } else if (op == "prefix_query") {
    res = executePrefixQuery(jctx, job);
  } else if (op == "advertised_prefix_query") {
    res = executeAdvertisedPrefixQuery(jctx, job);
  } else if (op == "neighbor_detail") {
    res = executeNeighborDetail(jctx, job);
  } else if (op == "reset_session") {
    res = executeResetSession(jctx, job);
  } else if (op == "pull_config") {
    res = executePullConfig(jctx, job);
  } else if (op == "pull_config_detail") {
    res = executePullConfigDetail(jctx, job);
  } else {
    res = executeDeploy(jctx, job, ctx);
  }
  cancel();
  return res;
}

base::Result<drivers::AuthProfile> Worker::credsForRouter(const std::string& routerID) {
  auto found = router::authProfileFor(cfg_, routerID);
  if (found.Err) {
    log_.Error("credential lookup failed", {{"router_id", routerID}, {"err", *found.Err}});
    return base::Fail(base::Error(router::credentialsUnreadable(*found.Err)));
  }
  return std::move(found.Profile);
}

std::expected<connectedRouter, JobResult> Worker::connectRouter(const base::Context& ctx,
                                                                const Job& job, jobRun& run,
                                                                const connectSteps& steps) {
  auto fail = [&](std::string error) {
    JobResult r = run.Finish();
    r.Status = "failed";
    r.Error = std::move(error);
    return std::unexpected(std::move(r));
  };
  auto entry = reg_.Find(job.RouterID);
  if (!entry) {
    if (steps.logNotFound) {
      run.Log(fmt::format("ERROR: no router entry found for router {}", job.RouterID));
    }
    return fail(steps.notFoundError);
  }
  auto drv = makeDriver(entry->Platform);
  if (!drv) {
    if (steps.logUnsupported)
      run.Log(fmt::format("ERROR: unsupported platform {}", entry->Platform));
    return fail(drv.error().message());
  }
  base::Result<drivers::AuthProfile> creds;
  if (steps.credsFirst) creds = credsForRouter(job.RouterID);
  run.Log(steps.connectLine(*entry));
  if (!steps.credsFirst) creds = credsForRouter(job.RouterID);
  // Nothing is dialled without the credentials the store holds.
  if (!creds) {
    run.Log("ERROR: " + creds.error().message());
    return fail(creds.error().message());
  }
  if (auto st = (*drv)->Connect(ctx, router::targetFor(*entry), *creds); !st) {
    if (steps.logConnectFailure) run.Log("ERROR: connect failed: " + st.error().message());
    return fail(st.error().message());
  }
  return connectedRouter(std::move(*drv), ctx);
}

}  // namespace nimbrook::jobworker
