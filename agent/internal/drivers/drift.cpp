/*
 * Words the drift guard's findings: DriftResult joins three finding lists into one summary,
 * WhatDiffers and NotTakenBack word single findings, and SameValue decides when a deploy's value
 * and the router's printout count as one value. They match on exact text, on a placeholder on the
 * deploy's side, or on equal CanonicalValue spellings.
 */
#include "internal/drivers/drift.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/drivers/normalize.h"

namespace nimbrook::drivers {

namespace {

// An empty list adds nothing, not even a separator. Past kDriftNamed names it counts the rest, so
// 11 names end "X10 and 1 more".
void appendNamed(std::string& out, std::string_view what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  if (!out.empty()) out += "; ";
  out += what;
  out += ": ";
  for (size_t i = 0; i < names.size() && i < kDriftNamed; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kDriftNamed) out += fmt::format(" and {} more", names.size() - kDriftNamed);
}

// Cut to a length a summary carries, on a character boundary.
std::string shortText(std::string_view v) {
  constexpr size_t kMax = 80;
  if (v.size() <= kMax) return std::string(v);
  // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut at 80 never splits a
  // character.
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
  return std::string(v.substr(0, n)) + "...";
}

std::string quoted(const std::string* v) {
  return v == nullptr ? std::string("nothing") : fmt::format("\"{}\"", shortText(*v));
}

}  // namespace

bool SecretPlaceholder(std::string_view v) {
  // The closing braces count only after the opening marker, so an opening alone, or "}}" only
  // before it, is no placeholder.
  const size_t at = v.find("{{nbrk-secret:");
  return at != std::string_view::npos && v.find("}}", at) != std::string_view::npos;
}

std::string CanonicalValue(std::string_view v) {
  if (v == "yes" || v == "true") return "true";
  if (v == "no" || v == "false") return "false";
  // When CanonicalPrefix gives nothing back, text with a slash stays as written.
  if (v.find('/') != std::string_view::npos) {
    if (std::string p = CanonicalPrefix(v); !p.empty()) return p;
    return std::string(v);
  }
  // A bare address gets a full mask for CanonicalPrefix (/128 if it has a colon, else /32), and
  // the mask is cut off again at the last slash: "2001:DB8::1" goes in as "2001:DB8::1/128".
  if (IsIPAddress(v)) {
    const bool six = v.find(':') != std::string_view::npos;
    std::string p = CanonicalPrefix(std::string(v) + (six ? "/128" : "/32"));
    if (!p.empty()) return p.substr(0, p.rfind('/'));
  }
  return std::string(v);
}

bool SameValue(std::string_view wrote, std::string_view holds) {
  // Only the deploy's side is checked for a placeholder.
  return wrote == holds || SecretPlaceholder(wrote) ||
         CanonicalValue(wrote) == CanonicalValue(holds);
}

bool SameWords(const std::vector<std::string>& wrote, const std::vector<std::string>& holds) {
  if (wrote.size() != holds.size()) return false;
  for (size_t i = 0; i < wrote.size(); ++i) {
    if (!SameValue(wrote[i], holds[i])) return false;
  }
  return true;
}

std::string WhatDiffers(std::string_view name, const std::vector<std::string>& wrote,
                        const std::vector<std::string>& holds, bool ordered) {
  const std::string *a = nullptr, *b = nullptr;
  // The first pair that SameValue rejects marks both sides. A side that ran out stays null and
  // reads "nothing".
  if (ordered) {
    size_t i = 0;
    while (i < wrote.size() && i < holds.size() && SameValue(wrote[i], holds[i])) ++i;
    if (i < wrote.size()) a = &wrote[i];
    if (i < holds.size()) b = &holds[i];
  } else {
    // Out of order, membership is by exact text, not SameValue, and each side names its first
    // entry the other lacks.
    const std::multiset<std::string_view> w(wrote.begin(), wrote.end()),
        h(holds.begin(), holds.end());
    for (const auto& x : wrote) {
      if (!h.contains(x)) {
        a = &x;
        break;
      }
    }
    for (const auto& x : holds) {
      if (!w.contains(x)) {
        b = &x;
        break;
      }
    }
  }
  return fmt::format("{}: the deploy wrote {}, the router holds {}", name, quoted(a), quoted(b));
}

std::string NotTakenBack(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  // Lines are joined with "; " and capped at kDriftNamed, as appendNamed does.
  std::string out = "not taken back by the revert: ";
  for (size_t i = 0; i < lines.size() && i < kDriftNamed; ++i) {
    if (i > 0) out += "; ";
    out += lines[i];
  }
  if (lines.size() > kDriftNamed) out += fmt::format(" and {} more", lines.size() - kDriftNamed);
  return out;
}

DiffResult DriftResult(const DriftFindings& f) {
  DiffResult d;
  // Findings go in the fixed order missing, extra, changed, and any finding sets HasDiff and
  // returns here.
  appendNamed(d.Summary, "missing on the router", f.Missing);
  appendNamed(d.Summary, "on the router, not in the cancelled deploy", f.Extra);
  appendNamed(d.Summary, "changed on the router", f.Changed);
  d.HasDiff = !d.Summary.empty();
  if (d.HasDiff) return d;
  // With no finding, Compared tells an empty comparison from a clean one, and a count of 1 drops
  // the plural s.
  if (f.Compared == 0) {
    d.NothingCompared = true;
    d.Summary =
        "nothing to compare: the cancelled deploy defines no managed object and the router holds "
        "none";
  } else {
    d.Summary = fmt::format("no drift: {} managed object{} compared with the cancelled deploy",
                            f.Compared, f.Compared == 1 ? "" : "s");
  }
  return d;
}

std::string NotOnDevice(std::string_view object) {
  return fmt::format(
      "deploy reported success but {} is not on the device -- the configuration was not applied",
      object);
}

std::string StillOnDevice(std::string_view object) {
  return fmt::format(
      "deploy reported success but {} is still on the device -- its removal was not applied",
      object);
}

}  // namespace nimbrook::drivers
