/*
 * Builds an ObservedMPLS from the LDP and RSVP configuration replies. A protocol counts as present
 * when its reply text holds the protocol's root tag. Interface names come from two walks over
 * xrTokenWalk: LDP takes the text of every interface-name element, and RSVP takes only the text of
 * a name element whose direct parent is interface. The two lists are joined and passed to
 * NormalizeObservedMPLS; the tests show it sorting the list and dropping repeats.
 */
#include "internal/base/text.h"
#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/normalize.h"

namespace nimbrook::iosxr {

// Collects the trimmed text of each element named name, in document order, and skips empty values.
// depth counts open elements of that name, so text from child elements inside one is kept too:
// "<n>x &amp; <b>y</b> z</n>" gives "x & y z".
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
                               // An end tag with no open start of that name is ignored. An element
                               // still open when the walk stops on a broken reply never reaches
                               // End, so its text is lost.
                               if (n != name || depth == 0) return;
                               const std::string_view v = base::TrimSpace(buf);
                               if (!v.empty()) out.emplace_back(v);
                               --depth;
                             },
                     });
  return out;
}

// Keeps a stack of open element names. On each end tag, if the closing element is name and its
// parent is interface, the text gathered since the previous tag is emitted. For
// "<interface><name>Gi1</name><bandwidth><name>no</name></bandwidth>" only Gi1 is taken, because
// the second name's parent is bandwidth.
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
                               // The size check keeps an unmatched end from popping an empty
                               // stack. Clearing buf here means text between sibling tags is never
                               // joined to the next name.
                               if (!stack.empty()) stack.pop_back();
                               buf.clear();
                             },
                     });
  return out;
}

// Presence is a plain substring test: ldp counts when its reply holds "<mpls-ldp", and rsvp when
// its reply holds "<rsvp". "<data/>" therefore gives neither protocol and no interfaces.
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
  // Protocols go in as ldp before rsvp; the interface list may hold the same name from both
  // protocols before normalisation.
  auto [p, i] = drivers::NormalizeObservedMPLS(protocols, interfaces);
  drivers::ObservedMPLS m;
  m.Protocols = std::move(p);
  m.Interfaces = std::move(i);
  return m;
}

}  // namespace nimbrook::iosxr
