#include "internal/base/logger.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/text.h"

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

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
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

Json Attr::convert(WallTime t) { return FormatRFC3339Nano(t); }

Logger::Logger() : Logger([](std::string_view line) { writeAll(STDOUT_FILENO, line); }) {}

Logger::Logger(Sink sink, const Clock* clock) : shared_(std::make_shared<Shared>()) {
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

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= shared_->minLevel.load(std::memory_order_relaxed);
}

void Logger::InfoAlways(std::string_view msg, std::initializer_list<Attr> attrs) const {
  write(Level::Info, msg, attrs.begin(), attrs.end(), true);
}

namespace {

std::string overflowKey(std::string_view msg) { return fmt::format("{}\n\x01others", msg); }

}  // namespace

bool Logger::admit(std::string_view msg, uint64_t& dropped) const {
  Shared& sh = *shared_;
  const MonoTime now = sh.clock->Monotonic();
  std::string key = fmt::format("{}\n{}", msg, *limitSource_);
  std::lock_guard lk(sh.paceMu);
  auto it = sh.paces.find(key);
  if (it == sh.paces.end()) {
    if (sh.paces.size() >= kLimitSources && now - sh.lastSweep >= std::chrono::seconds(1)) {
      // Sources quiet for a window are forgotten. What one still had to report goes to its
      // message's overflow count, told with that count's next line: a source that dropped
      // lines and went quiet must not hold its place for good.
      sh.lastSweep = now;
      std::vector<std::pair<std::string, Pace>> carried;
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
            sh.paces.try_emplace(k, Pace{.windowStart = old.windowStart, .msgLen = old.msgLen})
                .first->second;
        o.dropped += old.dropped;
      }
    }
    // Still full: the new source shares its message's one overflow count.
    if (sh.paces.size() >= kLimitSources) key = overflowKey(msg);
    it = sh.paces.try_emplace(std::move(key), Pace{.windowStart = now, .msgLen = msg.size()}).first;
  }
  Pace& p = it->second;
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

void Logger::write(Level level, std::string_view msg, const Attr* begin, const Attr* end,
                   bool always) const {
  if (!always && !Enabled(level)) return;
  uint64_t dropped = 0;
  if (limitSource_ && !admit(msg, dropped)) return;
  Json rec = Json::object();
  rec["time"] = FormatRFC3339Nano(shared_->clock->Now());
  rec["level"] = levelName(level);
  // A message is the agent's own words, except where a job's log line, router text and all,
  // is copied into it (the job's result keeps it whole).
  rec["msg"] = msg.size() > kMaxAttrText ? CutText(msg) : std::string(msg);
  for (const auto& a : with_) rec[a.key] = capped(a.value);
  for (const Attr* a = begin; a != end; ++a) rec[a->key] = capped(a->value);
  if (dropped > 0) rec["dropped"] = dropped;
  std::string line = rec.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  std::lock_guard lk(shared_->mu);
  shared_->sink(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  for (const auto& a : attrs) l.with_.push_back(a);
  return l;
}

Logger Logger::Limited(std::string source) const {
  Logger l = *this;
  l.limitSource_ = std::move(source);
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
