// Decodes arbitrary bytes as an eAPI reply, both ways the driver reads replies: the generic
// decoder (with the error detail) and the streaming route-entries reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/drivers/eos/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::eos;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto reply = decodeReply(body);
  if (reply) extractEapiErrorDetail(*reply);
  JSON generic = JSON::parse(body, nullptr, false);
  if (!generic.is_discarded() && generic.is_object() && generic.contains("error")) {
    const JSON& e = generic["error"];
    if (e.is_object() && e.contains("data")) extractEapiErrorDetail(e["data"]);
  }
  readRouteEntries(body);
  // The windowed walk must agree with the whole read wherever both succeed.
  std::string copy = body;
  auto whole = readRouteEntriesWhole(copy);
  for (size_t window : {size_t(1), size_t(64)}) {
    auto walked = readRouteEntriesWindowed(copy, window);
    if (whole && walked && *whole != *walked) __builtin_trap();
    if (whole && !walked) __builtin_trap();
  }
  return 0;
}
