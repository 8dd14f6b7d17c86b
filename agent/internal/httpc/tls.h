#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/httpc/httpc.h"

namespace nimbrook::httpc::internal {

// What a client trusts and presents, resolved once when it is built.
struct TLSMaterial {
  bool insecure = false;
  bool system_roots = false;
  // The system's bundle file; empty when system roots are off or it cannot be read.
  std::string system_bundle_path;
  std::string system_bundle_pem;
  // Readable certificates of the extra bundles, re-encoded as PEM.
  std::string extra_pem;
  int extra_count = 0;
  // Client identity re-read at every handshake that asks for it; empty when none.
  std::string cert_file;
  std::string key_file;
  bool has_identity() const { return !cert_file.empty(); }
};

Result<std::shared_ptr<const TLSMaterial>> LoadTLSMaterial(const TLSOptions& opts);

// Where a handshake's loader failure is left for the request that made the connection.
struct LoaderErrorSlot {
  std::mutex mu;
  std::optional<base::Error> error;  // guarded by mu
};

// Installs the per-handshake client certificate loader on ctx (no-op without an identity),
// refuses renegotiation and turns the session cache off. slot may be null.
void ConfigureClientCtx(SSL_CTX* ctx, std::shared_ptr<const TLSMaterial> material,
                        std::shared_ptr<LoaderErrorSlot> slot);

// Loads and checks a certificate/key pair the way the handshake does; errors as TLSOptions says.
base::Status CheckKeyPair(const std::string& cert_file, const std::string& key_file);

}  // namespace nimbrook::httpc::internal
