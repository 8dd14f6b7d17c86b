#include "internal/drivers/frr/load_output.h"

#include "internal/base/text.h"

namespace nimbrook::frr {

namespace {

// "%" lines of FRR 8.4's daemons and vtysh that say a line took, or that nothing was to do.
constexpr std::string_view kNoticeStarts[] = {"% Warning", "% WARNING", "%% Warning", "%% WARNING"};
constexpr std::string_view kNoticeParts[] = {"is deprecated and does nothing",
                                             "nothing to do here"};

// vtysh's own report of a line: "line 3: % Unknown command[4]: ...", "line 2: Failure to
// communicate[13] to bgpd, line: ...". It exits non-zero with them; they count all the same.
bool vtyshLineReport(std::string_view t) {
  if (!t.starts_with("line ")) return false;
  size_t i = 5, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  return digits > 0 && t.substr(i).starts_with(": ");
}

}  // namespace

bool loadNotice(std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  for (auto s : kNoticeStarts) {
    if (t.starts_with(s)) return true;
  }
  for (auto p : kNoticeParts) {
    if (t.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string_view> loadRefusals(std::string_view out) {
  std::vector<std::string_view> refusals;
  for (std::string_view line : base::Lines(out)) {
    const std::string_view t = base::TrimSpace(line);
    if ((t.starts_with("%") && !loadNotice(t)) || vtyshLineReport(t)) refusals.push_back(t);
  }
  return refusals;
}

}  // namespace nimbrook::frr
