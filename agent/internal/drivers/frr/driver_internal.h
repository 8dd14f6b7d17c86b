#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/driver.h"
#include "internal/drivers/frr/driver_kit.h"
#include "internal/drivers/frr/ssh.h"

// What the FRR driver's files share beyond driver_kit.h: the required daemons, result helpers.
namespace nimbrook::frr::internal {

inline const std::vector<std::string> kRequiredDaemons = {"zebra", "bgpd"};
inline constexpr auto kDaemonWait = std::chrono::seconds(3);
inline constexpr int kDaemonAttempts = 3;

inline drivers::DriverResult notConnected() { return failResult("not connected"); }

inline base::Error errText(const sshcmd::Output& o) {
  return o.Err.value_or(base::Error("unknown failure"));
}

}  // namespace nimbrook::frr::internal
