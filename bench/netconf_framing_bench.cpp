// Decode of a 100 MB chunked (base:1.1) reply in 4 KiB chunks, from memory: the cost of the
// framing reader alone. Reports bytes per second of wire input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "internal/netconf/framing.h"

namespace {

std::string makeChunkedReply(size_t body_bytes, size_t chunk) {
  std::string body =
      "<rpc-reply message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">";
  const std::string route =
      "<rt><rt-destination>10.0.0.0/24</rt-destination><rt-entry><active-tag>*</active-tag>"
      "<protocol-name>BGP</protocol-name></rt-entry></rt>\n";
  while (body.size() + route.size() + 12 < body_bytes) body += route;
  body += "</rpc-reply>";
  std::string wire;
  wire.reserve(body.size() + body.size() / chunk * 8 + 16);
  for (size_t i = 0; i < body.size(); i += chunk) {
    size_t n = std::min(chunk, body.size() - i);
    wire += "\n#" + std::to_string(n) + "\n";
    wire.append(body, i, n);
  }
  wire += "\n##\n";
  return wire;
}

void BM_DecodeChunked100MB(benchmark::State& state) {
  static const std::string wire = makeChunkedReply(100u << 20, 4096);
  for (auto _ : state) {
    size_t pos = 0;
    // Reads return up to 32 KiB, as an SSH channel hands data over.
    nimbrook::netconf::FrameReader reader(
        [&](char* buf, size_t n) -> nimbrook::base::Result<size_t> {
          size_t take = std::min({n, size_t{32} << 10, wire.size() - pos});
          std::memcpy(buf, wire.data() + pos, take);
          pos += take;
          return take;
        });
    bool chunked = false;
    auto msg = reader.ReadMessage(&chunked);
    if (!msg) state.SkipWithError(msg.error().message().c_str());
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_DecodeChunked100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
