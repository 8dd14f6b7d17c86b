// The one-pass token walk of IOS XR replies against the tree walk it replaced: any input on
// which their events differ, other than in the ends the tree walk guessed after a syntax
// error, stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/drivers/iosxr/xml_walk_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::iosxr::reference;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Compare(text) == Agreement::Different) {
    std::fprintf(stderr, "token walks differ\n");
    std::abort();
  }
  return 0;
}
