#pragma once

// The token walk as it was first written, on a whole pugixml tree: kept only as the reference the
// one-pass walk is checked against (tests and the differential fuzz target), never linked into
// the agent. After a syntax error the tree walk guessed from the text which elements on its last
// path were still open, and guessed wrong for an end tag broken at the very end of the reply
// ("<r><v>1</>") or after a comment opening "<!-->"; the one-pass walk knows. CompareWalks tells
// that difference apart from any other.

#include <algorithm>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/drivers/iosxr/observed.h"

namespace nimbrook::iosxr::reference {

inline std::string_view localName(const char* name) {
  std::string_view n(name);
  if (const size_t colon = n.rfind(':'); colon != std::string_view::npos)
    n.remove_prefix(colon + 1);
  return n;
}

// Complete end tags in text[from, limit), plus one when the start tag at `from` closes itself;
// comments, CDATA sections, processing instructions and declarations are passed over.
inline size_t closingsAfter(std::string_view text, size_t from, size_t limit) {
  size_t n = 0;
  size_t i = from;
  bool first = true;
  auto skipTo = [&](std::string_view end) {
    const size_t at = text.find(end, i);
    i = at == std::string_view::npos || at + end.size() > limit ? limit : at + end.size();
  };
  while (i < limit) {
    const size_t lt = text.find('<', i);
    if (lt == std::string_view::npos || lt >= limit) break;
    i = lt;
    const std::string_view rest = text.substr(i, limit - i);
    if (rest.starts_with("<!--")) {
      skipTo("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipTo("]]>");
    } else if (rest.starts_with("<?")) {
      skipTo("?>");
    } else if (rest.starts_with("<!")) {
      skipTo(">");
    } else if (rest.starts_with("</")) {
      const size_t gt = text.find('>', i);
      if (gt == std::string_view::npos || gt >= limit) break;
      ++n;
      i = gt + 1;
    } else {
      // A start tag: attribute values may hold ">".
      char quote = 0;
      size_t j = i + 1;
      for (; j < limit; ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= limit) break;
      if (first && text[j - 1] == '/') ++n;
      i = j + 1;
    }
    first = false;
  }
  return n;
}

inline void xrTokenWalk(std::string_view reply, const XMLWalk& walk) {
  pugi::xml_document doc;
  const pugi::xml_parse_result res = doc.load_buffer(
      reply.data(), reply.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  // After an error the tree holds what was read before it. The elements on its last path that
  // never saw their end tag were still open: they get no end call.
  std::unordered_set<const void*> open;
  if (res.status != pugi::status_ok) {
    std::vector<pugi::xml_node> path;
    for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) {
      while (n && n.type() != pugi::node_element) n = n.previous_sibling();
      if (!n) break;
      path.push_back(n);
    }
    if (!path.empty()) {
      size_t limit = std::min(static_cast<size_t>(res.offset), reply.size());
      // An unclosed element at the end of the text is reported at its last byte.
      if (res.status == pugi::status_end_element_mismatch && limit + 1 >= reply.size()) {
        limit = reply.size();
      }
      const ptrdiff_t nameAt = path.back().offset_debug();
      const size_t start = nameAt > 0 ? static_cast<size_t>(nameAt - 1) : 0;
      const size_t closed = std::min(closingsAfter(reply, start, limit), path.size());
      for (size_t k = 0; k + closed < path.size(); ++k) open.insert(path[k].internal_object());
    }
  }
  auto isOpen = [&](const pugi::xml_node& n) {
    return !open.empty() && open.contains(n.internal_object());
  };
  // Iterative, so deep nesting cannot exhaust the stack.
  pugi::xml_node n = doc.first_child();
  while (n) {
    const pugi::xml_node_type t = n.type();
    if (t == pugi::node_element) {
      if (walk.Start) walk.Start(localName(n.name()));
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
      if (walk.End && !isOpen(n)) walk.End(localName(n.name()));
    } else if (t == pugi::node_pcdata || t == pugi::node_cdata) {
      if (walk.Text) walk.Text(n.value());
    }
    // Up to the next sibling, ending every element left on the way.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (!n || n.type() != pugi::node_element) {
        n = pugi::xml_node();
        break;
      }
      if (walk.End && !isOpen(n)) walk.End(localName(n.name()));
    }
    if (n) n = n.next_sibling();
  }
}

using Events = std::vector<std::string>;

// The events of a walk as text: "<name", "\"text", "/name".
template <class Walk>
Events Record(std::string_view reply, Walk walk) {
  Events out;
  walk(reply, XMLWalk{
                  .Start = [&](std::string_view n) { out.push_back("<" + std::string(n)); },
                  .Text = [&](std::string_view t) { out.push_back("\"" + std::string(t)); },
                  .End = [&](std::string_view n) { out.push_back("/" + std::string(n)); },
              });
  return out;
}

enum class Agreement {
  Same,
  // The reply has a syntax error, and the events differ only in end calls after the last start:
  // which elements still open at the error counted as ended.
  EndsAfterError,
  Different,
};

inline Agreement Compare(std::string_view reply) {
  const Events a = Record(reply, xrTokenWalk), b = Record(reply, nimbrook::iosxr::xrTokenWalk);
  if (a == b) return Agreement::Same;
  pugi::xml_document doc;
  if (doc.load_buffer(reply.data(), reply.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                      pugi::encoding_utf8)) {
    return Agreement::Different;
  }
  auto split = [](const Events& e) {
    size_t last = 0;  // just past the last start
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i][0] == '<') last = i + 1;
    }
    Events head(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(last));
    Events tail;
    for (size_t i = head.size(); i < e.size(); ++i) {
      if (e[i][0] != '/') tail.push_back(e[i]);
    }
    return std::pair{head, tail};
  };
  return split(a) == split(b) ? Agreement::EndsAfterError : Agreement::Different;
}

}  // namespace nimbrook::iosxr::reference
