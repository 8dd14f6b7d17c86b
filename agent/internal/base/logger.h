#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace nimbrook::base {

using Json = nlohmann::ordered_json;

// One key/value of a log record. Errors log as their text, durations as whole nanoseconds,
// wall times as RFC 3339 text.
struct Attr {
  template <class T>
  Attr(std::string k, T&& v) : key(std::move(k)), value(convert(std::forward<T>(v))) {}
  std::string key;
  Json value;

 private:
  static Json convert(const Error& e) { return e.message(); }
  static Json convert(const std::optional<Error>& e) { return e ? Json(e->message()) : Json(); }
  template <class Rep, class Period>
  static Json convert(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  static Json convert(WallTime t);
  static Json convert(const char* s) { return std::string(s == nullptr ? "" : s); }
  static Json convert(std::string_view s) { return std::string(s); }
  template <class T>
  requires std::constructible_from<Json, T>
  static Json convert(T&& v) { return Json(std::forward<T>(v)); }
};

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn" or "error" in any letter case; nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view name);

// A text attribute longer than this is cut in the middle and marked: a log line quotes peers
// (a router's output, a core's reply, a client's token) that can send megabytes, and the
// agent's own words stand first (an error's context) or last (what it did about it).
inline constexpr size_t kMaxAttrText = 512;

// Who can cause a paced line again and again, and so which budget it is paced by.
enum class LogSource {
  // A client of a listener or of the tunnel (a request's address; a listener that a flood of
  // connections reaches). Every client line shares one budget per window: see kClientLines.
  Client,
  // A router (its id). Paced per message and router, apart from every client budget.
  Router,
  // A condition of the agent's own host that repeats (a listener that cannot accept). Paced as
  // routers are.
  Agent,
};

// Per message and source, the first kLimitBurst lines of each kLimitWindow are written and the
// rest counted. Router and agent lines: the next one written says how many were dropped
// ("dropped"); at most kLimitSources message/source pairs are told apart, and past that new
// sources of a message share one count until old ones fall quiet.
inline constexpr int kLimitBurst = 5;
inline constexpr std::chrono::seconds kLimitWindow{60};
inline constexpr size_t kLimitSources = 4096;

// Client lines, whatever their sources: at most kClientLines lines and kClientBytes bytes a
// window in all (the journal drops a service's lines past 10,000 in 30 s, router failures
// included), and one message at most 1/kClientShares of each, so one refusal's flood leaves
// room for the others. Dropped lines are tallied per message (sources told apart: at most
// kClientSources message/source pairs a window; the sources dropping most: kTallySources a
// message, of at most kTallyMessages messages), and when the window ends one line per message
// ("log lines dropped") says how many, from how many sources, and the top kTopSources.
inline constexpr size_t kClientLines = 1000;
inline constexpr size_t kClientBytes = 256 * 1024;
inline constexpr size_t kClientShares = 4;
inline constexpr size_t kClientSources = 4096;
inline constexpr size_t kTallySources = 64;
inline constexpr size_t kTallyMessages = 64;
inline constexpr size_t kTopSources = 5;

namespace internal {
struct LoggerState;
}

// JSON-lines logger: "time", "level", "msg" first, then the attributes in call order; each
// record handed whole to the sink under a lock. The default sink is StdoutLog's bounded buffer,
// so a stalled reader of standard output drops lines instead of holding the caller. Starts at Info
// (Debug records are dropped) until SetLevel. Copies share the sink, the level and the rate limits;
// With() adds attributes carried by every record of the copy.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output, through StdoutLog (log_writer.h).
  Logger();
  explicit Logger(Sink sink, const Clock* clock = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }
  void LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  // An Info record written whatever the level: what the operator needs to reach the agent at
  // all (the bootstrap URL) is never filtered out.
  void InfoAlways(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  Logger With(std::initializer_list<Attr> attrs) const;
  // A copy for records that a peer can cause again and again (a client's request, a router's
  // failure): they are rate-limited per message and source (a client's address, a router's
  // id), so one noisy peer neither floods the log nor hides the others, and client lines
  // together stay within their budget, apart from routers' and the agent's own.
  Logger Limited(std::string source, LogSource kind) const;

  // Records below level are dropped, by this logger and every copy of it. Thread-safe.
  void SetLevel(Level level) const;
  bool Enabled(Level level) const;

 private:
  void write(Level level, std::string_view msg, const Attr* begin, const Attr* end,
             bool always = false) const;
  std::shared_ptr<internal::LoggerState> shared_;
  std::vector<Attr> with_;
  std::optional<std::string> limitSource_;
  LogSource limitKind_ = LogSource::Client;
};

// s, cut to at most about `max` bytes when longer: its start and its end, with the number of
// bytes left out between them marked; UTF-8 characters are never split.
std::string CutText(std::string_view s, size_t max = kMaxAttrText);

// Collects records in memory for tests; lines() returns them in order.
class CapturedLog {
 public:
  CapturedLog();
  Logger logger(const Clock* clock = nullptr);
  std::vector<std::string> lines() const;
  // The parsed records.
  std::vector<Json> records() const;
  // Records whose "msg" equals msg.
  std::vector<Json> find(std::string_view msg) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace nimbrook::base
