#pragma once

#include <fmt/format.h>

#include <string_view>

#include "internal/base/text.h"
#include "internal/client/records.h"
#include "internal/drivers/driver.h"

namespace nimbrook::drivers {

// The capability check of a driver that takes every artifact of its own platform as it stands:
// supported when the artifact names platform, else refused with an error naming both.
inline CapabilityResult PlatformCapability(const client::Artifact& a, std::string_view platform) {
  CapabilityResult r;
  if (a.Platform == platform) {
    r.Supported = true;
  } else {
    r.Errors.push_back(fmt::format("artifact is for platform {} but this driver handles {}",
                                   base::Quote(a.Platform), platform));
  }
  return r;
}

}  // namespace nimbrook::drivers
