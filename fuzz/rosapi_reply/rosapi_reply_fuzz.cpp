// Reads arbitrary bytes as RouterOS API replies, both ways the client reads them: kept whole
// (Print) and counted as they stream; the two must agree on failing (a trap or "!fatal" fails
// both) and on the number of rows. RunArgs, which hands traps back as data, reads a third copy.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/rosapi/rosapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::rosapi;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto kept = Client::ForConn(NewMemoryConn(bytes));
  auto counted = Client::ForConn(NewMemoryConn(bytes));
  auto raw = Client::ForConn(NewMemoryConn(bytes));
  const auto ctx = nimbrook::base::Context::Background();
  for (int i = 0; i < 64; ++i) {
    auto r = kept->Print("/x/print");
    auto n = counted->CountRows(ctx, "/x/print");
    auto all = raw->RunArgs("/x/print");
    if (bool(r) != bool(n)) __builtin_trap();
    if (r && int64_t(r->size()) != *n) __builtin_trap();
    if (!all) break;
    sentencesToMaps(std::move(*all));
  }
  return 0;
}
