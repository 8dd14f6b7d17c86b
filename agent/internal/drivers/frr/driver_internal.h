#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/driver.h"
#include "internal/drivers/frr/ssh.h"

// What the FRR driver's files share: the required daemons, line walking and result helpers.
namespace nimbrook::frr::internal {

inline const std::vector<std::string> kRequiredDaemons = {"zebra", "bgpd"};
inline constexpr auto kDaemonWait = std::chrono::seconds(3);
inline constexpr int kDaemonAttempts = 3;

template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(i, nl - i));
    i = nl + 1;
  }
}

inline void addOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

inline drivers::DriverResult failResult(std::string msg) {
  drivers::DriverResult r;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(std::move(msg));
  return r;
}

inline drivers::DriverResult notConnected() { return failResult("not connected"); }

inline base::Error errText(const sshcmd::Output& o) {
  return o.Err.value_or(base::Error("unknown failure"));
}

}  // namespace nimbrook::frr::internal
