// The text masker over 10 MB of router text, in each mode its callers use: a running
// configuration full of secrets and of words that only look like one, and texts made of one
// form repeated, which a masker that looks back or ahead without bound would take in quadratic
// time.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/drivers/redact.h"

namespace {

constexpr size_t kBytes = 10 << 20;

std::string repeated(std::string_view unit) {
  std::string text;
  text.reserve(kBytes + unit.size());
  while (text.size() < kBytes) text += unit;
  return text;
}

std::string runningConfig() {
  return repeated(
      "key chain KC\n key 1\n  key-string 7 0822455D0A16\n!\n"
      "ntp server vrf MGMT 10.0.0.1 key 1 prefer\nntp trusted-key 1 - 5\n"
      "tacacs server T\n address ipv4 10.0.0.1\n key 7 0822455D0A16\n"
      "crypto key generate rsa modulus 2048\ncrypto isakmp key 6 AbCd address 10.0.0.2\n"
      " neighbor 192.0.2.1 password 7 02050D480809\n"
      "snmp-server community N3tw0rk RO 10\nroute-map RM-KEY permit 10\n"
      " set community 65000:1 additive\n% Password expiry warning\nPassword: ExecPw\r\n"
      "set security macsec connectivity-association CA1 pre-shared-key ckn abcd cak \"$9$C\"\n"
      "set system login password minimum-length 8\n"
      "{\"op\": \"set\", \"path\": [\"vpn\", \"ipsec\", \"psk\", \"N\", \"secret\", \"X\"]}\n"
      "> Authorization: Bearer eyJhbGciOi.eyJzdWIi\r\n"
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n");
}

void mask(benchmark::State& state, const std::string& text, nimbrook::drivers::BareValue bare,
          nimbrook::drivers::Markup markup) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(nimbrook::drivers::RedactSecrets(text, bare, markup));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RunningConfig(benchmark::State& state) {
  static const std::string text = runningConfig();
  mask(state, text, nimbrook::drivers::BareValue::ToBlank, nimbrook::drivers::Markup::kNone);
}
void BM_RunningConfigIOS(benchmark::State& state) {
  static const std::string text = runningConfig();
  mask(state, text, nimbrook::drivers::BareValue::ToLineEnd, nimbrook::drivers::Markup::kNone);
}
void BM_RunningConfigXml(benchmark::State& state) {
  static const std::string text = "<output>" + runningConfig() + "</output>";
  mask(state, text, nimbrook::drivers::BareValue::ToBlank, nimbrook::drivers::Markup::kXml);
}

// One form, repeated on one line or line after line.
void BM_Repeated(benchmark::State& state, std::string_view unit) {
  static thread_local std::string text;
  text = repeated(unit);
  mask(state, text, nimbrook::drivers::BareValue::ToBlank, nimbrook::drivers::Markup::kNone);
}
BENCHMARK(BM_RunningConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunningConfigIOS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunningConfigXml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, key_words, "key key ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, list_elements, "\"password\", \"md5\", ")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, begin_markers, "-----BEGIN ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, percent_passwords, "% Password % % ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, ntp_keys, "ntp server 10.0.0.1 key 1 key 2 ")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, key_chain_lines, "key chain KC\n key 1\n")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Repeated, colons, "password: password: ")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
