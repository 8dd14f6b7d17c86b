// Reads arbitrary bytes as RouterOS API replies, every way the client reads them: kept whole
// (Print), counted as they stream, and row by row; Print and the count must agree on failing (a
// trap or "!fatal" fails both) and on the number of rows, and the row-by-row read too except
// that a missing menu is no rows there. RunArgs, which hands traps back as data, reads a copy.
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
  auto each = Client::ForConn(NewMemoryConn(bytes));
  const auto ctx = nimbrook::base::Context::Background();
  for (int i = 0; i < 64; ++i) {
    auto r = kept->Print(ctx, "/x/print");
    auto n = counted->CountRows(ctx, "/x/print");
    auto all = raw->RunArgs("/x/print");
    int64_t handed = 0;
    auto rows = each->PrintRows(ctx, "/x/print", {}, [&](Row&& row) {
      ++handed;
      return KeptBytes(row);
    });
    if (bool(r) != bool(n)) __builtin_trap();
    if (r && int64_t(r->size()) != *n) __builtin_trap();
    if (bool(rows) != (r || IsMissingMenu(r.error()))) __builtin_trap();
    if (r && handed != *n) __builtin_trap();
    if (!all) break;
    sentencesToMaps(std::move(*all));
  }
  return 0;
}
