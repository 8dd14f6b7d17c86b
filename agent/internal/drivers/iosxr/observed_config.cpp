/*
 * Walks regex matches over text and rebuilds RPL text from a policy-repository XML reply.
 * forEachMatch steps through successive unanchored matches. forEachLineMatch first finds a
 * literal, then anchors the match at the start of the line holding it. Both pass capture groups to
 * a callback as string_views. xrRoutingPolicyToCLI finds each RPL element in a reply, decodes its
 * inner text with AppendUnescapedHTML and joins the pieces with newlines, which gives the text the
 * name and member readers parse.
 */
#include <algorithm>

#include "internal/drivers/iosxr/html_entities.h"
#include "internal/drivers/iosxr/observe_internal.h"
#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr {

namespace internal {

// Calls fn once per non-overlapping match, left to right, and stops at the first failed search.
// With captures == 0 the callback gets a single view of the whole match. Otherwise it gets one
// view per group, and a group that took no part becomes an empty view instead of a null one. The
// loop runs while pos <= size, so an empty match at the very end is still reported.
void forEachMatch(const RE2& re, std::string_view text, int captures,
                  const std::function<void(const std::string_view* groups)>& fn) {
  // Slot 0 receives the whole match, which the loop needs to find where the next search starts;
  // slots 1..captures hold the groups.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(captures) + 1);
  std::vector<std::string_view> views(static_cast<size_t>(captures));
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), captures + 1)) return;
    const re2::StringPiece whole = groups[0];
    // The match's end offset comes from pointer arithmetic against text, which is valid because
    // RE2 returns pieces that point into input.
    const size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    if (captures == 0) {
      const std::string_view m(whole.data(), whole.size());
      fn(&m);
    } else {
      for (int i = 0; i < captures; ++i) {
        const re2::StringPiece& g = groups[static_cast<size_t>(i) + 1];
        views[static_cast<size_t>(i)] =
            std::string_view(g.data() == nullptr ? "" : g.data(), g.size());
      }
      fn(views.data());
    }
    // An empty match is passed by one byte, so the search always moves on.
    pos = whole.empty() ? end + 1 : end;
  }
}

// This is the literal-guided form. Only lines containing literal are tried, and the pattern must
// match anchored at that line's start. Example: in "ab\n  route-policy X" with literal
// "route-policy ", q=5, the newline is at 2, so the anchored match is tried from 3 and the leading
// blanks are left for the pattern to consume.
void forEachLineMatch(const RE2& re, std::string_view literal, std::string_view text, int captures,
                      const std::function<void(const std::string_view* groups)>& fn) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(captures) + 1);
  std::vector<std::string_view> views(static_cast<size_t>(captures));
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t q = text.find(literal, pos);
    if (q == std::string_view::npos) return;
    const size_t nl = text.rfind('\n', q);
    const size_t lineStart = nl == std::string_view::npos ? 0 : nl + 1;
    // Never restarts before pos, so a line the previous match already consumed part of is not read
    // again from its beginning.
    const size_t start = std::max(pos, lineStart);
    if (!re.Match(input, start, text.size(), RE2::ANCHOR_START, groups.data(), captures + 1)) {
      // Moving only past this occurrence of the literal lets a later occurrence on the same or a
      // following line still be tried.
      pos = q + 1;
      continue;
    }
    const re2::StringPiece whole = groups[0];
    const size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    for (int i = 0; i < captures; ++i) {
      const re2::StringPiece& g = groups[static_cast<size_t>(i) + 1];
      views[static_cast<size_t>(i)] =
          std::string_view(g.data() == nullptr ? "" : g.data(), g.size());
    }
    fn(views.data());
    pos = whole.empty() ? end + 1 : end;
  }
}

}  // namespace internal

namespace {

// The open and close alternations are independent, so an element may close with a different name
// than it opened with. The lazy (?s) body stops at the first closing tag, even across newlines.
const RE2 kRPLElement(
    "(?s)<(?:rpl-route-policy|rpl-prefix-set|rpl-community-set|rplas-path-set|large-community-"
    "set-as-text)>(.*?)</(?:rpl-route-policy|rpl-prefix-set|rpl-community-set|rplas-path-set|"
    "large-community-set-as-text)>",
    RE2::Latin1);

}  // namespace

// A reply with none of the three markers is returned byte for byte. Otherwise the result holds
// only the decoded elements, each followed by a newline, and anything between elements is dropped.
std::string xrRoutingPolicyToCLI(std::string_view reply) {
  if (reply.find("<rpl-") == std::string_view::npos &&
      reply.find("<rplas-") == std::string_view::npos &&
      reply.find("<large-community-set-as-text>") == std::string_view::npos) {
    return std::string(reply);
  }
  std::string out;
  out.reserve(reply.size() / 2);
  // Every match opens with "<rpl" or the large-community tag, so only those places are tried,
  // each with a match anchored there; RE2 gives the bounds only (its fast automaton), and the
  // group is what lies between the opening tag's ">" and the closing tag's "</".
  constexpr std::string_view kLarge = "<large-community-set-as-text>";
  const re2::StringPiece input(reply.data(), reply.size());
  re2::StringPiece whole;
  size_t pos = 0;
  // The next large-community tag is found once and searched again only after pos passes it, so the
  // reply is not rescanned for that tag at every step.
  size_t large = reply.find(kLarge);
  while (pos < reply.size()) {
    if (large != std::string_view::npos && large < pos) large = reply.find(kLarge, pos);
    // npos is the largest size_t, so min picks whichever candidate comes first and is npos only
    // when both searches fail.
    const size_t cand = std::min(reply.find("<rpl", pos), large);
    if (cand == std::string_view::npos) break;
    if (!kRPLElement.Match(input, cand, reply.size(), RE2::ANCHOR_START, &whole, 1)) {
      // A well-formed opening tag that matches nothing has no closing tag after it: nor will
      // any later one.
      const std::string_view at = reply.substr(cand);
      static constexpr std::string_view kTags[] = {"<rpl-route-policy>", "<rpl-prefix-set>",
                                                   "<rpl-community-set>", "<rplas-path-set>",
                                                   "<large-community-set-as-text>"};
      for (std::string_view tag : kTags) {
        if (at.starts_with(tag)) return out;
      }
      // Here the text at cand is "<rpl" without one of the full opening tags, as in
      // "<rpl-prefix-set/>" or an attributed tag, so the search moves on by one byte.
      pos = cand + 1;
      continue;
    }
    const std::string_view m(whole.data(), whole.size());
    // The opening tag holds no '>', so the first '>' ends it, and the lazy body keeps the only
    // "</" at the closing tag. For "<rpl-community-set>a</rpl-community-set>", open is 19, close
    // is 20, and the text is "a".
    const size_t open = m.find('>') + 1;
    const size_t close = m.rfind("</");
    internal::AppendUnescapedHTML(out, m.substr(open, close - open));
    out.push_back('\n');
    // Resuming right after the whole element keeps the text inside one element from being taken as
    // the start of another.
    pos = cand + m.size();
  }
  return out;
}

}  // namespace nimbrook::iosxr
