// State collection and configuration discovery.
#include "internal/drivers/mikrotik/mikrotik.h"

namespace nimbrook::mikrotik {

base::Result<drivers::DeviceState> Driver::CollectState(const base::Context&,
                                                        const drivers::ManagedScope&) {
  return base::Fail(drivers::ErrUnsupported("CollectState", kPlatform).ToError());
}

base::Result<drivers::DiscoveredConfig> Driver::PullConfig(const base::Context&) {
  return base::Fail(drivers::ErrUnsupported("PullConfig", kPlatform).ToError());
}

}  // namespace nimbrook::mikrotik
