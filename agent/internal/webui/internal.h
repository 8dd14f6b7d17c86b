#pragma once

// Shared between the web UI's source files; not part of the package's interface.

#include <kainjow/mustache.hpp>
#include <map>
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

}  // namespace internal
}  // namespace nimbrook::webui
