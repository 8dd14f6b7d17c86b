/*
 * Builds the local web UI's HTML pages and its JSON status record. On first use, each listed page
 * template is spliced into the shared base layout at its content marker and parsed once into a
 * process-wide table, and renderPage looks pages up there by file name. The Manager handlers
 * gather the agent config, the current policy with its last fetch result, the key-set fetch time,
 * routers and the caller's session into a mustache record, or into ordered JSON for the status
 * record. Handlers set status 200 before rendering, so a render failure is only logged.
 */
#include <time.h>

#include <nlohmann/json.hpp>

#include "internal/auth/auth.h"
#include "internal/base/text.h"
#include "internal/webui/internal.h"
#include "internal/webui/webui.h"

namespace nimbrook::webui {

using httpd::Request;
using httpd::Response;
using internal::Data;
using kainjow::mustache::mustache;

namespace {

// Each name must exist as "templates/<name>" among the embedded files; the first one missing stops
// the parse and is reported by mustParsePages.
constexpr std::string_view kPageNames[] = {"status.html",      "routers.html",
                                           "credentials.html", "bootstrap_help.html",
                                           "enrol.html",       "signed_out.html"};

// Parsed once; immutable afterwards and shared by every request.
struct PageSets {
  // Keyed by page file name; std::less<> lets renderPage search with a string_view without
  // building a std::string.
  std::map<std::string, std::unique_ptr<mustache>, std::less<>> pages;
  // Set by the first failure; pages parsed before it stay in the map, and later ones are never
  // added.
  std::optional<base::Error> err;
};

const PageSets& pageSets() {
  // A function-local static is initialised exactly once, even with concurrent first callers, so
  // the parse and any error it records are fixed for the life of the process.
  static const PageSets sets = [] {
    PageSets s;
    const auto& files = embedded::EmbeddedFiles();
    auto base = files.find("templates/base.html");
    if (base == files.end()) {
      s.err = base::Error("template: base.html is not built in");
      return s;
    }
    for (std::string_view name : kPageNames) {
      auto page = files.find("templates/" + std::string(name));
      if (page == files.end()) {
        s.err = base::Errorf("template: {} is not built in", name);
        return s;
      }
      // A fresh copy of the layout for each page, because replace below rewrites it in place.
      std::string text(base->second);
      const std::string marker = "{{> content}}";
      // Only the first occurrence of the marker is replaced; the check sits inside the loop, so a
      // layout without the marker fails on the first page.
      size_t at = text.find(marker);
      if (at == std::string::npos) {
        s.err = base::Error("template: base.html does not call the content block");
        return s;
      }
      // The page text is pasted in before parsing, so its tags are parsed together with the layout
      // as one template.
      text.replace(at, marker.size(), page->second);
      auto m = std::make_unique<mustache>(text);
      if (!m->is_valid()) {
        s.err = base::Errorf("template: {}: {}", name, m->error_message());
        return s;
      }
      s.pages.emplace(std::string(name), std::move(m));
    }
    return s;
  }();
  return sets;
}

}  // namespace

// The first call anywhere runs the one-time parse; every call returns the same stored error or
// success.
Status mustParsePages() {
  const auto& s = pageSets();
  if (s.err) return base::Fail(*s.err);
  return base::Ok();
}

namespace internal {

// Appends to out rather than replacing it, and only after rendering succeeds, so on any failure
// out is left as it was.
Status renderPage(std::string& out, std::string_view page, const Data& record) {
  const auto& s = pageSets();
  auto it = s.pages.find(page);
  if (it == s.pages.end()) return base::Failf("unknown page template {}", base::Quote(page));
  std::string text = it->second->render(record);
  // Validity is checked again after rendering; the code reads errors met during rendering from the
  // template object, not from the returned text.
  if (!it->second->is_valid()) {
    return base::Failf("template: {}: {}", page, it->second->error_message());
  }
  out += text;
  return base::Ok();
}

// An absent error becomes the empty string, which the status record and page treat as no error.
std::string errString(const std::optional<base::Error>& err) { return err ? err->message() : ""; }

void registerStatic(httpd::Mux& mux) { mux.Handle("/static/", serveStatic); }

// Used by the status and router pages; the signed-out page sets only its content type and none of
// these headers.
void setPageSecurityHeaders(Response& res) {
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.Set("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
}

// Fields shared by every page layout. The Nav flags compare the title exactly, so "Status" marks
// the Status link active while a title such as "Signed out" marks none.
Data commonData(const std::string& title, const std::string& agentID, const std::string& runtime,
                const std::string& version, const std::string& coreURL,
                const SessionPayload* session) {
  Data d;
  d.set("Title", title);
  d.set("AgentID", agentID);
  d.set("Runtime", runtime);
  d.set("Version", version);
  d.set("CoreURL", coreURL);
  d.set("NavStatus", Data(title == "Status" ? Data::type::bool_true : Data::type::bool_false));
  d.set("NavRouters", Data(title == "Routers" ? Data::type::bool_true : Data::type::bool_false));
  d.set("NavCredentials",
        Data(title == "Credentials" ? Data::type::bool_true : Data::type::bool_false));
  // Without a session, Session is false rather than an object, so a template section on it renders
  // nothing.
  if (session != nullptr) {
    Data s;
    s.set("Name", session->Name);
    s.set("Role", session->Role);
    s.set("OrgID", session->OrgID);
    s.set("Sub", session->Sub);
    d.set("Session", s);
  } else {
    d.set("Session", Data(Data::type::bool_false));
  }
  return d;
}

// Human-readable local time for the HTML pages, shaped "YYYY-MM-DD HH:MM:SS" plus the zone
// abbreviation; the zero WallTime means nothing has happened yet and prints as Never.
std::string pageTime(base::WallTime t) {
  if (t == base::WallTime{}) return "Never";
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// RFC 3339 text in the host's zone for the JSON record; the zero WallTime maps to a fixed year-one
// UTC string instead of being converted.
std::string statusTime(base::WallTime t) {
  if (t == base::WallTime{}) return "0001-01-01T00:00:00Z";
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  // A zero offset keeps the plain UTC text, ending in Z.
  if (tm.tm_gmtoff == 0) return base::FormatRFC3339Nano(t);
  // The host's own zone: the UTC text shifted by the offset, "Z" replaced by "+hh:mm".
  std::string shifted = base::FormatRFC3339Nano(t + std::chrono::seconds(tm.tm_gmtoff));
  // Drops the trailing Z of the shifted UTC text.
  shifted.pop_back();
  // Worked example: an offset of -18000 s gives off 18000; 18000/3600 is 05 and (18000%3600)/60 is
  // 00, so the suffix is "-05:00".
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  return shifted +
         fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

std::string htmlSafeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // The whole three-byte sequence is replaced, so i skips its two continuation bytes; a first
      // byte without two bytes after it is copied as is.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal

// Session fields fall back to 0 and empty strings when the request has no session, so the record
// always has the same keys.
void Manager::handleStatus(Request& req, Response& res) {
  const SessionPayload* s = SessionFromContext(req);
  Policy p = policy_.Current();
  auto [fetchedAt, fetchErr] = policy_.LastFetch();
  // ordered_json keeps insertion order, so keys come out exactly in the order set below, which the
  // golden test relies on.
  nlohmann::ordered_json j;
  j["agent_id"] = cfg_.AgentID;
  j["jwks_fetched_at"] = internal::statusTime(jwks_.FetchedAt());
  j["runtime"] = cfg_.AgentRuntime;
  nlohmann::ordered_json sess;
  sess["exp"] = s ? s->ExpiresAt : 0;
  sess["org_id"] = s ? s->OrgID : "";
  sess["role"] = s ? s->Role : "";
  sess["user"] = s ? s->Name : "";
  j["session"] = sess;
  j["version"] = cfg_.AgentVersion;
  nlohmann::ordered_json pol;
  pol["mode"] = p.Mode;
  pol["bind"] = p.Bind;
  // An absent host list is sent as null, a present but empty one as [].
  pol["allowed_hosts"] =
      p.AllowedHosts ? nlohmann::ordered_json(*p.AllowedHosts) : nlohmann::ordered_json(nullptr);
  // tunnel_endpoint appears only when the policy has one.
  if (p.TunnelEndpoint) {
    nlohmann::ordered_json te;
    te["server_name"] = p.TunnelEndpoint->ServerName;
    te["ipv4"] = p.TunnelEndpoint->IPv4;
    te["ipv6"] = p.TunnelEndpoint->IPv6;
    pol["tunnel_endpoint"] = te;
  }
  j["web_ui_policy"] = pol;
  j["web_ui_policy_error"] = internal::errString(fetchErr);
  j["web_ui_policy_fetched_at"] = internal::statusTime(fetchedAt);
  res.Set("Content-Type", "application/json");
  res.status = 200;
  // Compact dump; invalid UTF-8 in any string is replaced instead of throwing, then the whole text
  // goes through htmlSafeJSON and gets a trailing newline.
  res.body = internal::htmlSafeJSON(
                 j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
             "\n";
}

// When a session exists, the Session set by commonData is replaced by an object that adds
// SessionExpires and leaves out Sub.
void Manager::handleStatusHTML(Request& req, Response& res) {
  const SessionPayload* s = SessionFromContext(req);
  Policy p = policy_.Current();
  auto [fetchedAt, fetchErr] = policy_.LastFetch();
  Data d = internal::commonData("Status", cfg_.AgentID, cfg_.AgentRuntime, cfg_.AgentVersion,
                                cfg_.CoreURL, s);
  // Only the "docker" runtime gets a display label; any other value is shown as configured.
  d.set("RuntimeLabel", cfg_.AgentRuntime == "docker" ? std::string("Docker") : cfg_.AgentRuntime);
  d.set("ModeOn", Data(p.Mode == "on" ? Data::type::bool_true : Data::type::bool_false));
  d.set("Bind", p.Bind);
  d.set("HasBind", Data(p.Bind.empty() ? Data::type::bool_false : Data::type::bool_true));
  // HasAllowedHosts is false both for no list and for an empty list, while AllowedHosts is always
  // a list, possibly empty.
  const bool hasHosts = p.AllowedHosts && !p.AllowedHosts->empty();
  d.set("HasAllowedHosts", Data(hasHosts ? Data::type::bool_true : Data::type::bool_false));
  Data hosts(Data::type::list);
  if (p.AllowedHosts) {
    for (const auto& h : *p.AllowedHosts) hosts.push_back(Data(h));
  }
  d.set("AllowedHosts", hosts);
  d.set("PolicyFetchedAt", internal::pageTime(fetchedAt));
  d.set("PolicyError", internal::errString(fetchErr));
  d.set("HasPolicyError", Data(fetchErr ? Data::type::bool_true : Data::type::bool_false));
  d.set("JWKSFetchedAt", internal::pageTime(jwks_.FetchedAt()));
  if (s != nullptr) {
    Data sess;
    sess.set("Name", s->Name);
    sess.set("Role", s->Role);
    sess.set("OrgID", s->OrgID);
    // ExpiresAt is read as seconds since the epoch.
    sess.set("SessionExpires",
             internal::pageTime(base::WallTime(std::chrono::seconds(s->ExpiresAt))));
    d.set("Session", sess);
  }
  internal::setPageSecurityHeaders(res);
  res.status = 200;
  if (auto r = internal::renderedTemplates(res.body, internal::statusHTMLData{std::move(d)}); !r) {
    requestLog().Error("status template render failed", {{"err", r.error()}});
  }
}

// With no Routers source it returns an empty list; store entries for router IDs not in the list
// are ignored.
std::vector<RouterSummary> Manager::listRoutersWithCredsFlag() const {
  if (!cfg_.Routers) return {};
  auto list = cfg_.Routers();
  auto store = auth::LoadPreferEncrypted(cfg_.AuthFilePath,
                                         auth::EncryptionKeyPath(cfg_.AuthFilePath), nullptr);
  // A store that cannot be loaded counts as empty, so every router shows no credentials instead of
  // the call failing.
  auth::AuthFile set = store ? *store : auth::AuthFile{};
  for (auto& r : list) {
    const auth::RouterCredential* c = set.Find(r.ID);
    // Whether an entry is usable is decided by Configured(), not by its mere presence.
    r.HasCredentials = c != nullptr && c->Configured();
  }
  return list;
}

void Manager::handleRouterList(Request& req, Response& res) {
  const SessionPayload* s = SessionFromContext(req);
  auto routers = listRoutersWithCredsFlag();
  Data d = internal::commonData("Routers", cfg_.AgentID, cfg_.AgentRuntime, cfg_.AgentVersion,
                                cfg_.CoreURL, s);
  Data list(Data::type::list);
  for (const auto& r : routers) {
    Data row;
    row.set("ID", r.ID);
    row.set("Host", r.Host);
    row.set("Platform", r.Platform);
    row.set("HasCredentials",
            Data(r.HasCredentials ? Data::type::bool_true : Data::type::bool_false));
    // Query-escaped here; the template escapes it once more for the attribute.
    row.set("EditHref", "/credentials?router_id=" + urlQueryEscape(r.ID));
    list.push_back(row);
  }
  d.set("Routers", list);
  // The count goes in as text for the page heading.
  d.set("RouterCount", std::to_string(routers.size()));
  d.set("HasRouters", Data(routers.empty() ? Data::type::bool_false : Data::type::bool_true));
  internal::setPageSecurityHeaders(res);
  res.status = 200;
  if (auto r = internal::renderedTemplates(res.body, internal::routerListData{std::move(d)}); !r) {
    requestLog().Error("router list render failed", {{"err", r.error()}});
  }
}

// Renders with no session, straight through renderPage; only the content type is set, not the
// headers from setPageSecurityHeaders.
void Manager::handleSignedOut(Request&, Response& res) {
  Data d = internal::commonData("Signed out", cfg_.AgentID, cfg_.AgentRuntime, cfg_.AgentVersion,
                                cfg_.CoreURL, nullptr);
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.status = 200;
  if (auto r = internal::renderPage(res.body, "signed_out.html", d); !r) {
    requestLog().Error("render signed_out failed", {{"err", r.error()}});
  }
}

}  // namespace nimbrook::webui
