#include "internal/drivers/drift.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrook::drivers {
namespace {

std::vector<std::string> names(const char* stem, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}", stem, i));
  return out;
}

TEST(DriftResult, NamesEachFindingAndSaysWhenNothingWasCompared) {
  struct Case {
    const char* name;
    DriftFindings f;
    bool hasDiff;
    std::string summary;
  };
  const Case cases[] = {
      {"nothing on either side",
       {},
       false,
       "nothing compared: the cancelled deploy defines no managed object and the router holds "
       "none"},
      {"all match",
       {.Compared = 1},
       false,
       "no drift: 1 managed object compared with the cancelled deploy"},
      {"every kind of finding, in a fixed order",
       {.Missing = {"PL-NEW"}, .Extra = {"RM-IN", "PL-IN"}, .Changed = {"CL-A"}, .Compared = 4},
       true,
       "missing on the router: PL-NEW; on the router, not in the cancelled deploy: RM-IN, PL-IN; "
       "changed on the router: CL-A"},
      // Ten names, then how many more: the summary ends up in a job's error, which is capped.
      {"eleven extra",
       {.Extra = names("X", 11), .Compared = 11},
       true,
       "on the router, not in the cancelled deploy: X1, X2, X3, X4, X5, X6, X7, X8, X9, X10 and 1 "
       "more"},
      {"exactly ten missing",
       {.Missing = names("M", 10), .Compared = 10},
       true,
       "missing on the router: M1, M2, M3, M4, M5, M6, M7, M8, M9, M10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiffResult d = DriftResult(c.f);
    EXPECT_EQ(d.HasDiff, c.hasDiff);
    EXPECT_EQ(d.Summary, c.summary);
  }
}

}  // namespace
}  // namespace nimbrook::drivers
