// Every reader of the core's answers, and the token's expiry reader, on arbitrary bytes:
// they must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/client/records.h"
#include "internal/registration/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)client::DecodeJob(in);
  (void)client::DecodeRouters(in);
  (void)client::DecodeWebUIPolicy(in);
  (void)client::DecodeWebUICertResponse(in);
  (void)client::DecodeCSRResult(in);
  (void)client::DecodeRefreshTokenResult(in);
  if (auto a = client::DecodeArtifact(in)) (void)a->ResolveSecrets();
  client::Artifact raw;
  raw.ConfigText = std::string(in);
  raw.Secrets["a.b:0123abcd-4567-89ef-ABCD-0123456789ab"] = "v";
  (void)raw.ResolveSecrets();
  (void)registration::tokenExpiry(in);
  return 0;
}
