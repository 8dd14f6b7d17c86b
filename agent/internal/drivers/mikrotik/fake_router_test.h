// The RouterOS fake with a driver for it, shared by the driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/drivers/mikrotik/mikrotik.h"
#include "testing/fakerouter/ros_fake.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/pause_clock.h"

namespace nimbrook::mikrotik::testkit {

using testutil::PauseClock;

struct FakeRouter {
  // Outlives the fake: its serving threads may still move the clock as they end.
  PauseClock clock;
  std::unique_ptr<drivers::DialGate> gate = testutil::UnpacedGate();
  std::unique_ptr<fakerouter::RosFake> fake;
  std::unique_ptr<Driver> d;
  base::Context ctx = base::Context::Background();

  FakeRouter() {
    auto f = fakerouter::RosFake::Start({});
    EXPECT_TRUE(f);
    if (f) fake = std::move(*f);
    d = std::make_unique<Driver>(clock, *gate);
  }
  // Dials the driver in and forgets what the dial sent.
  void connect(std::string platform = "") {
    auto s = d->Connect(ctx, {.Host = "127.0.0.1", .Port = fake->port(), .Platform = platform},
                        {.Username = "admin", .Password = "secret"});
    EXPECT_TRUE(s) << s.error().message();
    fake->ClearReceived();
  }
};

}  // namespace nimbrook::mikrotik::testkit
