/*
 * Runs a fake Junos router for the NETCONF responder. Each session's handler strips namespace
 * prefixes from the request, sorts it into an operation name by the substrings it contains, and
 * logs that name. It then answers in this order: a scripted reply, the modelled state, or a canned
 * reply from the options. All sessions of one responder share one mutex-guarded state: running and
 * candidate configuration as "set" lines, the rollback history, the commit log, any pending
 * commit-confirmed window, the configuration lock's owner, and the logs tests read back. When
 * peers are given, BGP and route queries are built from them, not from the canned texts.
 */
#include "junos_responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

namespace nimbrook::fakerouter {

namespace {

bool has(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// Returns the text after the first `open` up to the next `close`, and empty when either is
// missing, so an absent element reads like an empty one: between("<a>x</a>", "<a>", "</a>") gives
// "x".
std::string between(const std::string& s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string::npos) return "";
  return s.substr(a, b - a);
}

// Decodes only &lt; &gt; &amp; and &quot; in one left-to-right pass, copying any other '&'
// sequence as it stands; because it is one pass, "&amp;lt;" becomes "&lt;", not "<".
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (auto [ent, ch] : {std::pair<std::string_view, char>{"&lt;", '<'},
                           {"&gt;", '>'},
                           {"&amp;", '&'},
                           {"&quot;", '"'}}) {
      if (s.compare(i, ent.size(), ent) == 0) {
        out.push_back(ch);
        i += ent.size();
        done = true;
        break;
      }
    }
    if (!done) out.push_back(s[i++]);
  }
  return out;
}

// Encodes only '<', '>' and '&', which is enough for element text; quotes pass through, so the
// result is not fit for attribute values.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Strips spaces, tabs and carriage returns at both ends but not newlines; the load loop splits on
// '\n' first, so '\r' here covers CRLF text.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Splits on spaces only: runs of spaces give no empty words, while a tab stays inside its word.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t st = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > st) out.emplace_back(s.substr(st, i - st));
  }
  return out;
}

// The request with namespace prefixes dropped from element names ("<nc:lock>" -> "<lock>"), as
// clients such as ncclient qualify every element.
std::string unprefixed(const std::string& req) {
  std::string out;
  out.reserve(req.size());
  for (size_t i = 0; i < req.size();) {
    out.push_back(req[i]);
    if (req[i++] != '<') continue;
    if (i < req.size() && req[i] == '/') out.push_back(req[i++]);
    // After '<' (and an optional '/'), scans the name up to ':', space, '>', '/' or '<'; only a
    // ':' found there drops the prefix, so "</nc:lock>" becomes "</lock>", while prefixed
    // attributes such as xmlns:nc come after a space and are kept.
    size_t j = i;
    while (j < req.size() && req[j] != ':' && req[j] != ' ' && req[j] != '>' && req[j] != '/' &&
           req[j] != '<') {
      ++j;
    }
    if (j < req.size() && req[j] == ':') i = j + 1;
  }
  return out;
}

// Which operation a request document asks for.
std::string opOf(const std::string& req) {
  // The first match wins, so the order is the classification: the rollback and compare forms come
  // before their plain elements, and "<check/>" and "<confirmed/>" come before the generic commit
  // test, since those requests also hold "<commit-configuration".
  if (has(req, "<lock>")) return "lock";
  if (has(req, "<unlock>")) return "unlock";
  if (has(req, "<load-configuration rollback=")) return "load-rollback";
  if (has(req, "<load-configuration")) return "load";
  if (has(req, "<get-configuration compare=")) return "compare";
  if (has(req, "<get-commit-information")) return "commit-information";
  if (has(req, "<get-system-uptime-information")) return "uptime";
  if (has(req, "<check/>")) return "commit-check";
  if (has(req, "<confirmed/>")) return "commit-confirmed";
  if (has(req, "<commit-configuration") || has(req, "<commit/>") || has(req, "<commit>")) {
    return "commit";
  }
  if (has(req, "<discard-changes/>")) return "discard";
  if (has(req, "<get-config>")) return "get-config";
  if (has(req, "<get-configuration format=\"set\"")) return "get-configuration-set";
  if (has(req, "<get-configuration>")) return "get-configuration";  // the candidate's
  if (has(req, "<get-software-information")) return "software";
  if (has(req, "<get-bgp-summary-information")) return "bgp-summary";
  // Tested before get-bgp-neighbor-information because a detail request holds both; likewise
  // advertising-protocol-name comes before get-route-information.
  if (has(req, "<neighbor-address>")) return "bgp-neighbor-detail";
  if (has(req, "<get-bgp-neighbor-information")) return "bgp-neighbors";
  if (has(req, "<get-interface-information")) return "interfaces-terse";
  if (has(req, "<advertising-protocol-name>")) return "route-advertised";
  if (has(req, "<get-route-information")) return "route-received";
  if (has(req, "<clear-bgp-neighbor>")) return "clear-bgp";
  return "other";
}

// "2026-01-01 00:00:00 UTC", as the router writes a date-time.
std::string dateTime(int64_t seconds) {
  // Formats in UTC with the raw seconds in the junos:seconds attribute, e.g. 0 gives seconds="0"
  // and "1970-01-01 00:00:00 UTC"; the prefix must be declared by an enclosing element (kJunosNS).
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return fmt::format("<date-time junos:seconds=\"{}\">{}</date-time>", seconds, buf);
}

// A reply carrying just this body text, every other field left at its default.
NetconfReply body(std::string text) {
  NetconfReply r;
  r.Body = std::move(text);
  return r;
}

// Whether two address texts are one address, as the router reads what it is sent.
bool sameAddress(const std::string& a, const std::string& b) {
  unsigned char x[16] = {}, y[16] = {};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, a.c_str(), x) == 1 && inet_pton(family, b.c_str(), y) == 1) {
      return std::memcmp(x, y, family == AF_INET ? 4 : 16) == 0;
    }
  }
  return a == b;
}

// "1d 2:03:04" or "5:00", as Junos writes a time in state.
std::string elapsed(int64_t secs) {
  // Worked example: 93784 gives d=1, h=26%24=2, m=1563%60=3, sec=4, printed "1d 2:03:04"; 300
  // gives "5:00".
  const int64_t d = secs / 86400, h = secs / 3600 % 24, m = secs / 60 % 60, sec = secs % 60;
  if (d > 0) return fmt::format("{}d {}:{:02}:{:02}", d, h, m, sec);
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

std::string tableOf(const JunosPeer& p, const std::string& family) {
  // The master instance's tables bear the bare family name ("inet.0"); any other instance prefixes
  // its name, e.g. instance CUST gives "CUST.inet.0".
  return p.Instance == "master" ? family : p.Instance + "." + family;
}

// The family tables a session has routes in, in name order.
std::vector<std::string> tablesOf(const JunosPeer& p) {
  // The set removes duplicates and sorts, so a family with both received and advertised routes
  // appears once.
  std::set<std::string> t;
  for (const auto& [f, _] : p.Received) t.insert(f);
  for (const auto& [f, _] : p.Advertised) t.insert(f);
  return {t.begin(), t.end()};
}

// Zero when the session has no entry for the family.
size_t count(const std::map<std::string, std::vector<std::string>>& m, const std::string& f) {
  auto it = m.find(f);
  return it == m.end() ? 0 : it->second.size();
}

// One session as "show bgp neighbor" prints it.
std::string neighborBlock(const JunosPeer& p) {
  // Only an Established session gets the "+179" port suffix and per-table ribs (accepted from
  // Received, advertised from Advertised); both rti elements carry the instance, and flap-count is
  // always 0.
  const bool up = p.State == "Established";
  std::string out = fmt::format(
      "<bgp-peer junos:style=\"detail\"><peer-address>{}{}</peer-address><peer-as>{}</peer-as>"
      "<peer-cfg-rti>{}</peer-cfg-rti><peer-fwd-rti>{}</peer-fwd-rti><peer-state>{}</peer-state>"
      "<elapsed-time>{}</elapsed-time><flap-count>0</flap-count>",
      escape(p.Address), up ? "+179" : "", escape(p.PeerAS), escape(p.Instance), escape(p.Instance),
      escape(p.State), elapsed(p.Seconds));
  if (up) {
    for (const auto& f : tablesOf(p)) {
      out += fmt::format(
          "<bgp-rib junos:style=\"detail\"><name>{}</name><accepted-prefix-count>{}"
          "</accepted-prefix-count><advertised-prefix-count>{}</advertised-prefix-count></bgp-rib>",
          escape(tableOf(p, f)), count(p.Received, f), count(p.Advertised, f));
    }
  }
  return out + "</bgp-peer>";
}

// One session as "show bgp summary" prints it: tables only for a session that is up.
std::string summaryBlock(const JunosPeer& p) {
  // Active, received and accepted counts are all the Received count; the junos:seconds attribute
  // needs the prefix that kInfo declares.
  std::string out = fmt::format(
      "<bgp-peer><peer-address>{}</peer-address><peer-as>{}</peer-as><peer-state>{}</peer-state>"
      "<elapsed-time junos:seconds=\"{}\">{}</elapsed-time>",
      escape(p.Address), escape(p.PeerAS), escape(p.State), p.Seconds, elapsed(p.Seconds));
  if (p.State == "Established") {
    for (const auto& f : tablesOf(p)) {
      out += fmt::format(
          "<bgp-rib><name>{}</name><active-prefix-count>{}</active-prefix-count>"
          "<received-prefix-count>{}</received-prefix-count><accepted-prefix-count>{}"
          "</accepted-prefix-count></bgp-rib>",
          escape(tableOf(p, f)), count(p.Received, f), count(p.Received, f), count(p.Received, f));
    }
  }
  return out + "</bgp-peer>";
}

}  // namespace

// Returns the bare rpc-error element with the message escaped; callers wrap it with body(), so a
// refusal travels as reply text, not as a fault.
std::string JunosResponder::ErrorBody(const std::string& message) {
  return "<rpc-error><error-type>protocol</error-type><error-severity>error</error-severity>"
         "<error-message>" +
         escape(message) + "</error-message></rpc-error>";
}

// The candidate starts as a copy of running. History is seeded with an empty configuration so
// load-rollback always has a back() entry. The commit log starts with one "cli" commit a day
// before now(), which now() can read because opts_ is set before the body runs.
JunosResponder::JunosResponder(JunosOptions opts) : opts_(std::move(opts)) {
  candidate_ = opts_.Running;
  history_.push_back({});  // rollback 1 of a fresh router: the factory configuration
  commits_.push_back({now() - 86400, "root", "cli", ""});
}

// A test clock in the options takes precedence over the wall clock, which lets tests move a
// confirm window forward.
int64_t JunosResponder::now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends to the commit log with client "netconf"; callers already hold mu_.
void JunosResponder::record(std::string user, std::string comment) {
  commits_.push_back({now(), std::move(user), "netconf", std::move(comment)});
}

// pending_ holds minutes: a window of 5 opened at 1000 reverts on the first request at or after
// 1300.
void JunosResponder::expireIfDue() {
  if (pending_ && now() >= pendingAt_ + int64_t{*pending_} * 60) revertPending("root");
}

// Pushes the unconfirmed running configuration onto history, so a later load-rollback brings it
// back. Running and candidate then both return to the base, which drops any uncommitted candidate
// edits, and the revert is logged as a commit by `user`.
void JunosResponder::revertPending(const std::string& user) {
  if (!pending_) return;
  pending_.reset();
  history_.push_back(opts_.Running);
  opts_.Running = pendingBase_;
  candidate_ = opts_.Running;
  record(user, "rollback of an unconfirmed commit");
}

// Declares the prefix the date-time attributes use, as the router's own replies do.
constexpr char kJunosNS[] = " xmlns:junos=\"http://xml.juniper.net/junos/22.4R1/junos\"";

// Lists commits newest first, numbering from 0, so after one NETCONF commit it is sequence 0 and
// the seeded factory commit is sequence 1.
std::string JunosResponder::commitInformation() const {
  std::string out = fmt::format("<commit-information{}>", kJunosNS);
  int seq = 0;
  for (auto it = commits_.rbegin(); it != commits_.rend(); ++it, ++seq) {
    out += fmt::format(
        "<commit-history><sequence-number>{}</sequence-number><user>{}</user><client>{}</client>"
        "{}",
        seq, escape(it->user), escape(it->client), dateTime(it->at));
    if (!it->comment.empty()) out += "<comment>" + escape(it->comment) + "</comment>";
    out += "</commit-history>";
  }
  return out + "</commit-information>";
}

void JunosResponder::Install(NetconfOptions& o) {
  // Called once per session to make its handler, each with the next id; the lock code reads 0 as
  // no owner. The handlers hold a raw this, so the responder must outlive them.
  o.Session = [this] {
    int id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextSession_++;
    }
    // The end of the session (the handler's destruction) releases its lock, as Junos does.
    struct End {
      JunosResponder* r;
      int id;
      ~End() { r->endSession(id); }
    };
    // Copies of the handler share this End, so the session's lock is released only when the last
    // copy is destroyed; a pending confirmed commit is not touched.
    auto end = std::make_shared<End>(End{this, id});
    return std::function<std::optional<NetconfReply>(const std::string&)>(
        [this, id, end](const std::string& req) { return handle(id, req); });
  };
}

// Releases the lock only if this session holds it.
void JunosResponder::endSession(int session) {
  std::lock_guard lock(mu_);
  if (lockOwner_ == session) lockOwner_ = 0;
}

// Each accessor copies under the mutex, so tests can read while sessions are running.
std::vector<std::string> JunosResponder::Ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}
void JunosResponder::ClearOps() {
  std::lock_guard lock(mu_);
  ops_.clear();
}
std::vector<std::string> JunosResponder::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}
std::vector<std::string> JunosResponder::Cleared() const {
  std::lock_guard lock(mu_);
  return cleared_;
}
std::vector<std::string> JunosResponder::Running() const {
  std::lock_guard lock(mu_);
  return opts_.Running;
}
std::vector<std::string> JunosResponder::Candidate() const {
  std::lock_guard lock(mu_);
  return candidate_;
}
std::optional<int> JunosResponder::PendingConfirm() const {
  std::lock_guard lock(mu_);
  return pending_;
}
bool JunosResponder::Locked() const {
  std::lock_guard lock(mu_);
  return lockOwner_ != 0;
}

// Entries are tried in insertion order per operation name. `times` counts uses: 0 is spent, and a
// negative value never runs out because only positive counts are decremented. A non-empty reply
// Match must appear in the request.
void JunosResponder::Script(const std::string& op, NetconfReply reply, int times) {
  std::lock_guard lock(mu_);
  scripts_[op].push_back({std::move(reply), times});
}

// Reverts at once, whatever time remains; with no pending commit it does nothing.
void JunosResponder::ExpireConfirm() {
  std::lock_guard lock(mu_);
  revertPending("root");
}

// A window that is already due reverts first, as it would have before the check arrived; then any
// pending window is cleared without a commit log entry or an op record.
void JunosResponder::ConfirmWithCommitCheck() {
  std::lock_guard lock(mu_);
  expireIfDue();
  pending_.reset();
}

// Only the fault of this stored reply is used: handle copies it onto the model's own answer, so
// the modelled state change still happens.
void JunosResponder::DropAnswer(const std::string& op, Fault fault, int times) {
  std::lock_guard lock(mu_);
  NetconfReply r;
  r.fault = fault;
  drops_[op].push_back({std::move(r), times});
}

// When set, the running policy-options get returns this text verbatim; candidate reads are still
// built from lines, and nullopt goes back to building.
void JunosResponder::SetPolicyOptions(std::optional<std::string> b) {
  std::lock_guard lock(mu_);
  policyOptions_ = std::move(b);
}

// When set, compare returns this text unescaped in place of the computed difference.
void JunosResponder::SetCompare(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  compare_ = std::move(text);
}

std::string JunosResponder::policyOptionsXML(const std::vector<std::string>& lines,
                                             bool running) const {
  // The override applies only to running reads.
  if (running && policyOptions_) return *policyOptions_;
  // kind -> name -> inner elements, in first appearance.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, std::string> inner;
  for (const auto& line : lines) {
    auto w = words(line);
    // Each matching line adds its own element under (kind, name), in first-appearance order; kinds
    // other than the three below give a name-only element, and kind and element names go in
    // unescaped.
    if (w.size() < 4 || w[0] != "set" || w[1] != "policy-options") continue;
    auto key = std::make_pair(w[2], w[3]);
    if (!inner.count(key)) {
      order.push_back(key);
      inner[key] = "";
    }
    if (w[2] == "prefix-list" && w.size() >= 5) {
      inner[key] += "<prefix-list-item><name>" + escape(w[4]) + "</name></prefix-list-item>";
    } else if (w[2] == "community" && w.size() >= 6 && w[4] == "members") {
      inner[key] += "<members>" + escape(w[5]) + "</members>";
    } else if (w[2] == "policy-statement" && w.size() >= 5) {
      // Each statement nested as its words go, the last one the innermost element's text
      // ("then accept" alone is an empty <accept/>); a term is keyed by its name.
      size_t at = 4;
      std::string open, close;
      // Trace: "... policy-statement P term t1 from protocol bgp" sets at=6, then nests from and
      // protocol, giving <term><name>t1</name><from><protocol>bgp</protocol></from></term>.
      if (w[4] == "term" && w.size() >= 6) {
        open = "<term><name>" + escape(w[5]) + "</name>";
        close = "</term>";
        at = 6;
      }
      // A single word after the name or term becomes an empty element of that name.
      if (at + 1 == w.size()) {
        open += "<" + w[at] + "/>";
      } else {
        for (size_t i = at; i + 1 < w.size(); ++i) {
          open += "<" + w[i] + ">";
          close = "</" + w[i] + ">" + close;
        }
        open += escape(w.back());
      }
      inner[key] += open + close;
    }
  }
  std::string out = "<configuration><policy-options>";
  for (const auto& key : order) {
    out += fmt::format("<{0}><name>{1}</name>{2}</{0}>", key.first, escape(key.second), inner[key]);
  }
  return out + "</policy-options></configuration>";
}

std::optional<NetconfReply> JunosResponder::handle(int session, const std::string& request) {
  // Unprefixing runs before the lock is taken; the op is logged and the OnOp hook called with the
  // mutex held, even for requests a script answers.
  const std::string req = unprefixed(request);
  std::lock_guard lock(mu_);
  const std::string op = opOf(req);
  ops_.push_back(op);
  if (opts_.OnOp) opts_.OnOp(op);
  expireIfDue();
  // Returns a pointer into the table to the first entry with uses left whose Match, if any,
  // appears in the request; it is read before the lock is released.
  auto take = [&](std::map<std::string, std::vector<Scripted>>& table) -> const NetconfReply* {
    auto it = table.find(op);
    if (it == table.end()) return nullptr;
    for (auto& s : it->second) {
      if (s.times == 0) continue;
      if (!s.reply.Match.empty() && req.find(s.reply.Match) == std::string::npos) continue;
      if (s.times > 0) --s.times;
      return &s.reply;
    }
    return nullptr;
  };
  // A scripted reply replaces the model entirely, so lock, candidate and running are left as they
  // were.
  if (const NetconfReply* scripted = take(scripts_)) return *scripted;
  std::optional<NetconfReply> reply = answer(session, req, op);
  // The drop entry is consumed even when the model gives no reply, in which case its fault is not
  // applied.
  if (const NetconfReply* drop = take(drops_); drop && reply) reply->fault = drop->fault;
  return reply;
}

std::optional<NetconfReply> JunosResponder::peersAnswer(const std::string& req,
                                                        const std::string& op) {
  // Declares the junos prefix that the peer blocks' attributes use.
  constexpr char kInfo[] =
      "<bgp-information xmlns:junos=\"http://xml.juniper.net/junos/22.4R1/junos\">";
  if (op == "bgp-neighbors" || op == "bgp-summary") {
    std::string out = kInfo;
    // Every peer is listed in order, whatever its state.
    for (const auto& p : opts_.Peers)
      out += op == "bgp-summary" ? summaryBlock(p) : neighborBlock(p);
    return body(out + "</bgp-information>");
  }
  if (op == "bgp-neighbor-detail") {
    // A peer whose address matches nothing gives an empty bgp-information.
    const std::string addr = unescape(between(req, "<neighbor-address>", "</neighbor-address>"));
    std::string out = kInfo;
    for (const auto& p : opts_.Peers) {
      if (sameAddress(p.Address, addr)) out += neighborBlock(p);
    }
    return body(out + "</bgp-information>");
  }
  if (op == "route-received" || op == "route-advertised") {
    // Received reads <peer> and advertised reads <neighbor>; each matching peer adds one
    // route-table per family in the chosen map.
    const bool received = op == "route-received";
    const std::string addr = received ? unescape(between(req, "<peer>", "</peer>"))
                                      : unescape(between(req, "<neighbor>", "</neighbor>"));
    std::string out =
        "<route-information xmlns=\"http://xml.juniper.net/junos/22.4R1/junos-routing\">";
    bool any = false;
    for (const auto& p : opts_.Peers) {
      if (!sameAddress(p.Address, addr)) continue;
      for (const auto& [family, dests] : received ? p.Received : p.Advertised) {
        any = true;
        out += fmt::format(
            "<route-table><table-name>{}</table-name><destination-count>{}</destination-count>",
            escape(tableOf(p, family)), dests.size());
        for (const auto& d : dests) {
          out += fmt::format(
              "<rt junos:style=\"brief\"><rt-destination>{}</rt-destination><rt-entry>"
              "<protocol-name>BGP</protocol-name></rt-entry></rt>",
              escape(d));
        }
        out += "</route-table>";
      }
    }
    // With no matching peer, or no routes in that map, the reply holds a single empty inet.0
    // table.
    if (!any)
      out +=
          "<route-table><table-name>inet.0</table-name><total-route-count>0</total-route-count></"
          "route-table>";
    return body(out + "</route-information>");
  }
  if (op == "clear-bgp") {
    const std::string addr = unescape(between(req, "<neighbor>", "</neighbor>"));
    // Without <instance>, the address matches in every instance; the reply is <ok/> whether or not
    // any peer matched.
    const bool named = has(req, "<instance>");
    const std::string inst = unescape(between(req, "<instance>", "</instance>"));
    for (const auto& p : opts_.Peers) {
      // Junos takes an instance name as every instance whose name begins with it.
      if (sameAddress(p.Address, addr) && (!named || p.Instance.starts_with(inst))) {
        cleared_.push_back(p.Instance + " " + p.Address);
      }
    }
    return body("<ok/>");
  }
  return std::nullopt;
}

std::optional<NetconfReply> JunosResponder::answer(int session, const std::string& req,
                                                   const std::string& op) {
  auto ok = [] { return body("<ok/>"); };
  if (!opts_.Peers.empty()) {
    if (auto r = peersAnswer(req, op)) return r;
  }
  // The holder may lock again; another session gets an error naming the owner.
  if (op == "lock") {
    if (lockOwner_ != 0 && lockOwner_ != session) {
      return body(
          ErrorBody(fmt::format("configuration database locked by: session {}", lockOwner_)));
    }
    lockOwner_ = session;
    return ok();
  }
  if (op == "unlock") {
    // Fails both when nothing is locked and when another session holds the lock.
    if (lockOwner_ != session) return body(ErrorBody("configuration database not locked"));
    lockOwner_ = 0;
    return ok();
  }
  // Commit check and compare are left out, so any session may run them; a write needs only that no
  // other session holds the lock.
  const bool writes = op == "load" || op == "load-rollback" || op == "commit" ||
                      op == "commit-confirmed" || op == "discard";
  if (writes && lockOwner_ != 0 && lockOwner_ != session) {
    return body(ErrorBody("configuration database locked by another session"));
  }
  if (op == "load") {
    // The text is logged before parsing, even when the load then reports errors.
    const std::string text = unescape(between(req, "<configuration-set>", "</configuration-set>"));
    loads_.push_back(text);
    std::string warnings, errors;
    int errorCount = 0;
    size_t from = 0;
    // The `<=` also handles the part after the last newline: "set a\nset b" yields both lines, and
    // a trailing '\n' only adds an empty line, which is skipped.
    while (from <= text.size()) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      std::string line = trim(std::string_view(text).substr(from, nl - from));
      from = nl + 1;
      if (line.empty()) continue;
      // Only the matching line is skipped; the other lines of the same load still change the
      // candidate.
      if (!opts_.LoadErrorWhen.empty() && has(line, opts_.LoadErrorWhen)) {
        ++errorCount;
        // Counted but not raised as an rpc-error: the count alone must fail the load.
        errors += "<message>syntax error: " + escape(line) + "</message>";
        continue;
      }
      // Only exact duplicates are skipped, so "set x 1" and "set x 2" both stay.
      if (line.rfind("set ", 0) == 0) {
        if (std::find(candidate_.begin(), candidate_.end(), line) == candidate_.end()) {
          candidate_.push_back(line);
        }
      } else if (line.rfind("delete ", 0) == 0) {
        // "delete interfaces ge-0/0/1" removes that line and any line beginning with it plus a
        // space, but not "set interfaces ge-0/0/10 ..."; lines starting with neither verb are
        // ignored.
        const std::string path = "set " + line.substr(7);
        auto gone = std::remove_if(candidate_.begin(), candidate_.end(), [&](const std::string& l) {
          return l == path || l.rfind(path + " ", 0) == 0;
        });
        // Nothing removed gives a warning, and the load still succeeds.
        if (gone == candidate_.end()) {
          warnings +=
              "<rpc-error><error-severity>warning</error-severity><error-path>[edit]</error-path>"
              "<error-message>statement not found</error-message></rpc-error>";
        }
        candidate_.erase(gone, candidate_.end());
      }
    }
    // Configured warnings are added to every load.
    for (const auto& w : opts_.LoadWarnings) {
      warnings += "<rpc-error><error-severity>warning</error-severity><error-message>" + escape(w) +
                  "</error-message></rpc-error>";
    }
    // On errors the results carry warnings, messages and the count, but no load-success.
    if (errorCount > 0) {
      return body(
          fmt::format("<load-configuration-results>{}{}<load-error-count>{}</load-error-count>"
                      "</load-configuration-results>",
                      warnings, errors, errorCount));
    }
    return body("<load-configuration-results>" + warnings +
                "<load-success/></load-configuration-results>");
  }
  if (op == "load-rollback") {
    // The rollback number in the request is not read: the most recent history entry is loaded into
    // the candidate, and running is left alone.
    candidate_ = history_.back();
    return body("<load-configuration-results><load-success/></load-configuration-results>");
  }
  if (op == "compare") {
    std::string out;
    if (compare_) {
      out = *compare_;
    } else {
      // Running lines missing from the candidate print as "delete ..." in running order, then new
      // candidate lines in candidate order: running "set a 1" and candidate "set a 2" give "delete
      // a 1\nset a 2\n".
      std::set<std::string> running(opts_.Running.begin(), opts_.Running.end());
      std::set<std::string> cand(candidate_.begin(), candidate_.end());
      for (const auto& l : opts_.Running) {
        if (!cand.count(l)) out += "delete " + l.substr(4) + "\n";
      }
      for (const auto& l : candidate_) {
        if (!running.count(l)) out += l + "\n";
      }
    }
    return body("<configuration-information><configuration-output>\n" +
                (compare_ ? out : escape(out)) +
                "</configuration-output></configuration-information>");
  }
  if (op == "commit-check") {
    // As on the router, a commit check confirms a pending commit confirmed, and the history
    // gets no entry for it.
    pending_.reset();
    return body("<commit-results><routing-engine/></commit-results>");
  }
  if (op == "commit-confirmed" || op == "commit") {
    // A commit confirmed over a pending one keeps the first one's base: the window's end goes
    // back to the configuration from before both.
    if (op == "commit-confirmed" && !pending_) pendingBase_ = opts_.Running;
    // An unchanged candidate adds no history entry but is still logged as a commit by "admin".
    if (candidate_ != opts_.Running) {
      history_.push_back(opts_.Running);
      opts_.Running = candidate_;
    }
    if (op == "commit-confirmed") {
      // The "0" prefix makes an absent timeout 0: "<confirm-timeout>5</confirm-timeout>" gives
      // stoi("05")=5, while 0 reverts on the very next request, since now() >= pendingAt_.
      pending_ = std::stoi("0" + between(req, "<confirm-timeout>", "</confirm-timeout>"));
      pendingAt_ = now();
      record("admin", fmt::format("commit confirmed, rollback in {}mins", *pending_));
    } else {
      // A plain commit confirms any pending window.
      pending_.reset();
      record("admin", "");
    }
    return body("<commit-results><routing-engine/></commit-results>");
  }
  if (op == "commit-information") return body(commitInformation());
  if (op == "uptime") {
    return body(
        fmt::format("<system-uptime-information{}><current-time>{}</current-time>"
                    "</system-uptime-information>",
                    kJunosNS, dateTime(now())));
  }
  if (op == "get-configuration") {
    // Only the candidate's policy-options is modelled; any other candidate get gets no reply from
    // here.
    if (!has(req, "<policy-options/>")) return std::nullopt;
    return body(policyOptionsXML(candidate_, false));
  }
  if (op == "discard") {
    // Any pending confirm window is not touched.
    candidate_ = opts_.Running;
    return ok();
  }
  if (op == "get-config") {
    // Running policy-options, honouring the SetPolicyOptions override.
    if (has(req, "<policy-options/>")) {
      return body("<data>" + policyOptionsXML(opts_.Running, true) + "</data>");
    }
    // These come from canned Replies and do not follow loads or commits; the first filter found
    // wins.
    for (const char* f : {"bgp", "interfaces", "routing-options"}) {
      if (has(req, fmt::format("<{}/>", f))) {
        auto it = opts_.Replies.find(f);
        return body("<data>" + (it == opts_.Replies.end() ? "" : it->second) + "</data>");
      }
    }
    // The part this responder models.
    return body("<data>" + policyOptionsXML(opts_.Running, true) + "</data>");
  }
  if (op == "get-configuration-set") {
    // Each running line ends with a newline, and the whole text is escaped.
    std::string text;
    for (const auto& l : opts_.Running) text += l + "\n";
    return body("<configuration-information><configuration-set>" + escape(text) +
                "</configuration-set></configuration-information>");
  }
  // The remaining ops, and the BGP ones when no peers are set, use canned Replies keyed by op
  // name; an op with no entry gets no reply.
  if (auto it = opts_.Replies.find(op); it != opts_.Replies.end()) return body(it->second);
  return std::nullopt;
}

JunosOptions DefaultJunosFixture() {
  JunosOptions o;
  // Peers is left empty, so the BGP and route answers come from the canned replies below.
  o.Running = {
      "set system host-name fixture-r1",
      "set interfaces ge-0/0/0 description uplink",
      "set interfaces ge-0/0/0 unit 0 family inet address 10.0.0.1/30",
      "set interfaces ge-0/0/1 unit 100 vlan-id 100",
      "set interfaces ge-0/0/1 unit 100 family inet filter input EDGE-IN",
      "set firewall family inet filter EDGE-IN term t1 then accept",
      "set policy-options prefix-list PFX-CUSTOMERS 192.168.10.0/24",
      "set policy-options policy-statement PEER-IMPORT then accept",
      "set policy-options policy-statement OPERATOR-OWN then accept",
      "set policy-options community COM-BLACKHOLE members 65535:666",
      "set protocols bgp group CORE type internal",
      "set protocols bgp group CORE neighbor 10.0.0.2 import PEER-IMPORT",
      "set protocols bgp group EDGE neighbor 10.0.1.2 peer-as 65010",
      "set routing-options static route 0.0.0.0/0 next-hop 10.0.0.2",
  };
  o.Replies["software"] =
      "<software-information><host-name>fixture-r1</host-name><product-model>mx204</product-model>"
      "<junos-version>22.4R1.10</junos-version></software-information>";
  // Same shape as neighborBlock: the Established peer carries "+179" and a rib, the Active one
  // neither.
  o.Replies["bgp-neighbors"] =
      "<bgp-information>"
      "<bgp-peer><peer-address>10.0.0.2+179</peer-address><peer-as>65001</peer-as>"
      "<peer-state>Established</peer-state><elapsed-time>1d 2:03:04</elapsed-time>"
      "<bgp-rib><name>inet.0</name><accepted-prefix-count>12</accepted-prefix-count>"
      "<advertised-prefix-count>3</advertised-prefix-count></bgp-rib></bgp-peer>"
      "<bgp-peer><peer-address>10.0.1.2</peer-address><peer-as>65010</peer-as>"
      "<peer-state>Active</peer-state><elapsed-time>5:00</elapsed-time></bgp-peer>"
      "</bgp-information>";
  // The seconds agree with elapsed(): 93784 prints "1d 2:03:04" and 300 prints "5:00".
  o.Replies["bgp-summary"] =
      "<bgp-information>"
      "<bgp-peer><peer-address>10.0.0.2</peer-address><peer-state>Established</peer-state>"
      "<elapsed-time junos:seconds=\"93784\">1d 2:03:04</elapsed-time></bgp-peer>"
      "<bgp-peer><peer-address>10.0.1.2</peer-address><peer-state>Active</peer-state>"
      "<elapsed-time junos:seconds=\"300\">5:00</elapsed-time></bgp-peer>"
      "</bgp-information>";
  o.Replies["interfaces-terse"] =
      "<interface-information>"
      "<physical-interface><name>ge-0/0/0</name><admin-status>up</admin-status>"
      "<oper-status>up</oper-status><logical-interface><name>ge-0/0/0.0</name>"
      "<admin-status>up</admin-status><oper-status>up</oper-status><address-family>"
      "<interface-address><ifa-local>10.0.0.1/30</ifa-local></interface-address>"
      "</address-family></logical-interface></physical-interface>"
      "<physical-interface><name>ge-0/0/1</name><admin-status>up</admin-status>"
      "<oper-status>down</oper-status><logical-interface><name>ge-0/0/1.100</name>"
      "<admin-status>up</admin-status><oper-status>down</oper-status></logical-interface>"
      "</physical-interface></interface-information>";
  // Returned for a get-config with an <interfaces/> filter; it stays fixed across loads.
  o.Replies["interfaces"] =
      "<configuration><interfaces><interface><name>ge-0/0/0</name><description>uplink"
      "</description><unit><name>0</name><family><inet><address><name>10.0.0.1/30</name>"
      "</address></inet></family></unit></interface><interface><name>ge-0/0/1</name>"
      "<unit><name>100</name><description>customer</description></unit></interface>"
      "</interfaces></configuration>";
  o.Replies["bgp"] =
      "<configuration><protocols><bgp><group><name>CORE</name><type>internal</type>"
      "<neighbor><name>10.0.0.2</name><import>PEER-IMPORT</import></neighbor></group>"
      "<group><name>EDGE</name><neighbor><name>10.0.1.2</name><peer-as>65010</peer-as>"
      "</neighbor></group></bgp></protocols></configuration>";
  o.Replies["routing-options"] =
      "<configuration><routing-options><static><route><name>0.0.0.0/0</name>"
      "<next-hop>10.0.0.2</next-hop></route></static></routing-options></configuration>";
  // Returned whatever neighbor-address the request names.
  o.Replies["bgp-neighbor-detail"] =
      "<bgp-information><bgp-peer><peer-address>10.0.0.2+179</peer-address>"
      "<peer-as>65001</peer-as><peer-state>Established</peer-state><flap-count>2</flap-count>"
      "<bgp-rib><name>inet.0</name><accepted-prefix-count>12</accepted-prefix-count>"
      "</bgp-rib></bgp-peer></bgp-information>";
  o.Replies["route-received"] =
      "<route-information><route-table><rt><rt-destination>203.0.113.0/24</rt-destination></rt>"
      "</route-table></route-information>";
  o.Replies["route-advertised"] =
      "<route-information><route-table><rt><rt-destination>198.51.100.0/24</rt-destination>"
      "</rt></route-table></route-information>";
  o.Replies["clear-bgp"] = "<ok/>";
  return o;
}

}  // namespace nimbrook::fakerouter
