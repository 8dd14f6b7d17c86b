#pragma once

// Shared between the web UI's source files; not part of the package's interface.

#include <kainjow/mustache.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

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
  Data fields;
};
struct routerListData {
  Data fields;
};
struct credsFormData {
  Data fields;
};

// The C++ name of a type, for the error about a record renderedTemplates does not know.
std::string typeName(const std::type_info& t);

// Renders the page that the record's type names (status, routers or credential form) with
// renderPage; templateName is not looked at (callers pass "base.html"). Any other record type:
// "renderedTemplates: unknown data type <type>" and nothing written.
template <class T>
Status renderedTemplates(std::string& out, std::string_view /*templateName*/, const T& record) {
  if constexpr (std::is_same_v<T, statusHTMLData>) {
    return renderPage(out, "status.html", record.fields);
  } else if constexpr (std::is_same_v<T, credsFormData>) {
    return renderPage(out, "credentials.html", record.fields);
  } else if constexpr (std::is_same_v<T, routerListData>) {
    return renderPage(out, "routers.html", record.fields);
  } else {
    return base::Failf("renderedTemplates: unknown data type {}", typeName(typeid(T)));
  }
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
