#include <pugixml.hpp>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/normalize.h"

namespace nimbrook::iosxr {

namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  if (const size_t colon = n.rfind(':'); colon != std::string_view::npos)
    n.remove_prefix(colon + 1);
  return n;
}

// Complete end tags in text[from, limit), plus one when the start tag at `from` closes itself;
// comments, CDATA sections, processing instructions and declarations are passed over.
size_t closingsAfter(std::string_view text, size_t from, size_t limit) {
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

}  // namespace

void xrTokenWalk(std::string_view reply, const XMLWalk& walk) {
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

std::vector<std::string> xrCollectElementText(std::string_view reply, std::string_view name) {
  std::vector<std::string> out;
  int depth = 0;
  std::string buf;
  xrTokenWalk(reply, XMLWalk{
                         .Start =
                             [&](std::string_view n) {
                               if (n != name) return;
                               ++depth;
                               buf.clear();
                             },
                         .Text =
                             [&](std::string_view t) {
                               if (depth > 0) buf.append(t);
                             },
                         .End =
                             [&](std::string_view n) {
                               if (n != name || depth == 0) return;
                               const std::string_view v = base::TrimSpace(buf);
                               if (!v.empty()) out.emplace_back(v);
                               --depth;
                             },
                     });
  return out;
}

std::vector<std::string> xrCollectInterfaceNames(std::string_view reply) {
  std::vector<std::string> out;
  // Names are views into the walked document, valid for the whole walk.
  std::vector<std::string_view> stack;
  std::string buf;
  xrTokenWalk(reply, XMLWalk{
                         .Start =
                             [&](std::string_view n) {
                               stack.emplace_back(n);
                               buf.clear();
                             },
                         .Text = [&](std::string_view t) { buf.append(t); },
                         .End =
                             [&](std::string_view) {
                               if (stack.size() >= 2 && stack.back() == "name" &&
                                   stack[stack.size() - 2] == "interface") {
                                 const std::string_view v = base::TrimSpace(buf);
                                 if (!v.empty()) out.emplace_back(v);
                               }
                               if (!stack.empty()) stack.pop_back();
                               buf.clear();
                             },
                     });
  return out;
}

drivers::ObservedMPLS ParseIosXrMPLS(std::string_view ldp, std::string_view rsvp) {
  std::vector<std::string> protocols;
  std::vector<std::string> interfaces;
  if (ldp.find("<mpls-ldp") != std::string_view::npos) {
    protocols.push_back("ldp");
    for (auto& i : xrCollectElementText(ldp, "interface-name")) interfaces.push_back(std::move(i));
  }
  if (rsvp.find("<rsvp") != std::string_view::npos) {
    protocols.push_back("rsvp");
    for (auto& i : xrCollectInterfaceNames(rsvp)) interfaces.push_back(std::move(i));
  }
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  drivers::ObservedMPLS m;
  m.Protocols = std::move(p);
  m.Interfaces = std::move(i);
  return m;
}

}  // namespace nimbrook::iosxr
