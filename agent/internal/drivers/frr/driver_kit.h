#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/drivers/driver.h"

// What the FRR driver's files share with each other and with the VyOS driver, which reads the
// same FRR underneath: line walking, lists without repeats, failed results.
namespace nimbrook::frr::internal {

// Calls fn(line) for every piece of text between "\n" bytes, the empty one after a final "\n"
// included, as views into text.
template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  for (std::string_view line : base::Lines(text)) fn(line);
}

// Appends name unless list holds it already: first-appearance order.
inline void addOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

inline drivers::DriverResult failResult(std::string msg) {
  drivers::DriverResult r;
  r.Status = drivers::kStatusFailed;
  r.Errors.push_back(std::move(msg));
  return r;
}

}  // namespace nimbrook::frr::internal
