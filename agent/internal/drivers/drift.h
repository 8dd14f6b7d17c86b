#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/drivers/driver.h"

// The cancel-rollback guard's finding, in one form for every driver that compares: a revert
// purges the managed objects the router holds and loads its own, so whatever an operator added,
// removed or changed among them since the cancel would be lost.
namespace nimbrook::drivers {

// How many objects of each finding a summary names before "and N more".
inline constexpr size_t kDriftNamed = 10;

struct DriftFindings {
  std::vector<std::string> Missing;  // the cancelled deploy defines them, the router lacks them
  std::vector<std::string> Extra;    // the router holds them, the cancelled deploy does not
  std::vector<std::string> Changed;  // both hold them, the router's entries differ
  size_t Compared = 0;               // objects looked at, each once, whichever side held it
};

// HasDiff when any finding is there, each named in Summary. Nothing compared on either side is
// no drift, and the summary says that nothing was compared.
DiffResult DriftResult(const DriftFindings& f);

}  // namespace nimbrook::drivers
