// Reads arbitrary text as a VyOS API reply envelope and writes its data back as text; reads it
// as a configure reply and as a show command's output for their refusals.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/vyos/driver.h"
#include "internal/drivers/vyos/httpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::vyos;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto env = parseEnvelope(body)) dataAsText(env->Data);
  formEscape(body);
  parsePathFromSetCommand(body);
  refusedBeforeCommit(400, body);
  // A refusal is one "%" line of the output itself.
  if (std::string_view r = showRefusal(body);
      !r.empty() && (r.front() != '%' || r.find('\n') != std::string_view::npos ||
                     r.data() < body.data() || r.data() + r.size() > body.data() + body.size())) {
    __builtin_trap();
  }
  return 0;
}
