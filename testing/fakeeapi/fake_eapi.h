#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "testing/httpsserver/https_server.h"

namespace nimbrook::fakeeapi {

using JSON = nlohmann::ordered_json;

// One runCmds call as the fake read it.
struct Call {
  std::string raw_body;
  std::string username, password;  // from the Basic authorization header
  bool authorized = false;
  JSON id;
  std::vector<std::string> cmds;
  std::string format;
  int status = 0;  // the HTTP status answered
};

// An Arista eAPI endpoint ("/command-api", JSON-RPC "runCmds") on the HTTPS test server.
// Each command is answered from a table: a JSON answer for format "json", a text for format
// "text" (sent as {"output": text}). A command without an answer fails the call as the switch
// does: code 1002, "CLI command k of n '<cmd>' failed: invalid command", data holding the
// answers before it and {"errors": ["Invalid input (at token 0: '<first word>')"]}. Inside a
// call that entered "configure session <name>", unknown commands are configuration lines and
// are accepted (answer {}), unless a rejection rule matches: then the call fails with the
// line echoed in its error text. Basic authentication is checked on every call (401 and
// "Unauthorized" otherwise). Every call is recorded. Thread-safe.
//
// The fake keeps the switch's configuration as lines: "configure session <name>" opens (or
// re-enters) a pending session, configuration lines entered in it are kept there, "commit"
// appends them to the running configuration and ends the session, "abort" and
// "no configure session <name>" drop it, "write memory" copies running to startup,
// "configure replace flash:startup-config" copies startup to running. A call runs
// its commands in order and stops at the first one that fails: nothing from it on takes effect.
class FakeEAPI {
 public:
  struct Options {
    std::string username;
    std::string password;
    httpsserver::Options server;  // certificate, bind address
    // Called with every call as it is answered (under the fake's lock: keep it short).
    std::function<void(const Call&)> on_call;
  };

  static base::Result<std::unique_ptr<FakeEAPI>> Start(Options opts);
  ~FakeEAPI();

  // "https://127.0.0.1:<port>" (or the host given).
  std::string URL(std::string_view host = "") const;
  uint16_t port() const;
  httpsserver::Server& server() { return *server_; }

  void SetAnswer(const std::string& cmd, JSON answer);
  void SetTextAnswer(const std::string& cmd, std::string output);
  // The call containing cmd fails: code, message and the data entries given (used as they
  // are, after the answers of the commands before it).
  void SetError(const std::string& cmd, int64_t code, std::string message, JSON data_tail);
  // A configuration line containing needle is refused with "% Invalid input: <line>".
  void RejectLinesContaining(std::string needle);
  // The next call holding the command cmd runs in full, but its answer is lost: the front end
  // answers 504 "Gateway Time-out", as when a command outlasts its wait (one call only).
  void LoseAnswerTo(std::string cmd);
  // The next calls answer this HTTP status and body instead (consumed one per call).
  void QueueHTTP(int status, std::string body);
  // The next call's reply body is cut after n bytes (the connection then closes).
  void CutNextBody(size_t n);

  // Sets both the running and the startup configuration.
  void SetConfig(std::vector<std::string> lines);
  std::vector<std::string> RunningConfig() const;
  std::vector<std::string> StartupConfig() const;
  // The lines of the pending session of that name; nullopt when none is pending.
  std::optional<std::vector<std::string>> PendingSession(const std::string& name) const;

  std::vector<Call> Calls() const;
  // Every command of every authorized call, in order ("enable" included).
  std::vector<std::string> Commands() const;
  void Clear();

  // Loads answers, errors and rejections from a JSON document:
  // {"json": {cmd: answer}, "text": {cmd: output}, "errors": {cmd: {"code", "message",
  //  "data"}}, "reject": [needle, ...]}.
  base::Status LoadTable(const JSON& table);

 private:
  FakeEAPI() = default;
  httpsserver::Response handle(const httpsserver::Request& r);

  struct ErrorRule {
    int64_t code;
    std::string message;
    JSON data_tail;
  };
  std::string username_, password_;
  std::function<void(const Call&)> on_call_;
  std::unique_ptr<httpsserver::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, JSON> json_;                          // guarded by mu_
  std::map<std::string, std::string> text_;                   // guarded by mu_
  std::map<std::string, ErrorRule> errors_;                   // guarded by mu_
  std::vector<std::string> reject_;                           // guarded by mu_
  std::vector<std::pair<int, std::string>> http_;             // guarded by mu_
  std::vector<Call> calls_;                                   // guarded by mu_
  std::vector<std::string> lose_;                             // guarded by mu_
  std::vector<std::string> running_, startup_;                // guarded by mu_
  std::map<std::string, std::vector<std::string>> sessions_;  // pending; guarded by mu_
};

}  // namespace nimbrook::fakeeapi
