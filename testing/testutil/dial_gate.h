#pragma once

#include <memory>

#include "internal/base/clock.h"
#include "internal/drivers/dial_gate.h"

namespace nimbrook::testutil {

// A dial gate that paces nothing, so a test's many dials to one loopback host never wait on
// each other; failures still count in the routers' standings, on the clock given, with the
// back-offs exact (no jitter). The spacing, the standings and the jitter have tests of their
// own.
inline std::unique_ptr<drivers::DialGate> UnpacedGate(base::Clock& clock = base::SystemClock()) {
  auto gate = std::make_unique<drivers::DialGate>(
      clock, [](const base::Context& ctx, base::Duration) -> base::Status {
        if (auto e = ctx.Err()) return base::Fail(*e);
        return base::Ok();
      });
  gate->setJitter([] { return 0.0; });
  return gate;
}

}  // namespace nimbrook::testutil
