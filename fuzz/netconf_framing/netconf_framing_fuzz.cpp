// Feeds arbitrary bytes to the NETCONF frame reader, delivered in pieces whose sizes come
// from the input itself, and reads messages until the stream ends or a read fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/netconf/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the largest piece a read returns (1..256), so boundaries land everywhere.
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  nimbrook::netconf::FrameReader reader(
      [&](char* buf, size_t n) -> nimbrook::base::Result<size_t> {
        size_t take = std::min({n, piece, input.size() - pos});
        std::memcpy(buf, input.data() + pos, take);
        pos += take;
        return take;
      },
      size_t{1} << 20);
  bool chunked = false;
  for (int i = 0; i < 64; ++i) {
    auto m = reader.ReadMessage(&chunked);
    if (!m) break;
  }
  return 0;
}
