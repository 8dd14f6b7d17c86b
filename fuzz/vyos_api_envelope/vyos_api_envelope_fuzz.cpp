// Reads arbitrary text as a VyOS API reply envelope and writes its data back as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/vyos/httpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::vyos;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto env = parseEnvelope(body)) dataAsText(env->Data);
  formEscape(body);
  parsePathFromSetCommand(body);
  return 0;
}
