#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpc/httpc.h"
#include "internal/httpc/router_trust.h"

// The client of the VyOS HTTP API: every request is a form POST whose body carries the JSON
// "data" and the API key; replies are one JSON envelope. No login state.
namespace nimbrook::vyos {

using namespace std::chrono_literals;

inline constexpr auto kAPITimeout = 300s;
// The connection phase of every request (TCP and TLS handshakes), and the wait for the first
// byte of the probe's answer: a router that stalls is given up as an SSH dial is.
inline constexpr auto kAPIDialTimeout = 30s;
inline constexpr size_t kMaxAPIBody = size_t{1} << 30;

// One configuration operation: "op" then "path" (left out when empty).
struct apiRequest {
  std::string Op;
  std::vector<std::string> Path;
  bool operator==(const apiRequest&) const = default;
};

// The reply envelope of every endpoint; other keys are ignored.
struct apiResponse {
  bool Success = false;
  std::optional<nlohmann::json> Data;  // absent: no "data" or null
  std::string Error;
};

// Carried by a configure error when the router refused the request before any commit (the
// key refused, or a path the router does not know), or the request never reached it (see
// httpc::IsNotSent): its running configuration is unchanged.
struct nothingCommitted {};
// Carried by any other configure error whose answer came from the router's API itself (its
// JSON envelope): the API answers once the request's commit, or its discard, is over. Without
// either payload the answer was lost (a time-out, a cancel, a cut connection, a proxy's own
// error page) and the router may still be applying the request.
struct requestEnded {};

// Whether a failed request's error is an answer of the router: a reply came (a refusal, an
// error envelope, a page that is no envelope, a body cut short after its status line). False
// when none came at all (no connection, one cut before the status line, a time-out, a cancel).
bool answered(const base::Error& e);

// Carried by an operational command's error when the router's API itself answered (its
// envelope, a refused key): the command ran to its end there, or never ran.
struct apiAnswered {};
// Whether an operational command (show, reset) that failed may have run on the router unseen:
// its request went out (httpc::IsNotSent says so) and no answer of the API itself came back (a
// time-out, a cut connection or body, a front end's own error page).
bool mayHaveRun(const base::Error& e);

class httpClient {
 public:
  // baseURL is "https://host:port" (an IPv6 literal in brackets). The router's certificate is
  // decided by trust; redirects and proxies are never used (the key travels in the body).
  static base::Result<std::unique_ptr<httpClient>> newHTTPClient(
      const std::string& host, int port, std::string apiKey,
      std::shared_ptr<const httpc::RouterTrust> trust, base::Duration dial = kAPIDialTimeout);

  // A failure known to have committed nothing carries nothingCommitted; one the router's API
  // answered otherwise, requestEnded.
  base::Status configure(const base::Context& ctx, const std::vector<apiRequest>& ops);
  // An empty "/configure" request. The router serves configure requests one at a time under
  // one lock, so its API answers this one only once every configure request before it, one
  // whose client gave up included, has ended. Fails when no answer of the API came back.
  base::Status awaitConfigureIdle(const base::Context& ctx);
  base::Result<std::string> retrieve(const base::Context& ctx, std::string_view op,
                                     const std::vector<std::string>& path);
  // op "save" or "load"; file names the router's file ("" leaves "file" out). A failure the
  // router's API answered carries requestEnded; without it the request may still run there.
  base::Status configFile(const base::Context& ctx, std::string_view op,
                          std::string_view file = "");
  // An operational show command: op "show", the command's words (without "show") as the path.
  base::Result<std::string> showCommand(const base::Context& ctx, std::string_view command);
  // An operational reset command: op "reset", the words after "reset" as the path.
  base::Result<std::string> reset(const base::Context& ctx, const std::vector<std::string>& path);
  // retrieve "showConfig" of system host-name, whose whole answer must come within the dial
  // time-out; the text is dropped.
  base::Status ping(const base::Context& ctx);

  const std::string& baseURL() const { return baseURL_; }

 private:
  httpClient() = default;
  // firstByte bounds the wait for the answer's first byte, whole the whole request (none: the
  // client's own bounds).
  base::Result<httpc::Response> post(const base::Context& ctx, std::string_view endpoint,
                                     std::string_view data,
                                     std::optional<base::Duration> firstByte = std::nullopt,
                                     std::optional<base::Duration> whole = std::nullopt);
  // The output of an operational command at endpoint: a 200 reply whose envelope says success,
  // else an error ("HTTP %d from %s: %s", "parse response: ...", "%s command failed: %s"),
  // carrying apiAnswered when the API's own envelope or key refusal came back.
  base::Result<std::string> opCommand(const base::Context& ctx, std::string_view endpoint,
                                      std::string_view op, const std::vector<std::string>& path);
  base::Result<std::string> retrieveFor(const base::Context& ctx, std::string_view op,
                                        const std::vector<std::string>& path,
                                        std::optional<base::Duration> firstByte,
                                        std::optional<base::Duration> whole);

  std::string baseURL_;
  base::Duration dial_ = kAPIDialTimeout;
  std::string apiKey_;
  std::unique_ptr<httpc::Client> http_;
};

// "https://" host ":" port, brackets around an IPv6 literal.
std::string apiBaseURL(std::string_view host, int port);
// application/x-www-form-urlencoded: "data=" ... "&key=" ...; A-Z a-z 0-9 - _ . ~ stay, a
// space is "+", every other byte %XX.
std::string formEscape(std::string_view s);
std::string formBody(std::string_view data, std::string_view key);
// The envelope of a reply body; nullopt when the body is not one (not JSON, wrong types,
// nested deeper than we read).
std::optional<apiResponse> parseEnvelope(std::string_view body);
// A string's own text; anything else as 2-space indented JSON with sorted keys, <, >, &,
// U+2028 and U+2029 escaped; nothing gives "null".
std::string dataAsText(const std::optional<nlohmann::json>& data);
// Whether a configure reply (HTTP status and body) says the router refused the request before
// any commit. Only what is certain counts: a refused key, or a set or delete the router
// rejected with no word of a commit; anything else may follow a commit.
bool refusedBeforeCommit(int status, std::string_view body);
// The JSON array of the operations, in order.
std::string encodeOps(const std::vector<apiRequest>& ops);

// Set lines as the router prints them ("show configuration commands"): "set " / "delete "
// lines as operations, in order; other lines skipped.
std::vector<apiRequest> parseSetCommands(std::string_view text);
// The words of the rest of one printed line: ' toggles quoting and is dropped, a space outside
// quotes separates, empty words are dropped.
std::vector<std::string> parsePathFromSetCommand(std::string_view rest);

// The words of one line as VyOS's configuration mode (a shell) reads them: blanks and tabs
// separate; single quotes are literal; inside double quotes a backslash escapes only " \ $ and
// a backtick and otherwise stays; a bare backslash escapes the next byte; '' and "" are an empty
// word; a word that starts with an unquoted # begins a comment; every other byte is literal.
// What the shell would expand or could not close is refused: an unclosed quote, a trailing
// backslash, a $ or a backtick outside single quotes. The error says why.
base::Result<std::vector<std::string>> shellWords(std::string_view line);

// The artifact's lines read with shellWords: each "set" or "delete" command with a path is an
// operation, in order; other commands count as dropped. The first line that cannot be read
// refuses the whole text, its error naming the line's number and text.
struct setLines {
  std::vector<apiRequest> ops;
  int dropped = 0;
};
base::Result<setLines> readSetLines(std::string_view text);

}  // namespace nimbrook::vyos
