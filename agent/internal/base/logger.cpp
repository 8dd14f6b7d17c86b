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

}  // namespace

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

void Logger::write(Level level, std::string_view msg, const Attr* begin, const Attr* end) const {
  if (!Enabled(level)) return;
  Json rec = Json::object();
  rec["time"] = FormatRFC3339Nano(shared_->clock->Now());
  rec["level"] = levelName(level);
  rec["msg"] = std::string(msg);
  for (const auto& a : with_) rec[a.key] = a.value;
  for (const Attr* a = begin; a != end; ++a) rec[a->key] = a->value;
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
