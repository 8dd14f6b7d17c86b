#pragma once

// Shared between the web UI's source files; not part of the package's interface.

#include <concepts>
#include <kainjow/mustache.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/sso.h"

namespace nimbrook::webui {

namespace embedded {
const std::map<std::string_view, std::string_view>& EmbeddedFiles();
}

namespace internal {

using Data = kainjow::mustache::data;

// Renders the page set's frame with the page as its content block.
Status renderPage(std::string& out, std::string_view page, const Data& record);

// The records of the signed-in pages; a record's type names its page.
struct statusHTMLData {
  static constexpr std::string_view kPage = "status.html";
  Data fields;
};
struct routerListData {
  static constexpr std::string_view kPage = "routers.html";
  Data fields;
};
struct credsFormData {
  static constexpr std::string_view kPage = "credentials.html";
  Data fields;
};

// A record of a signed-in page: its type names the page.
template <class T>
concept PageRecord = requires(const T& record) {
  { T::kPage } -> std::convertible_to<std::string_view>;
  { record.fields } -> std::convertible_to<const Data&>;
};

// Renders the page that the record's type names with renderPage; a record of any other type
// does not compile.
template <PageRecord T>
Status renderedTemplates(std::string& out, const T& record) {
  return renderPage(out, T::kPage, record.fields);
}

// The error's text, or "" for none.
std::string errString(const std::optional<base::Error>& err);

// The four headers of a full page.
void setPageSecurityHeaders(httpd::Response& res);
// The fields every page record starts with.
Data commonData(const std::string& title, const std::string& agentID, const std::string& runtime,
                const std::string& version, const std::string& coreURL,
                const SessionPayload* session);
// "2026-01-01 12:00:00 UTC" in the host's zone; "Never" for the zero time.
std::string pageTime(base::WallTime t);
// RFC 3339 with up to nine fraction digits in the host's zone; the zero time as year 1.
std::string statusTime(base::WallTime t);
// JSON text with "<", ">", "&", U+2028 and U+2029 escaped.
std::string htmlSafeJSON(std::string_view json);
// The embedded files below "/static/" (both route tables serve them).
void serveStatic(const httpd::Request& req, httpd::Response& res);
// Puts serveStatic on "/static/" and everything below it in the route table.
void registerStatic(httpd::Mux& mux);

// Every reply of next carries Referrer-Policy: no-referrer (bootstrap URLs hold the token).
httpd::Handler withNoReferrer(httpd::Handler next);

// Whole-text checks of the enrolment form's values (callers trim first).
bool isAgentIDShape(std::string_view s);
bool isAgentTokenShape(std::string_view s);
// The enrolment form's hidden "csrf" value: base64url(HMAC-SHA256(bootstrap token, "csrf")).
std::string bootstrapCSRF(std::string_view bootstrapToken);
// A YAML double-quoted scalar whose value reads back as s, for any bytes.
std::string yamlDoubleQuoted(std::string_view s);
// Sets key of the root mapping in the YAML text to a double-quoted value, keeping every other
// byte: an existing value (quotes, tag and block scalar included) is replaced in place, a
// missing key is added after the mapping's last entry at its indentation. Errors as
// updateConfigYAMLWithEnrol names them ("parse config: ...", "config root not a mapping ...").
Status setStringField(std::string& text, std::string_view key, std::string_view value);

}  // namespace internal
}  // namespace nimbrook::webui
