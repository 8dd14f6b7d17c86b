#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace nimbrook::fakerouter {

// A RouterOS API peer for tests: its own word decoder, plain or TLS, both login schemes, a
// stateful menu model with ".id"s (print with query words, rows in menu order; add, with
// "place-before" putting the row in front of another; set, remove, enable, disable; a BGP
// session's refresh and resend, with the address-family argument the seeded /system/resource
// version names), RouterOS 7's /console/inspect of a menu's attributes,
// menus the router lacks, large tables generated as they are printed, scripted traps, "!fatal"
// (after the command ran, or instead of it) and silence, answers held back as a busy router's, a
// router that drops off the network, and a record of every sentence received.
class RosFake {
 public:
  // Silent: accepts the connection and never answers the login.
  enum class Login { Plain, Challenge, Trap, Fatal, Silent };
  using Row = std::map<std::string, std::string>;

  // One received sentence: the command word and the words after it (not the empty word).
  struct Command {
    std::string word;
    std::vector<std::string> args;
    // "=key=value" words as a map; "?key=value" words in order.
    std::map<std::string, std::string> attrs;
    std::vector<std::pair<std::string, std::string>> queries;
    int conn = 0;  // the connection it came on, counted from 1 in the order they were accepted
    std::string Attr(const std::string& k) const;
  };

  // What a hook answers instead of the model. sentences: each a list of words (tag first).
  struct Reply {
    std::vector<std::vector<std::string>> sentences;
    bool silence = false;  // send nothing and keep the connection open
    bool close = false;    // close the connection after sending the sentences
    // Reset the connection (a TCP reset, as from a router that drops the session) after
    // sending the sentences; other connections go on.
    bool reset = false;
    // Words sent as they are before the sentences (no empty word added between them).
    std::vector<std::string> words;
    // Words sent after the sentences again and again, without end, until the peer stops
    // reading (an endless reply: whole sentences when the list holds an empty word, else one
    // sentence that never ends).
    std::vector<std::string> endless;
  };
  using Hook = std::function<std::optional<Reply>(const Command&)>;

  struct Options {
    Login login = Login::Plain;
    std::string user = "admin";
    std::string password = "secret";
    std::string cert_file, key_file;  // both set: TLS
    int port = 0;                     // 0: any free port
    std::string host = "127.0.0.1";   // an IPv4 loopback address
    std::string challenge_hex = "0123456789abcdef0123456789abcdef";
  };

  static base::Result<std::unique_ptr<RosFake>> Start(Options opts);
  ~RosFake();

  int port() const { return port_; }
  // How later logins are answered (a router that starts refusing the agent, for instance).
  void SetLogin(Login l) { login_ = l; }

  // Menu model (thread-safe). Rows get ".id" "*<n>" when they have none.
  void Seed(const std::string& path, std::vector<Row> rows);
  std::vector<Row> Rows(const std::string& path) const;
  // Every menu with its rows (menus that never held a row are left out).
  std::map<std::string, std::vector<Row>> Menus() const;
  // Refusals of the model, as a router answers them: a remove of a row of path holding every
  // pair of match is answered "!trap" with message (e.g. "failure: template is in use") and
  // the row stays; an add on path whose words hold every pair of match is refused with
  // message. An empty match takes every row or add of the path.
  void RefuseRemove(const std::string& path, Row match, std::string message);
  void RefuseAdd(const std::string& path, Row match, std::string message);
  // Adds on path that equal a row already there in every one of keys are answered "failure:
  // already have such entry" (address lists are unique by list and address).
  void UniqueBy(const std::string& path, std::vector<std::string> keys);
  // RouterOS 7's /console/inspect for path: "=request=child" on the path's find node (menu
  // names joined by ",", then "find") answers the node itself and one argument per attribute
  // (and "where"). Any other inspect is refused as a menu without it would be.
  void Inspectable(const std::string& path, std::vector<std::string> attributes);
  // Rows the model added, in order, with their menu path and ".id".
  std::vector<std::pair<std::string, Row>> Added() const;
  // Menus this router lacks (an older version, a package turned off): every command in one of
  // them or in a menu below it is answered "no such command prefix", as RouterOS does. Replaces
  // the set given before; hooks still answer first.
  void SetMissingMenus(std::vector<std::string> menus);
  // A large read-only table: a print of path serves the seeded rows, then row(0) .. row(count-1),
  // each made just before it is written (a row without ".id" gets one), so the fake never holds
  // the table. Query words filter them; set, remove, Rows and Menus do not see them.
  struct Synthetic {
    size_t count = 0;
    std::function<Row(size_t)> row;
  };
  void Synthesize(const std::string& path, Synthetic table);
  // Hooks run in the order added before the model; the first answer wins.
  void AddHook(Hook h);
  // A busy router: commands with this word, after the first skip of them, are answered late,
  // count of them (0: every one). The answer (a hook's or the model's, made when the command
  // arrived) is held for delay and then written on its connection, so a client that gave up
  // meanwhile finds it at the head of whatever it reads next there. held, when given, runs on
  // the serving thread as the hold begins (a test moves its fake clock past the client's word
  // bound with it).
  struct Late {
    std::string word;
    int skip = 0;
    int count = 1;
    std::chrono::milliseconds delay{0};
    std::function<void()> held;
  };
  void AnswerLate(Late l);
  // A router that drops off the network at the command with this word after the first skip of
  // them: the model still takes that command (a change is made), but it is never answered; the
  // listener is closed, so every later dial is refused, and every open connection is cut (or,
  // when silent, left open and never answered again).
  struct DropOff {
    std::string word;
    int skip = 0;
    bool silent = false;
  };
  void DropOffAt(DropOff d);
  bool droppedOff() const { return dropped_.load(); }
  // A router that ends the session at the command with this word after the first skip of them:
  // it answers "!fatal" with message (a bare word, as RouterOS gives its reason) and closes that
  // connection (later dials are served). When
  // taken, the command is carried out first (hook or model), as when a session is ended under
  // a command that already ran; otherwise nothing of it is done.
  struct Fatal {
    std::string word;
    int skip = 0;
    std::string message = "session terminated on request";
    bool taken = false;
  };
  void FatalAt(Fatal f);
  void ClearHooks();
  // Every sentence received after login, in order (login commands included).
  std::vector<Command> Received() const;
  std::vector<std::string> ReceivedWords() const;  // command words only
  void ClearReceived();
  int connections() const { return connections_.load(); }
  // Connections whose serving ended (the peer closed, or the fake did).
  int closedConnections() const { return closed_.load(); }

  // Word framing of the fake's own (kept apart from the client's on purpose).
  static std::string EncodeWord(const std::string& w);
  static std::string EncodeSentence(const std::vector<std::string>& words);

 private:
  RosFake() = default;
  void acceptLoop();
  void serve(int fd, int conn);
  // What happens to the answer of c: held for a while (returned), or never written (*drop).
  std::optional<std::chrono::milliseconds> lateness(const Command& c, std::function<void()>* held);
  bool dropsOff(const Command& c, bool* silent);
  std::optional<Fatal> fatal(const Command& c);
  void dropOff(int fd, bool silent);
  // A print's generated rows, written after the answer's sentences and before its "!done".
  struct Generated {
    std::shared_ptr<const Synthetic> table;
    std::vector<std::pair<std::string, std::string>> queries;
  };
  std::vector<std::vector<std::string>> answer(const Command& c, bool* closeConn, bool* silence,
                                               std::vector<std::string>* endless,
                                               std::vector<std::string>* raw,
                                               std::optional<Generated>* gen, bool* reset);
  std::vector<std::vector<std::string>> model(const Command& c, std::optional<Generated>* gen);

  Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<Login> login_{Login::Plain};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<int> fds_;            // guarded by mu_
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Row>> menus_;                      // guarded by mu_
  int next_id_ = 1;                                                    // guarded by mu_
  std::vector<Hook> hooks_;                                            // guarded by mu_
  std::vector<std::string> missing_;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<const Synthetic>> synthetic_;  // guarded by mu_
  std::vector<Command> received_;                                      // guarded by mu_
  struct Refusal {
    std::string path;
    Row match;
    std::string message;
  };
  std::vector<Refusal> refuseRemove_;                        // guarded by mu_
  std::vector<Refusal> refuseAdd_;                           // guarded by mu_
  std::map<std::string, std::vector<std::string>> unique_;   // guarded by mu_
  std::map<std::string, std::vector<std::string>> inspect_;  // find node -> attributes; by mu_
  std::vector<std::pair<std::string, Row>> added_;           // guarded by mu_
  struct LateRule {
    Late late;
    int seen = 0;
  };
  std::vector<LateRule> late_;  // guarded by mu_
  struct DropRule {
    DropOff drop;
    int seen = 0;
  };
  std::vector<DropRule> drop_;  // guarded by mu_
  struct FatalRule {
    Fatal fatal;
    int seen = 0;
  };
  std::vector<FatalRule> fatal_;  // guarded by mu_
  bool silentDrop_ = false;       // guarded by mu_
  std::atomic<bool> dropped_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
};

}  // namespace nimbrook::fakerouter
