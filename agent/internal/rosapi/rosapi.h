#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace nimbrook::httpc {
class RouterTrust;
}

namespace nimbrook::rosapi {

// One sentence of a reply: the "!" word that opened it (empty when it began with an attribute
// word) and its attribute words, key to value.
struct Sentence {
  std::string Tag;
  std::map<std::string, std::string> Attrs;
  bool operator==(const Sentence&) const = default;
};

// The attributes of one "!re" sentence. Read through Get: a missing attribute is empty text.
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;
const std::string& Get(const Row& row, const std::string& key);
bool Has(const Row& row, const std::string& key);

// Limits on what a peer may make the client hold. A word above kMaxWord fails before it is
// read; memory grows only as bytes arrive, never by the announced length. A sentence costs its
// words' bytes plus kWordCost per word (what a word costs once it is an entry of a row), so the
// sentence bound holds memory, not only wire bytes. What one read keeps (a kept reply, or what
// a row-by-row reader keeps, measured by KeptBytes) is bounded by kMaxKept; past it the rest of
// the reply is read and dropped, up to kMaxDrain wire bytes, so a real router's oversized table
// fails that read alone and the connection serves the next command, while an endless reply of
// kept rows still ends. Rows a reader drops cost nothing once read, so a route table of any size
// can stream; such a reply ends with the operation's context (every collection and job has a
// deadline). Operator tables (address lists, interfaces, addresses, routes) are read row by row
// and keep only parsed fields, so their size on the router does not count; the figures and their
// reasons are in the README.
inline constexpr size_t kMaxWord = size_t(4) << 20;
inline constexpr size_t kWordCost = 96;
inline constexpr size_t kMaxSentence = size_t(8) << 20;
inline constexpr size_t kMaxKept = size_t(64) << 20;
inline constexpr size_t kMaxDrain = size_t(64) << 20;
inline constexpr auto kWordTimeout = std::chrono::seconds(30);
inline constexpr auto kDialTimeout = std::chrono::seconds(15);

// A byte stream under the client (plain socket, TLS, or memory in tests). Read waits at most
// until deadline on the clock the client was given and returns 0 bytes only at end of stream.
// Shutdown may run on another thread at any time and makes pending and later calls fail; the
// owner releases the stream by destroying it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n, base::MonoTime deadline) = 0;
  virtual base::Status WriteAll(std::string_view data) = 0;
  virtual void Shutdown() = 0;
};

// A stream over fixed bytes; writes are kept in *written when given (tests, fuzzing, benches).
std::unique_ptr<Conn> NewMemoryConn(std::string input, std::string* written = nullptr);

struct DialOptions {
  base::Clock* clock = nullptr;  // nullptr: the system clock
  // Router TLS trust (DialTLS); nullptr loads the host's roots alone.
  std::shared_ptr<const httpc::RouterTrust> trust;
  base::Duration word_timeout = kWordTimeout;
  base::Duration dial_timeout = kDialTimeout;
  size_t max_kept = kMaxKept;          // what one read (or one KeptBudget) may keep
  size_t max_sentence = kMaxSentence;  // what one sentence may cost, kept or streamed
  size_t max_drain = kMaxDrain;        // wire bytes dropped after max_kept before closing
};

// "host:port", brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, int port);

// Appends the shortest length prefix of n (n below 2^28) to out.
void encodeLength(std::string& out, size_t n);
// Encodes a whole sentence: each word with its prefix, then the empty word.
std::string encodeSentence(std::string_view command, const std::vector<std::string>& args);
// Reads a challenge's hexadecimal text; never fails.
std::string decodeHex(std::string_view text);
// The "=response=00..." digest of the challenge login (32 lower-case hex digits, without "00").
std::string challengeResponse(std::string_view password, std::string_view challenge);
Rows sentencesToMaps(std::vector<Sentence>&& sentences);

// What a reader keeps, in the one measure every bound counts: an object's own size plus the
// heap its strings and containers own (a string held inline owns none). Readers return it for
// each row they keep, so a value that grows on the way (an escaped export line) counts as held.
inline constexpr size_t kTreeNodeBytes = 4 * sizeof(void*);  // a map or set node beside its value
size_t HeapBytes(const std::string& s);
template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> size_t HeapBytes(const T&) { return 0; }
template <class A, class B>
size_t HeapBytes(const std::pair<A, B>& p);
template <class T>
size_t HeapBytes(const std::optional<T>& o);
template <class T>
size_t HeapBytes(const std::vector<T>& v);
template <class K, class V, class C>
size_t HeapBytes(const std::map<K, V, C>& m);

template <class A, class B>
size_t HeapBytes(const std::pair<A, B>& p) {
  return HeapBytes(p.first) + HeapBytes(p.second);
}
template <class T>
size_t HeapBytes(const std::optional<T>& o) {
  return o ? HeapBytes(*o) : 0;
}
template <class T>
size_t HeapBytes(const std::vector<T>& v) {
  size_t n = v.capacity() * sizeof(T);
  for (const auto& e : v) n += HeapBytes(e);
  return n;
}
template <class K, class V, class C>
size_t HeapBytes(const std::map<K, V, C>& m) {
  size_t n = m.size() * (kTreeNodeBytes + sizeof(typename std::map<K, V, C>::value_type));
  for (const auto& [k, v] : m) n += HeapBytes(k) + HeapBytes(v);
  return n;
}

// What keeping obj costs: its size plus the heap of each part named (a struct's strings and
// containers); with no part named, plus obj's own heap (a string, container or row).
template <class T, class... P>
size_t KeptBytes(const T& obj, const P&... parts) {
  if constexpr (sizeof...(P) == 0) {
    return sizeof(T) + HeapBytes(obj);
  } else {
    return sizeof(T) + (HeapBytes(parts) + ...);
  }
}
// What one entry of a map (key and value) or of a set (key alone) holds.
template <class K, class V>
size_t EntryBytes(const K& key, const V& value) {
  return kTreeNodeBytes + KeptBytes(key) + KeptBytes(value);
}
template <class K>
size_t EntryBytes(const K& key) {
  return kTreeNodeBytes + KeptBytes(key);
}

// Handed each "!re" row of a print in reply order; returns what of it the caller keeps, in
// KeptBytes (0 for a row dropped).
using RowFn = std::function<size_t(Row&&)>;
// One kept bound shared by several reads (a snapshot's menus): each read counts what the ones
// before it kept, and together they keep no more than max_kept.
struct KeptBudget {
  size_t used = 0;
};

// Payload of the error a "!trap" reply stands for: the router's message as sent.
struct Trap {
  std::string Message;
};
// Payload of the error of a command that never went out whole (the connection was out of step
// or closed, the write failed, the operation had ended): the router did not run it.
struct NotSent {};
inline bool IsNotSent(const base::Error& e) { return e.payload<NotSent>() != nullptr; }
// True when the error is the router's answer that this menu or command does not exist on
// its version or package set ("no such command prefix", "no such command"): such a print
// has no rows. Every other trap, a "!fatal", an I/O failure or a bound is a failed read.
bool IsMissingMenu(const base::Error& e);

struct PathCleanupResult {
  std::string Path;
  int Removed = 0;
  std::optional<base::Error> Err;
};

struct CleanupResult {
  int ChainPrefixRemoved = 0;
  std::optional<base::Error> ChainPrefixErr;
  int ListPrefixRemoved = 0;
  std::optional<base::Error> ListPrefixErr;
  std::vector<PathCleanupResult> ByPath;
};

// The menu paths whose comment-marked rows the deploy clears, in order.
const std::vector<std::string>& OwnedCommentPaths();
inline constexpr std::string_view kMarker = "nimbrook";
inline constexpr std::string_view kOwnedPrefix = "nbrk-";

// The menus a deploy's clean-out (Cleanup with kOwnedPrefix, kMarker and OwnedCommentPaths)
// empties of the agent's rows, and whether it removes this row of that menu: a filter rule or
// num-list by the prefix of its chain or list, a row of the others by a comment holding the
// marker anywhere.
const std::vector<std::string>& CleanedPaths();
bool CleanedRow(std::string_view path, const Row& row);

// The menus a deploy's snapshot holds and its restore clears, in the order rows are put back
// (what others refer to first: lists, then filter rules, templates, connections).
const std::vector<std::string>& SnapshotPaths();
// Whether the clean-up, the rollback or the dead-man script removes this row of that menu.
bool OwnedRow(std::string_view path, const Row& row);
// Whether the order of a menu's rows is configuration (routing filter rules are evaluated in
// it), so a restore puts each row back where it was.
bool OrderedMenu(std::string_view path);
// A value as people read it and a router's terminal takes it, in export lines, messages and
// logs alike: bare when it is plain ASCII that the terminal reads as it stands (letters,
// digits, "-._:/,+*@%="); otherwise in double quotes with RouterOS's escapes (\" \\ \$ \?
// \n \r \t, any other control byte and every byte that is not UTF-8 as \XX, as are Unicode
// line and paragraph separators and bidirectional controls). Always one line, and a masked
// secret (the value after its key, double-quoted with escapes or bare up to the next blank) is
// masked whole.
std::string ExportValue(std::string_view v);
// How logs and errors call a row: its menu, what names it (name, or list and address, or
// chain) and its ".id", e.g. "/ip/firewall/address-list list=l address=10.0.0.1 (*5)".
std::string RowName(std::string_view path, const Row& row);

// One row as a restore puts it back with an add on its menu.
struct SavedRow {
  std::string Path;
  std::string Id;  // the router's ".id" when it was read
  std::string Name;
  // "=key=value" of each attribute an add takes, byte for byte as printed, the comment last.
  std::vector<std::string> Words;
  // An ordered menu's row: the ".id" of the row that followed it (the operator's or owned);
  // empty when it was the menu's last.
  std::string Before;
  // The export add line (without its line feed) that puts it back from a terminal.
  std::string Line;
};
SavedRow SaveRow(std::string_view path, const Row& row);
size_t HeapBytes(const SavedRow& r);
// The export add line of a saved row (its Line), with the value of every attribute whose name
// hide selects written as mask, as it stands: a placeholder the operator types over. Keys and
// other values are written with ExportValue, so the line stays one whole terminal line
// whatever the others hold.
std::string ExportLine(const SavedRow& row, const std::function<bool(std::string_view)>& hide,
                       std::string_view mask);

// One object a restore could not bring to its pre-apply state, and the router's reason.
struct RestoreFailure {
  std::string Object;
  std::string Why;
  bool operator==(const RestoreFailure&) const = default;
};

// What one restore did, object by object. Complete only when the router was reached, every
// owned row that changed came off and every saved row is back, in its place.
struct RestoreResult {
  // Nothing was tried, and why (the router could not be dialled, no time was left).
  std::optional<base::Error> NotTried;
  std::vector<std::string> Removed;       // owned rows taken off the router
  std::vector<std::string> Unchanged;     // owned rows as saved (same .id and words): left alone
  std::vector<std::string> Restored;      // saved rows put back
  std::vector<RestoreFailure> Left;       // still on the router though they should be gone
  std::vector<RestoreFailure> Missing;    // saved rows not put back
  std::vector<RestoreFailure> Misplaced;  // put back, but not where they stood
  // Saved rows whose add went out and whose answer was lost (the connection failed, or the
  // router ended the session in it): the router may hold them again, or not.
  std::vector<RestoreFailure> MayBeBack;
  std::vector<size_t> MayBeBackRows;  // their places in the rows given, in the same order
  // What the router holds of each saved row once the restore ended, by its place in the rows
  // given; empty when nothing was tried.
  enum class Held {
    No,      // not there: an add of its words puts it back
    Yes,     // there as saved: left alone, or put back
    Other,   // a row the agent could not remove stands in its place (its .id, or "already have")
    Maybe,   // its add went out and the answer was lost
    Unknown  // its menu's owned rows could not be read or cleared
  };
  std::vector<Held> Now;
  bool Complete() const {
    return !NotTried && Left.empty() && Missing.empty() && Misplaced.empty() && MayBeBack.empty();
  }
};

// One condition of a remove line's [find ...]: key=value compares the whole value (a
// BooleanAttribute by its meaning, yes/true and no/false; a comment also matches the ownership
// comment the applier writes for an artifact row commented so; an empty value only an empty or
// missing attribute), key~value is a regular expression RouterOS searches the value with. Value is
// as a RouterOS string reads it (escapes read).
struct findCondition {
  std::string Value;
  bool Sub = false;  // "~"
  bool operator==(const findCondition&) const = default;
};
using findConditions = std::map<std::string, findCondition>;
// Whether a find condition compares this attribute's yes/no by meaning: the one list of the
// attributes RouterOS prints as booleans (disabled, dynamic, invalid, inactive, ...). Every other
// attribute compares as text ("list", "name" and "comment" are names).
bool BooleanAttribute(std::string_view key);
using AttributeNames = std::set<std::string, std::less<>>;

// The tokens of one export line, as RouterOS's terminal reads it: blanks (space and tab) outside
// double quotes separate tokens; quotes and a backslash inside them (with the character after
// it) stay in the token. Other white space outside quotes (a no-break space, a vertical tab, a
// carriage return inside the line) is no blank to RouterOS, and stays in its token; when stray
// is given, it names the first such character ("U+00A0").
std::vector<std::string> splitConfigLine(std::string_view line, std::string* stray = nullptr);

// The logical lines of an export text that carry a command, as RouterOS reads them: a line
// whose last character is a backslash (outside double quotes, or opening an escape inside them)
// goes on on the next line, the backslash, the line break and that line's leading white space
// taken out. Each is trimmed of white space at both ends (so a CRLF line ends where an LF one
// does); blank lines and lines that begin with "#" are left out.
std::vector<std::string> CommandLines(std::string_view text);
// One line taken apart as the applier sends it.
struct CommandLine {
  std::string Path;               // the menu path, e.g. "/routing/filter/rule"
  std::string Verb;               // "add", "set" or "remove"; empty for a menu line
  std::vector<std::string> Rest;  // the tokens after the verb
};
// Reads one logical line: a menu line ("/routing filter rule", "/routing/filter/rule"), or a
// command whose menu path is written in front of its verb in either form
// ("/routing filter rule add", "/routing/filter/rule/add"); ReadConfigText puts a menu line in
// front of the lines under it. Refuses, naming why, every line the applier would
// otherwise drop or send other than as written: no menu path, a command other than add, set or
// remove, a word of an add or set that is no key=value (an item number, a find expression), a
// find expression other than key=value and key~value conditions joined by "and", a double
// quote never closed or not around a whole value, "#", "$" or a backslash outside an escape
// inside quotes, an unknown escape, and white space outside quotes that RouterOS takes as part
// of a word (see splitConfigLine).
base::Result<CommandLine> ParseCommandLine(std::string_view line);
// A value as written in a line: a bare word as it stands, or the text between a pair of double
// quotes around the whole value with RouterOS's escapes read (\" \\ \n \r \t \$ \? \_ \a
// \b \f \v, \XX in hexadecimal). Fails on anything else (see ParseCommandLine).
base::Result<std::string> ReadValue(std::string_view raw);
// The attributes an add or set line sends, in line order: key and value as ReadValue reads it;
// the ownership comment last.
std::vector<std::pair<std::string, std::string>> SentAttributes(const CommandLine& c);
// One command of an export text: its logical line and what the applier sends for it.
struct ConfigCommand {
  std::string Line;
  CommandLine Cmd;
};
// Every command of an export text in order, a line that begins with its verb under the menu
// line before it. Fails with the first line ParseCommandLine refuses, or a menu line that no
// command follows (RouterOS may read it as a command of its own, "/system reboot"):
// "apply line [<line>]: <why>".
base::Result<std::vector<ConfigCommand>> ReadConfigText(std::string_view text);
// ReadConfigText's verdict alone.
base::Status CheckConfigText(std::string_view text);

// Among the first count command lines of an export text, those whose effect a restore of the
// owned rows does not undo: a set, an add or remove on a menu outside SnapshotPaths, an add of a
// row the agent will not own ("nbrk" in its comment), a remove that may select others' rows.
std::vector<std::string> LinesBeyondRestore(std::string_view text, size_t count);
// The words after a remove verb as RouterOS reads them, or why the applier refuses them: exactly
// one bracket expression "[find ...]" (or "[find where ...]"), closed, with nothing after it; its
// conditions key=value or key~value, joined by blanks or "and", one per key, values bare or in
// double quotes (a bracket inside a bare value would be a command RouterOS runs); a "~" value
// only in the regular-expression syntax RE2 and RouterOS read alike (see CheckFindRegex). A bare
// "[find]" reads as no conditions, which every caller refuses.
base::Result<findConditions> ReadFind(const std::vector<std::string>& words);
// Whether a "~" condition's value is in the syntax both RE2 and RouterOS (POSIX extended) read
// alike, and compiles: anchors, ".", "*", "+", "?", "|", groups, bracket expressions without a
// backslash or a bracket inside; nothing else (no backslash, no braces, no empty group or
// alternative).
base::Status CheckFindRegex(std::string_view re);
// ReadFind's conditions; none when it refuses the words.
findConditions parseFindConditions(const std::vector<std::string>& tokens);
std::string ownedComment(std::string_view comment);
bool isAlreadyHaveErr(const base::Error& e);

// What is known of a scheduler entry after RemoveScheduler: a caller that must say whether it is
// still armed says only what the router showed.
enum class SchedulerLeft {
  Gone,       // the last print answered shows no such entry
  Shown,      // the last print answered shows it, and no removal went out after that print
  Untouched,  // no print was answered and no removal went out: it is as it was
  Unknown,    // a removal went out and its answer never came (the failure says why): may be gone
  Answered,   // the router answered a removal as done, and no print after it was answered
};

// What refused a command, named by what: the reply's first "!trap" ("<what>: <message>", with
// the Trap payload), else its "!fatal" ("<what>: connection closed by the router: <message>"),
// after which the connection is out of step and the command's effect unknown. Nothing when no
// sentence refused it.
std::optional<base::Error> Refusal(std::string_view what, const std::vector<Sentence>& reply);

// One logged-in RouterOS API connection. One task runs commands on it, one at a time; Close
// alone may be called from any thread (the cancel watcher), at any time and more than once.
// The descriptor is released only when the last owner drops the client, so a late Close from
// a watcher can never reach a descriptor that meanwhile belongs to another connection.
class Client {
 public:
  static base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx,
                                                    const std::string& host, int port,
                                                    const std::string& user,
                                                    const std::string& password,
                                                    const DialOptions& opts = {});
  static base::Result<std::shared_ptr<Client>> DialTLS(const base::Context& ctx,
                                                       const std::string& host, int port,
                                                       const std::string& user,
                                                       const std::string& password,
                                                       const DialOptions& opts = {});
  // A client over an open stream, not logged in (tests, fuzzing, benches).
  static std::shared_ptr<Client> ForConn(std::unique_ptr<Conn> conn, const DialOptions& opts = {});

  Client(std::unique_ptr<Conn> conn, const DialOptions& opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Close();
  bool closed() const { return closed_.load(); }
  // True once the connection can no longer be trusted to be in step with the router: after
  // Close, a failed exchange (a read that timed out or failed, a write that failed), a "!fatal"
  // or a reply past a bound. The rest of a cut-off reply may still arrive, and would be read as
  // the answer to the next command: nothing more is sent, every later command fails at once
  // with stepError(), and only a new dial helps.
  bool broken() const { return closed_.load() || broken_.load(); }
  // The error every later command fails with at once: "use of closed network connection" (with
  // the bound that closed it, if any), or "connection out of step after <command>: <cause>;
  // not reused". Nothing while commands may be sent. Owning thread only.
  std::optional<base::Error> stepError() const;

  // Runs one command and returns its whole reply. Fails at once, sending nothing, once the
  // connection is out of step (see broken).
  base::Result<std::vector<Sentence>> RunArgs(std::string_view command,
                                              const std::vector<std::string>& args = {});
  // Runs a command whose "!trap" (or "!fatal") is its failure: "<command>: <message>", a trap
  // with the Trap payload. Gives the "ret" of its "!done" (an add's new ".id"), empty when the
  // router sent none.
  base::Result<std::string> Exec(std::string_view command,
                                 const std::vector<std::string>& args = {});
  // Runs a command and hands each sentence to fn as it completes, keeping none; stops after
  // "!done" or "!fatal". The reply is bounded in time by ctx (its end closes the connection)
  // and in memory by one sentence. A "!trap" or "!fatal" in it is a failure naming the command,
  // after the sentences before it were handed over.
  base::Status Stream(const base::Context& ctx, std::string_view command,
                      const std::vector<std::string>& args,
                      const std::function<void(const Sentence&)>& fn);
  // Reads a print row by row: each "!re" row goes to fn as it arrives and the client keeps
  // none, so memory is one sentence plus what fn keeps. A menu this router lacks (IsMissingMenu)
  // is no rows and no failure; any other "!trap", a "!fatal", a failed exchange or a bound fails
  // it as "<command>: <reason>" after the rows before it were handed over. Once what fn keeps
  // passes max_kept no more rows are handed over, the rest of the reply is dropped (the
  // connection stays usable) and the read fails with the bound. Ends with ctx, which closes the
  // connection. With shared, the bound holds what this read and the reads before it on the same
  // budget keep together.
  // missingFails: a menu this router lacks fails the read like any other refusal (an artifact's
  // own line naming a menu that is not there).
  base::Status PrintRows(const base::Context& ctx, std::string_view command,
                         const std::vector<std::string>& args, const RowFn& fn,
                         KeptBudget* shared = nullptr, bool missingFails = false);
  // The number of "!re" sentences of a print, counted as they stream.
  base::Result<int64_t> CountRows(const base::Context& ctx, std::string_view command,
                                  const std::vector<std::string>& args = {});

  base::Status login(const std::string& user, const std::string& password);

  // Print reads a whole reply. A reply holding "!trap" or "!fatal" is a failed read (the router
  // refused or cut the table), never an empty table: "<command>: <message>"; a trap carries the
  // Trap payload. The getters below are prints of fixed menus in which a menu this router lacks
  // (IsMissingMenu) is no rows; GetBGPPeers asks the older menu when the newer one is refused.
  // Each read ends with ctx, which closes the connection.
  base::Result<Rows> Print(const base::Context& ctx, std::string_view command,
                           const std::vector<std::string>& args = {});
  base::Result<Rows> GetFilterRules(const base::Context& ctx);
  base::Result<Rows> GetFirewallFilters(const base::Context& ctx, std::string_view family);
  base::Result<Rows> GetAddressLists(const base::Context& ctx);
  base::Result<Rows> GetIPv6AddressLists(const base::Context& ctx);
  base::Result<Rows> GetRoutingFilterAddressLists(const base::Context& ctx);
  // *older, when given, is set when the rows are the older menu's (RouterOS 6's peer rows).
  base::Result<Rows> GetBGPPeers(const base::Context& ctx, bool* older = nullptr);
  base::Result<Rows> GetRoutesFromPeer(const base::Context& ctx, std::string_view peer);
  base::Result<Rows> GetBGPSessions(const base::Context& ctx);
  base::Result<Rows> GetBGPAdvertisements(const base::Context& ctx);
  base::Result<Rows> GetActiveRoutesFromBGPSession(const base::Context& ctx,
                                                   std::string_view session);
  base::Result<Rows> GetVRFs(const base::Context& ctx);
  base::Result<std::pair<Rows, Rows>> GetStaticRoutes(const base::Context& ctx);
  base::Result<std::pair<Rows, Rows>> GetMPLSInventory(const base::Context& ctx);
  base::Result<std::array<Rows, 5>> GetIGPInventory(const base::Context& ctx);
  base::Result<std::optional<Row>> GetSystemResource(const base::Context& ctx);
  base::Result<std::optional<Row>> GetSystemClock(const base::Context& ctx);
  base::Result<std::optional<Row>> GetRouterboardInfo(const base::Context& ctx);
  base::Result<Rows> GetBGPTemplates(const base::Context& ctx);
  base::Result<Rows> GetRoutingFilterCommunityLists(const base::Context& ctx);
  base::Result<Rows> GetInterfaces(const base::Context& ctx);
  base::Result<Rows> GetIPAddresses(const base::Context& ctx);
  base::Result<Rows> GetIPv6Addresses(const base::Context& ctx);

  // Applier, clean-up and schedulers. Tables are read row by row, keeping only the rows to
  // remove; a menu this router lacks has no rows. ctx bounds each read (its end closes the
  // connection).
  // Every line is read (CheckConfigText) before any is sent, so a text with a line the applier
  // cannot read sends nothing. attempted, when given, counts the command lines tried (the
  // failing one included).
  // warnings, when given, gets what a line did short of what it says without failing ("apply
  // line [<line>]: <what>"): a remove whose condition names an attribute no row prints.
  base::Status ApplyConfigText(const base::Context& ctx, std::string_view text,
                               size_t* attempted = nullptr,
                               std::vector<std::string>* warnings = nullptr);
  base::Status ApplySetConfig(const base::Context& ctx, std::string_view text);
  // The owned rows of every SnapshotPaths menu, in menu order, as a restore puts them back,
  // each ordered-menu row with the row that followed it. Read row by row; the eight reads share
  // one max_kept bound on what they keep. A menu this router lacks has no rows; any other
  // failed read fails it.
  base::Result<std::vector<SavedRow>> SaveOwned(const base::Context& ctx);
  // Puts saved rows back. An owned row of SnapshotPaths that is as saved (same .id, same words)
  // is left alone; every other one is removed (connections first, lists last). Then each saved
  // row not on the router is added, an ordered menu's from its last row up, each before the row
  // that followed it (that row's new .id when it was put back too); where that row is gone the
  // row goes to the end of its menu and is named misplaced. Goes on past every refusal and
  // checks each step: a row whose removal failed is left, and a saved row with the same .id is
  // not added again; "already have" counts as restored only when nothing in that menu was
  // left. An add whose answer was lost may have landed, and is said to; after it, or any other
  // failed exchange, the rest is reported as not done.
  RestoreResult Restore(const base::Context& ctx, const std::vector<SavedRow>& rows);
  CleanupResult Cleanup(const base::Context& ctx, std::string_view prefix, std::string_view marker,
                        const std::vector<std::string>& paths);
  base::Status RemoveByComment(const base::Context& ctx, const std::string& path,
                               std::string_view marker);
  base::Status RemoveByChainPrefix(const base::Context& ctx, std::string_view prefix);
  base::Status RemoveByListPrefix(const base::Context& ctx, std::string_view prefix);
  base::Status AddFilterRule(const std::map<std::string, std::string>& attrs);
  base::Status AddAddressListEntry(const std::string& list, const std::string& address,
                                   const std::string& comment);
  base::Status AddIPv6AddressListEntry(const std::string& list, const std::string& address,
                                       const std::string& comment);
  // The scheduler operations' pauses and reads end with ctx; their retries are for refusals
  // only: once the connection is out of step they stop at once.
  base::Status CreateScheduler(const base::Context& ctx, const std::string& name,
                               const std::string& script, const std::string& interval);
  // When it fails, *left (if given) says what is known of the entry for all that.
  base::Status RemoveScheduler(const base::Context& ctx, const std::string& name,
                               SchedulerLeft* left = nullptr);

  base::Status applyCommand(const base::Context& ctx, const CommandLine& c,
                            std::vector<std::string>* warnings = nullptr);
  // Removes the rows conds select as RouterOS selects them. Refused, with nothing removed: a
  // yes/no value on an attribute outside BooleanAttribute that selects other rows read as text
  // than read as a boolean; a condition on an attribute no row prints that holds on the empty
  // value while it selects rows; an attribute the router's /console/inspect does not list for
  // the menu. Another condition on an attribute no row prints (or any on a menu without rows)
  // removes nothing and adds a warning naming it.
  base::Status removeWhere(const base::Context& ctx, const std::string& path,
                           const findConditions& conds,
                           std::vector<std::string>* warnings = nullptr);
  // The arguments /console/inspect lists for path's find (RouterOS 7): their names, or nothing
  // when the router gave no such list (RouterOS 6 has no /console/inspect). Fails only on a
  // failed exchange.
  base::Result<std::optional<AttributeNames>> findArguments(const base::Context& ctx,
                                                            std::string_view path);
  std::pair<int, std::optional<base::Error>> removeByComment(const base::Context& ctx,
                                                             const std::string& path,
                                                             std::string_view marker);
  std::pair<int, std::optional<base::Error>> removeByChainPrefix(const base::Context& ctx,
                                                                 std::string_view prefix);
  std::pair<int, std::optional<base::Error>> removeByListPrefix(const base::Context& ctx,
                                                                std::string_view prefix);

 private:
  // Handed each complete sentence with its cost; returns what of it the caller keeps.
  using SentenceFn = std::function<size_t(Sentence&&, size_t cost)>;
  base::Status writeSentence(std::string_view command, const std::vector<std::string>& args);
  // held: what earlier reads sharing the bound kept already (a KeptBudget's use).
  base::Status readReply(std::string_view command, const SentenceFn& fn, std::string_view kept,
                         size_t held = 0);
  // Sends one command and reads its reply through fn; ctx's end closes the connection.
  base::Status exchange(const base::Context& ctx, std::string_view command,
                        const std::vector<std::string>& args, const SentenceFn& fn,
                        std::string_view kept, size_t held = 0);
  base::Result<std::string_view> readWord();
  base::Error boundError(std::string_view command, const std::string& what);
  // Marks the connection out of step: cause names the command whose exchange failed and why.
  void outOfStep(std::string cause);
  base::Result<std::vector<Sentence>> collect(const base::Context& ctx, std::string_view command,
                                              const std::vector<std::string>& args);
  base::Result<Rows> printKnown(const base::Context& ctx, std::string_view command,
                                const std::vector<std::string>& args = {});
  base::Result<size_t> decodeLength(base::MonoTime deadline);
  base::Status fill(size_t need, base::MonoTime deadline);

  std::unique_ptr<Conn> conn_;
  base::Clock* clock_;
  base::Duration word_timeout_;
  size_t max_kept_;
  size_t max_sentence_;
  size_t max_drain_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
  // Owning thread only: the bound that closed the connection.
  std::optional<std::string> closedBy_;
  // Owning thread only: the failed exchange that put the connection out of step.
  std::optional<std::string> stepCause_;
  // Read buffer: bytes [pos_, end_) of buf_ are unread.
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string word_;  // the last long word, when it did not fit the buffer
  // Owning thread only: the first word of a reply is due word_timeout_ after its command went
  // out, the words after it each word_timeout_ after the one before.
  std::optional<base::MonoTime> firstWordDeadline_;
};

}  // namespace nimbrook::rosapi
