#include "internal/drivers/iosxr/driver.h"

namespace nimbrook::iosxr {

// Neighbour detail is not read from IOS XR: the refusal goes out without contacting the router.
base::Result<drivers::BGPNeighborDetail> Driver::GetNeighborDetail(const base::Context&,
                                                                   const std::string&) {
  return base::Fail(drivers::ErrUnsupported("GetNeighborDetail", kPlatformWord));
}

}  // namespace nimbrook::iosxr
