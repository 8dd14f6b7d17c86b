#include "internal/drivers/drift.h"

#include <fmt/format.h>

namespace nimbrook::drivers {

namespace {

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

}  // namespace

DiffResult DriftResult(const DriftFindings& f) {
  DiffResult d;
  appendNamed(d.Summary, "missing on the router", f.Missing);
  appendNamed(d.Summary, "on the router, not in the cancelled deploy", f.Extra);
  appendNamed(d.Summary, "changed on the router", f.Changed);
  d.HasDiff = !d.Summary.empty();
  if (d.HasDiff) return d;
  if (f.Compared == 0) {
    d.Summary =
        "nothing compared: the cancelled deploy defines no managed object and the router holds "
        "none";
  } else {
    d.Summary = fmt::format("no drift: {} managed object{} compared with the cancelled deploy",
                            f.Compared, f.Compared == 1 ? "" : "s");
  }
  return d;
}

}  // namespace nimbrook::drivers
