#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/drift.h"

// The cancel-rollback guard's comparison of an FRR router with a cancelled deploy.
namespace nimbrook::frr {

// The managed objects a deploy's purge removes (route-map entries, prefix lists, community,
// large-community and AS-path lists), as the artifact defines them against the running
// configuration as FRR prints it. An object is missing, extra, or changed: a list's entries in
// order, each sequence number compared only where the artifact gave one (FRR numbers the others
// by fives); a route-map entry's lines as a set. Neighbours, interfaces and BGP settings are
// never compared. Pure and linear in the texts' length (entries of a list are sorted).
// outside, when given, gets the artifact's lines that define no managed object: a revert's
// purge leaves them on the router.
drivers::DriftFindings compareManaged(std::string_view artifact, std::string_view running,
                                      std::vector<std::string>* outside = nullptr);

}  // namespace nimbrook::frr
