// The IOS XE NETCONF readers on one core: the native-configuration walk and the static-route
// walk over a synthetic 50 MB get-config reply, and the BGP operational reader over 10,000
// neighbours. Reports bytes per second of reply text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "internal/drivers/iosxe/xml_parsers.h"

namespace {

namespace x = nimbrook::iosxe;

// Both synthetic replies below are wrapped in this same NETCONF rpc-reply and data envelope, so
// each reader sees a whole reply rather than a bare body.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc-reply message-id=\"100\" "
    "xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><data>";
constexpr char kTail[] = "</data></rpc-reply>";

// The function-local static builds the 50 MB text once, on the first call, and both
// native-configuration benchmarks then read the same bytes, so the build is never inside a timed
// loop.
const std::string& config() {
  static const std::string text = [] {
    std::string s = kHead;
    s += "<native xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-native\">";
    // Reserving past 50 MiB lets the last block, which can overshoot the mark, and the closing
    // tags fit without a reallocation that would briefly need two buffers.
    s.reserve((50u << 20) + 4096);
    for (int i = 0; s.size() < (50u << 20); ++i) {
      const int a = i % 250, b = (i / 250) % 250;
      s += fmt::format(
          "<vrf><definition><name>V{0}</name><rd>65000:{0}</rd></definition></vrf>"
          "<interface><GigabitEthernet><name>1/0/{0}</name><description>link {0}</description>"
          "<channel-group><number>{1}</number></channel-group><mpls><ip/></mpls>"
          "</GigabitEthernet></interface>"
          "<ip><community-list><standard><name>CL-{0}</name><permit><permit-list>65000:{2}"
          "</permit-list></permit></standard></community-list>"
          "<prefix-list><prefixes><name>PL-{0}</name><seq><no>5</no><action>permit</action>"
          "<ip>10.{1}.{2}.0/24</ip><le>32</le></seq></prefixes></prefix-list>"
          "<route><ip-route-interface-forwarding-list><prefix>10.{1}.{2}.0</prefix>"
          "<mask>255.255.255.0</mask><fwd-list><fwd>192.0.2.{2}</fwd></fwd-list>"
          "</ip-route-interface-forwarding-list></route></ip>"
          "<route-map><name>RM-{0}</name></route-map>"
          "<router><bgp><id>65000</id><neighbor><id>10.{1}.{2}.2</id><route-map><inout>in"
          "</inout><route-map-name>RM-{0}</route-map-name></route-map></neighbor></bgp>"
          "<ospf><id>{0}</id></ospf></router>\n",
          i, a, b);
    }
    // The native and envelope closing tags are appended only after the loop, so the reply is well
    // formed only once the lambda returns.
    s += "</native>";
    s += kTail;
    return s;
  }();
  return text;
}

const std::string& bgpOper() {
  static const std::string text = [] {
    std::string s = kHead;
    s += "<bgp-state-data xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper\"><neighbors>";
    for (int i = 0; i < 10000; ++i) {
      s += fmt::format(
          "<neighbor><afi-safi>ipv4-unicast</afi-safi><vrf-name>default</vrf-name>"
          "<neighbor-id>10.{}.{}.2</neighbor-id><up-time>1d02h</up-time>"
          "<session-state>fsm-established</session-state><prefix-activity><sent>"
          "<current-prefixes>{}</current-prefixes></sent><received><current-prefixes>{}"
          "</current-prefixes></received></prefix-activity></neighbor>",
          i / 250, i % 250, i, i * 2);
    }
    s += "</neighbors><address-families><address-family><bgp-neighbor-summaries>";
    for (int i = 0; i < 10000; ++i) {
      s += fmt::format(
          "<bgp-neighbor-summary><id>10.{}.{}.2</id><as>{}</as>"
          "</bgp-neighbor-summary>",
          i / 250, i % 250, 64512 + i);
    }
    s += "</bgp-neighbor-summaries></address-family></address-families></bgp-state-data>";
    s += kTail;
    return s;
  }();
  return text;
}

// Only f(text) is timed; DoNotOptimize keeps each result alive, and bytes processed is iterations
// times the reply's size, so the rate is reply bytes per second.
template <class F>
void run(benchmark::State& state, const std::string& text, F f) {
  for (auto _ : state) benchmark::DoNotOptimize(f(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_ParseIosXeNativeConfig(benchmark::State& s) {
  run(s, config(), [](const std::string& t) { return x::ParseIosXeNativeConfig(t); });
}
void BM_ParseIosXeNativeStaticRoutes(benchmark::State& s) {
  run(s, config(), [](const std::string& t) { return x::ParseIosXeNativeStaticRoutes(t); });
}
void BM_parseXEBGPOper10k(benchmark::State& s) {
  run(s, bgpOper(), [](const std::string& t) { return x::parseXEBGPOper(t); });
}

// No iteration count is set here, so the library chooses how many passes to time.
BENCHMARK(BM_ParseIosXeNativeConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIosXeNativeStaticRoutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parseXEBGPOper10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
