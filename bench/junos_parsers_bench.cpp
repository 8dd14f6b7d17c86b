// The Junos driver's readers over 64 MB inputs: each set-format reader over a synthetic set
// configuration, and the discovery readers over a policy-options and a BGP reply. Reports
// bytes per second of input, one core.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "internal/drivers/junos/parsers.h"

namespace {

namespace jn = nimbrook::junos;

constexpr size_t kSize = 64u << 20;

// Synthetic: lines of every kind the set readers look for, with names that repeat every
// thousand rounds so the results stay small while every line is read.
const std::string& setConfig() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kSize + 4096);
    for (size_t i = 0; t.size() < kSize; ++i) {
      const std::string n = std::to_string(i % 1000);
      const std::string ip =
          "10." + std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + ".1";
      t += "set protocols bgp group G" + n + " neighbor " + ip + " import P" + n + "\n";
      t += "set protocols bgp group G" + n + " family inet unicast export E" + n + "\n";
      t += "set firewall family inet filter F" + n + " term t from protocol tcp\n";
      t += "set interfaces ge-0/0/" + n + " unit " + n + " family inet filter input F" + n + "\n";
      t += "set interfaces ge-0/0/" + n + " unit 1 family inet filter output-list [ A" + n +
           " B ]\n";
      t += "set protocols ospf area 0.0.0.0 interface ge-0/0/" + n + ".0\n";
      t += "set policy-options community C" + n + " members 65000:" + n + "\n";
      t += "set policy-options as-path-group AG" + n + " as-path a \"^65000 " + n + "$\"\n";
      t += "set protocols mpls interface ge-0/0/" + n + ".0\n";
      t += "set interfaces ge-0/0/" + n + " unit 2 family mpls\n";
      t += "set routing-options static route 10." + std::to_string(i % 250) + ".0.0/16 next-hop " +
           ip + "\n";
      t += "set routing-instances V" + n + " instance-type vrf\n";
      t += "set system syslog file messages any notice\n";
    }
    return t;
  }();
  return text;
}

const std::string& policyOptionsReply() {
  static const std::string text = [] {
    std::string t = "<rpc-reply><data><configuration><policy-options>";
    t.reserve(kSize + 4096);
    for (size_t i = 0; t.size() < kSize; ++i) {
      const std::string n = std::to_string(i);
      t += "<prefix-list><name>PL" + n + "</name><prefix-list-item><name>10." +
           std::to_string(i % 250) + ".0.0/16</name></prefix-list-item></prefix-list>";
      t += "<route-filter-list><name>RF" + n +
           "</name><route-filter><address>10.1.0.0/16"
           "</address><prefix-length-range>/20-/24</prefix-length-range></route-filter>"
           "</route-filter-list>";
      t += "<community><name>C" + n + "</name><members>65000:" + n + "</members></community>";
      t += "<as-path-group><name>AG" + n +
           "</name><as-path><name>a</name><path>^65000 .*"
           "</path></as-path></as-path-group>";
      t += "<policy-statement><name>P" + n +
           "</name><term><name>t1</name><from><prefix-list>"
           "<name>PL" +
           n +
           "</name></prefix-list><protocol>bgp</protocol></from><then>"
           "<local-preference>200</local-preference><community><add/><community-name>C" +
           n + "</community-name></community><accept/></then></term></policy-statement>\n";
    }
    return t + "</policy-options></configuration></data></rpc-reply>";
  }();
  return text;
}

const std::string& bgpReply() {
  static const std::string text = [] {
    std::string t = "<rpc-reply><data><configuration><protocols><bgp>";
    t.reserve(kSize + 4096);
    for (size_t g = 0; t.size() < kSize; ++g) {
      t += "<group><name>G" + std::to_string(g) +
           "</name><type>external</type><import>I</import>"
           "<family><inet><unicast/></inet></family>";
      for (int i = 0; i < 50; ++i) {
        t += "<neighbor><name>10.0." + std::to_string(g % 250) + "." + std::to_string(i) +
             "</name><peer-as>65" + std::to_string(i) +
             "</peer-as><description>peer</description>"
             "<family><inet><unicast><prefix-limit><maximum>1000</maximum></prefix-limit>"
             "</unicast></inet></family></neighbor>\n";
      }
      t += "</group>";
    }
    return t + "</bgp></protocols></configuration></data></rpc-reply>";
  }();
  return text;
}

template <class Fn>
void run(benchmark::State& state, const std::string& input, Fn fn) {
  for (auto _ : state) {
    auto out = fn(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

#define SET_READER(Name)                                                       \
  void BM_##Name(benchmark::State& state) {                                    \
    run(state, setConfig(), [](const std::string& s) { return jn::Name(s); }); \
  }                                                                            \
  BENCHMARK(BM_##Name)->Unit(benchmark::kMillisecond)->Iterations(2);

SET_READER(ParseJunosBgpGroups)
SET_READER(ParseJunosBgpNeighborsConfigured)
SET_READER(ParseJunosFirewall)
SET_READER(ParseJunosIGP)
SET_READER(ParseJunosMPLS)
SET_READER(ParseJunosCommunityMembers)
SET_READER(ParseJunosAsPathMembers)
SET_READER(ParseJunosCommunityNames)
SET_READER(ParseJunosAsPathNames)
SET_READER(ParseJunosPolicyBindings)
SET_READER(ParseJunosStaticRoutes)
SET_READER(ParseJunosVRFs)

#define XML_READER(Name, Input)                                            \
  void BM_##Name(benchmark::State& state) {                                \
    run(state, Input(), [](const std::string& s) { return jn::Name(s); }); \
  }                                                                        \
  BENCHMARK(BM_##Name)->Unit(benchmark::kMillisecond)->Iterations(2);

XML_READER(parseCommunities, policyOptionsReply)
XML_READER(parsePrefixLists, policyOptionsReply)
XML_READER(parseASPaths, policyOptionsReply)
XML_READER(parsePolicyStatements, policyOptionsReply)
XML_READER(ParseJunosPrefixEntries, policyOptionsReply)
XML_READER(parseBGPConfig, bgpReply)

}  // namespace

BENCHMARK_MAIN();
