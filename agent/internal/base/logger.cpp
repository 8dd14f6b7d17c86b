#include "internal/base/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>

#include "internal/base/context.h"
#include "internal/base/log_writer.h"
#include "internal/base/text.h"
#include "internal/base/thread_pool.h"

namespace nimbrook::base {

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// The value as it goes into a record: every text in it cut to the attribute bound.
Json capped(const Json& v) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    return text.size() > kMaxAttrText ? Json(CutText(text)) : v;
  }
  if (v.is_array() || v.is_object()) {
    Json out = v;
    for (auto& item : out) item = capped(item);
    return out;
  }
  return v;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Room for the mark; three quarters of the rest for the start.
  const size_t keep = max > 64 ? max - 32 : max / 2;
  size_t head = keep * 3 / 4;
  size_t tail = s.size() - (keep - keep * 3 / 4);
  for (int i = 0; i < 3 && head > 0 && continuation(s[head]); ++i) --head;
  for (int i = 0; i < 3 && tail < s.size() && continuation(s[tail]); ++i) ++tail;
  return fmt::format("{} ... [cut {} bytes] ... {}", s.substr(0, head), tail - head,
                     s.substr(tail));
}

namespace internal {

// Pacing of router and agent lines, per message and source.
struct SourcePace {
  MonoTime windowStart;
  int written = 0;
  uint64_t dropped = 0;
  size_t msgLen = 0;  // the key's message part
};

// What client lines cost in the current window, and what was left out of it.
struct ClientWindow {
  struct Tallied {
    std::string source;
    uint64_t count = 0;
    uint64_t over = 0;  // what count may hold of the sources whose place it took
  };
  struct Kind {
    std::string msg;
    std::vector<Attr> with;  // of its first dropped line
    size_t lines = 0, bytes = 0;
    uint64_t dropped = 0;
    size_t droppedSources = 0;
    bool untold = false;  // sources past the table dropped lines too
    // The sources dropping most, a space-saving tally: a new source takes the place of the
    // least one and carries its count as `over`.
    std::vector<Tallied> top;
  };
  struct Source {
    int written = 0;
    bool dropped = false;
  };
  bool open = false;
  uint64_t generation = 0;
  MonoTime start;
  size_t lines = 0, bytes = 0;
  bool anyDropped = false;
  std::unordered_map<std::string, Source> sources;  // message "\n" source
  std::vector<Kind> kinds;
  uint64_t otherDropped = 0;  // lines of messages past kTallyMessages
};

struct LoggerState {
  std::mutex mu;
  Logger::Sink sink;  // guarded by mu
  const Clock* clock = nullptr;
  std::atomic<int> minLevel{static_cast<int>(Level::Info)};
  std::mutex paceMu;
  std::unordered_map<std::string, SourcePace> paces;  // guarded by paceMu
  MonoTime lastSweep;                                 // guarded by paceMu
  ClientWindow client;                                // guarded by paceMu
  // When the client window with dropped lines ends (steady ticks); the maximum when none does.
  std::atomic<MonoTime::rep> summaryDue{std::numeric_limits<MonoTime::rep>::max()};
  // The thread that writes a window's summary when no line comes after it. It holds a plain
  // pointer: the state's end stops it and waits for it.
  bool flusher = false;  // guarded by paceMu
  bool closing = false;  // guarded by paceMu
  std::condition_variable flusherGone;
  std::optional<Context> flushCtx;  // guarded by paceMu
  Context::CancelFunc stopFlush;    // guarded by paceMu

  bool enabled(Level level) const {
    return static_cast<int>(level) >= minLevel.load(std::memory_order_relaxed);
  }

  ~LoggerState() {
    std::unique_lock l(paceMu);
    closing = true;
    if (stopFlush) stopFlush();
    flusherGone.wait(l, [&] { return !flusher; });
  }
};

}  // namespace internal

Json Attr::convert(WallTime t) { return FormatRFC3339Nano(t); }

// Through the bounded buffer: a reader of standard output that stalls must never hold a thread
// that logs.
Logger::Logger() : Logger([w = &StdoutLog()](std::string_view line) { w->Put(line); }) {}

Logger::Logger(Sink sink, const Clock* clock) : shared_(std::make_shared<internal::LoggerState>()) {
  shared_->sink = std::move(sink);
  shared_->clock = clock != nullptr ? clock : &SystemClock();
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  write(level, msg, attrs.begin(), attrs.end());
}

void Logger::LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  write(level, msg, attrs.data(), attrs.data() + attrs.size());
}

std::optional<Level> ParseLevel(std::string_view name) {
  const std::string n = ToLowerASCII(name);
  if (n == "debug") return Level::Debug;
  if (n == "info") return Level::Info;
  if (n == "warn") return Level::Warn;
  if (n == "error") return Level::Error;
  return std::nullopt;
}

void Logger::SetLevel(Level level) const {
  shared_->minLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool Logger::Enabled(Level level) const { return shared_->enabled(level); }

void Logger::InfoAlways(std::string_view msg, std::initializer_list<Attr> attrs) const {
  write(Level::Info, msg, attrs.begin(), attrs.end(), true);
}

namespace {

using internal::ClientWindow;
using internal::LoggerState;
using internal::SourcePace;

std::string overflowKey(std::string_view msg) { return fmt::format("{}\n\x01others", msg); }

std::string formatRecord(const Clock& clock, Level level, std::string_view msg,
                         const std::vector<Attr>& with, const Attr* begin, const Attr* end,
                         uint64_t dropped) {
  Json rec = Json::object();
  rec["time"] = FormatRFC3339Nano(clock.Now());
  rec["level"] = levelName(level);
  // A message is the agent's own words, except where a job's log line, router text and all,
  // is copied into it (the job's result keeps it whole).
  rec["msg"] = msg.size() > kMaxAttrText ? CutText(msg) : std::string(msg);
  for (const auto& a : with) rec[a.key] = capped(a.value);
  for (const Attr* a = begin; a != end; ++a) rec[a->key] = capped(a->value);
  if (dropped > 0) rec["dropped"] = dropped;
  std::string line = rec.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

void writeLines(LoggerState& sh, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lk(sh.mu);
  for (const auto& line : lines) sh.sink(line);
}

// Whether a router's or the agent's paced record may be written now; dropped = how many of its
// kind were not.
bool admitPaced(LoggerState& sh, std::string_view msg, const std::string& source,
                uint64_t& dropped) {
  const MonoTime now = sh.clock->Monotonic();
  std::string key = fmt::format("{}\n{}", msg, source);
  std::lock_guard lk(sh.paceMu);
  auto it = sh.paces.find(key);
  if (it == sh.paces.end()) {
    if (sh.paces.size() >= kLimitSources && now - sh.lastSweep >= std::chrono::seconds(1)) {
      // Sources quiet for a window are forgotten. What one still had to report goes to its
      // message's overflow count, told with that count's next line: a source that dropped
      // lines and went quiet must not hold its place for good.
      sh.lastSweep = now;
      std::vector<std::pair<std::string, SourcePace>> carried;
      std::erase_if(sh.paces, [&](const auto& p) {
        if (now - p.second.windowStart < kLimitWindow) return false;
        if (p.second.dropped == 0) return true;
        std::string over = overflowKey(std::string_view(p.first).substr(0, p.second.msgLen));
        if (over == p.first) return false;
        carried.emplace_back(std::move(over), p.second);
        return true;
      });
      for (auto& [k, old] : carried) {
        auto& o =
            sh.paces
                .try_emplace(k, SourcePace{.windowStart = old.windowStart, .msgLen = old.msgLen})
                .first->second;
        o.dropped += old.dropped;
      }
    }
    // Still full: the new source shares its message's one overflow count.
    if (sh.paces.size() >= kLimitSources) key = overflowKey(msg);
    it = sh.paces.try_emplace(std::move(key), SourcePace{.windowStart = now, .msgLen = msg.size()})
             .first;
  }
  SourcePace& p = it->second;
  if (now - p.windowStart >= kLimitWindow) {
    p.windowStart = now;
    p.written = 0;
  }
  if (p.written >= kLimitBurst) {
    ++p.dropped;
    return false;
  }
  ++p.written;
  dropped = std::exchange(p.dropped, 0);
  return true;
}

void tally(std::vector<ClientWindow::Tallied>& top, std::string_view source) {
  for (auto& t : top) {
    if (t.source == source) {
      ++t.count;
      return;
    }
  }
  if (top.size() < kTallySources) {
    top.push_back({std::string(source), 1, 0});
    return;
  }
  auto least = std::min_element(top.begin(), top.end(),
                                [](const auto& a, const auto& b) { return a.count < b.count; });
  *least = {std::string(source), least->count + 1, least->count};
}

// The summary of one message's dropped lines. A tallied source surely dropped its count less
// what it may have carried over; the list names those that surely dropped most.
std::vector<Attr> summaryOf(const ClientWindow::Kind& k) {
  std::vector<const ClientWindow::Tallied*> top;
  for (const auto& t : k.top) top.push_back(&t);
  auto rank = [](const ClientWindow::Tallied* t) {
    return std::tuple(t->count - t->over, t->count, std::string_view(t->source));
  };
  std::sort(top.begin(), top.end(), [&](const auto* a, const auto* b) {
    auto ra = rank(a), rb = rank(b);
    if (std::get<0>(ra) != std::get<0>(rb)) return std::get<0>(ra) > std::get<0>(rb);
    if (std::get<1>(ra) != std::get<1>(rb)) return std::get<1>(ra) > std::get<1>(rb);
    return std::get<2>(ra) < std::get<2>(rb);
  });
  Json list = Json::array();
  for (size_t i = 0; i < top.size() && i < kTopSources; ++i) {
    list.push_back({{"source", top[i]->source}, {"dropped", top[i]->count - top[i]->over}});
  }
  std::vector<Attr> out;
  out.emplace_back("message", k.msg);
  out.emplace_back("dropped", k.dropped);
  if (k.untold) {
    out.emplace_back("sources", fmt::format("at least {}", k.droppedSources + 1));
  } else {
    out.emplace_back("sources", k.droppedSources);
  }
  out.emplace_back("top_sources", std::move(list));
  out.emplace_back("window", kLimitWindow);
  return out;
}

constexpr const char* kDroppedMsg = "log lines dropped";

// Ends the client window once its time is up, with a summary line per message that dropped
// lines in it. Caller holds paceMu.
void rollClient(LoggerState& sh, MonoTime now, std::vector<std::string>& summaries) {
  ClientWindow& w = sh.client;
  if (!w.open || now - w.start < kLimitWindow) return;
  if (w.anyDropped && sh.enabled(Level::Warn)) {
    for (const auto& k : w.kinds) {
      if (k.dropped == 0) continue;
      const auto attrs = summaryOf(k);
      summaries.push_back(formatRecord(*sh.clock, Level::Warn, kDroppedMsg, k.with, attrs.data(),
                                       attrs.data() + attrs.size(), 0));
    }
    if (w.otherDropped > 0) {
      const std::vector<Attr> attrs{
          {"message", "(more messages)"}, {"dropped", w.otherDropped}, {"window", kLimitWindow}};
      summaries.push_back(formatRecord(*sh.clock, Level::Warn, kDroppedMsg, {}, attrs.data(),
                                       attrs.data() + attrs.size(), 0));
    }
  }
  const uint64_t generation = w.generation + 1;
  w = ClientWindow{};
  w.generation = generation;
  sh.summaryDue.store(std::numeric_limits<MonoTime::rep>::max(), std::memory_order_relaxed);
}

void flushSummaries(LoggerState& sh, MonoTime now) {
  std::vector<std::string> summaries;
  {
    std::lock_guard lk(sh.paceMu);
    if (sh.closing) return;
    rollClient(sh, now, summaries);
  }
  writeLines(sh, summaries);
}

// Starts the thread that writes the window's summaries at its end. Caller holds paceMu.
void startFlusher(LoggerState& sh) {
  if (sh.flusher || sh.closing) return;
  if (!sh.flushCtx) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    sh.flushCtx = std::move(ctx);
    sh.stopFlush = std::move(cancel);
  }
  sh.flusher = true;
  LoggerState* p = &sh;
  auto run = [p] {
    for (;;) {
      MonoTime due;
      {
        std::lock_guard lk(p->paceMu);
        if (p->closing || !p->client.anyDropped) {
          p->flusher = false;
          p->flusherGone.notify_all();
          return;
        }
        due = p->client.start + kLimitWindow;
      }
      const MonoTime now = p->clock->Monotonic();
      // Sleeping changes nothing of the clock; its interface only reads as though it did.
      if (now < due) (void)const_cast<Clock*>(p->clock)->Sleep(*p->flushCtx, due - now);
      flushSummaries(*p, p->clock->Monotonic());
    }
  };
  // Without the thread a window's summaries still come with the next line.
  if (!StartThread(std::move(run))) sh.flusher = false;
}

// Whether a client's record may be written now, within its source's pace, its message's share
// and the budget of every client; generation = the window it is charged to. A window that
// ended leaves its summaries.
bool admitClient(LoggerState& sh, std::string_view msg, const std::string& source,
                 const std::vector<Attr>& with, MonoTime now, uint64_t& generation,
                 std::vector<std::string>& summaries) {
  std::lock_guard lk(sh.paceMu);
  rollClient(sh, now, summaries);
  ClientWindow& w = sh.client;
  if (!w.open) {
    w.open = true;
    w.start = now;
  }
  auto markDropped = [&] {
    if (w.anyDropped) return;
    w.anyDropped = true;
    sh.summaryDue.store((w.start + kLimitWindow).time_since_epoch().count(),
                        std::memory_order_relaxed);
    startFlusher(sh);
  };
  auto kind = std::find_if(w.kinds.begin(), w.kinds.end(),
                           [&](const ClientWindow::Kind& k) { return k.msg == msg; });
  if (kind == w.kinds.end()) {
    if (w.kinds.size() >= kTallyMessages) {
      ++w.otherDropped;
      markDropped();
      return false;
    }
    w.kinds.push_back({.msg = std::string(msg)});
    kind = w.kinds.end() - 1;
  }
  std::string key = fmt::format("{}\n{}", msg, source);
  ClientWindow::Source* src = nullptr;
  if (auto it = w.sources.find(key); it != w.sources.end()) {
    src = &it->second;
  } else if (w.sources.size() < kClientSources) {
    src = &w.sources[std::move(key)];
  }
  const bool over = src == nullptr || src->written >= kLimitBurst ||
                    kind->lines >= kClientLines / kClientShares || w.lines >= kClientLines ||
                    kind->bytes >= kClientBytes / kClientShares || w.bytes >= kClientBytes;
  if (over) {
    if (kind->dropped++ == 0) kind->with = with;
    if (src == nullptr) {
      kind->untold = true;
    } else if (!src->dropped) {
      src->dropped = true;
      ++kind->droppedSources;
    }
    tally(kind->top, source);
    markDropped();
    return false;
  }
  ++src->written;
  ++kind->lines;
  ++w.lines;
  generation = w.generation;
  return true;
}

// A written client record's bytes, charged to its window unless that has ended meanwhile.
void chargeClient(LoggerState& sh, std::string_view msg, uint64_t generation, size_t bytes) {
  std::lock_guard lk(sh.paceMu);
  ClientWindow& w = sh.client;
  if (!w.open || w.generation != generation) return;
  w.bytes += bytes;
  for (auto& k : w.kinds) {
    if (k.msg == msg) k.bytes += bytes;
  }
}

}  // namespace

void Logger::write(Level level, std::string_view msg, const Attr* begin, const Attr* end,
                   bool always) const {
  LoggerState& sh = *shared_;
  const MonoTime now = sh.clock->Monotonic();
  if (now.time_since_epoch().count() >= sh.summaryDue.load(std::memory_order_relaxed)) {
    flushSummaries(sh, now);
  }
  if (!always && !Enabled(level)) return;
  uint64_t dropped = 0;
  uint64_t generation = 0;
  const bool client = limitSource_ && limitKind_ == LogSource::Client;
  if (client) {
    std::vector<std::string> summaries;
    const bool admitted = admitClient(sh, msg, *limitSource_, with_, now, generation, summaries);
    writeLines(sh, summaries);
    if (!admitted) return;
  } else if (limitSource_ && !admitPaced(sh, msg, *limitSource_, dropped)) {
    return;
  }
  std::string line = formatRecord(*sh.clock, level, msg, with_, begin, end, dropped);
  if (client) chargeClient(sh, msg, generation, line.size());
  std::lock_guard lk(sh.mu);
  sh.sink(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const auto& a : attrs) l.with_.push_back(a);
  return l;
}

Logger Logger::Limited(std::string source, LogSource kind) const {
  Logger l = *this;
  l.limitSource_ = std::move(source);
  l.limitKind_ = kind;
  return l;
}

CapturedLog::CapturedLog() : state_(std::make_shared<State>()) {}

Logger CapturedLog::logger(const Clock* clock) {
  auto st = state_;
  return Logger(
      [st](std::string_view line) {
        std::lock_guard lk(st->mu);
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        st->lines.push_back(std::move(l));
      },
      clock);
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

std::vector<Json> CapturedLog::records() const {
  std::vector<Json> out;
  for (const auto& l : lines()) out.push_back(Json::parse(l, nullptr, false));
  return out;
}

std::vector<Json> CapturedLog::find(std::string_view msg) const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r.is_object() && r.value("msg", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace nimbrook::base
