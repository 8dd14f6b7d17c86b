// Reads arbitrary bytes as RouterOS API replies, both ways the client reads them: kept whole
// (RunArgs) and counted as they stream; the two must agree on the number of rows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/rosapi/rosapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::rosapi;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto kept = Client::ForConn(NewMemoryConn(bytes));
  auto counted = Client::ForConn(NewMemoryConn(bytes));
  for (int i = 0; i < 64; ++i) {
    auto r = kept->RunArgs("/x/print");
    auto n = counted->CountRows("/x/print");
    if (bool(r) != bool(n)) __builtin_trap();
    if (!r) break;
    int64_t rows = 0;
    for (const auto& s : *r) rows += s.Tag == "!re";
    if (rows != *n) __builtin_trap();
    sentencesToMaps(std::move(*r));
  }
  return 0;
}
