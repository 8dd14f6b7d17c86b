#include "internal/drivers/iosxr/html_entities.h"
#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace internal {

void forEachMatch(const RE2& re, std::string_view text, int captures,
                  const std::function<void(const std::string_view* groups)>& fn) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(captures) + 1);
  std::vector<std::string_view> views(static_cast<size_t>(captures));
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), captures + 1)) return;
    const re2::StringPiece whole = groups[0];
    const size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    for (int i = 0; i < captures; ++i) {
      const re2::StringPiece& g = groups[static_cast<size_t>(i) + 1];
      views[static_cast<size_t>(i)] =
          std::string_view(g.data() == nullptr ? "" : g.data(), g.size());
    }
    fn(views.data());
    // An empty match is passed by one byte, so the search always moves on.
    pos = whole.empty() ? end + 1 : end;
  }
}

}  // namespace internal

namespace {

const RE2 kRPLElement(
    "(?s)<(?:rpl-route-policy|rpl-prefix-set|rpl-community-set|rplas-path-set|large-community-"
    "set-as-text)>(.*?)</(?:rpl-route-policy|rpl-prefix-set|rpl-community-set|rplas-path-set|"
    "large-community-set-as-text)>");

}  // namespace

std::string xrRoutingPolicyToCLI(std::string_view reply) {
  if (reply.find("<rpl-") == std::string_view::npos &&
      reply.find("<rplas-") == std::string_view::npos &&
      reply.find("<large-community-set-as-text>") == std::string_view::npos) {
    return std::string(reply);
  }
  std::string out;
  out.reserve(reply.size() / 2);
  internal::forEachMatch(kRPLElement, reply, 1, [&](const std::string_view* g) {
    internal::AppendUnescapedHTML(out, g[0]);
    out.push_back('\n');
  });
  return out;
}

}  // namespace nimbrook::iosxr
