#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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
// no drift but no match either: NothingCompared, and the summary says there was nothing to
// compare.
DiffResult DriftResult(const DriftFindings& f);

// Whether a value of the cancelled artifact holds a secret placeholder: the guard reads the
// artifact as it came, so such a value matches whatever the router holds.
bool SecretPlaceholder(std::string_view v);
// One spelling per value, as routers print them back: yes/no as true/false, a prefix or an
// address in its canonical form; any other text as it stands.
std::string CanonicalValue(std::string_view v);
// Whether what a deploy wrote and what the router prints are one value: the same canonical
// value, or a placeholder.
bool SameValue(std::string_view wrote, std::string_view holds);
// Whether two lines, as words, say the same: as many words, each pair SameValue.
bool SameWords(const std::vector<std::string>& wrote, const std::vector<std::string>& holds);
// "NAME: the deploy wrote A, the router holds B" for the first entry each side lacks ("nothing"
// where a side lacks none), each cut short; order apart, the first place they part.
std::string WhatDiffers(std::string_view name, const std::vector<std::string>& wrote,
                        const std::vector<std::string>& holds, bool ordered);
// The warning naming lines of a cancelled deploy that a revert leaves on the router; empty when
// there are none.
std::string NotTakenBack(const std::vector<std::string>& lines);

// A post-deploy validation's finding, worded alike on every platform: an object the artifact
// defines that the router lacks, and one the deploy removed that the router still holds.
std::string NotOnDevice(std::string_view object);
std::string StillOnDevice(std::string_view object);

}  // namespace nimbrook::drivers
