#pragma once

// Enrolment of the agent's client certificate with the core, the periodic renewal pass and
// the start-up stages that build the core client and enrol when needed.

#include <memory>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/config/config.h"

namespace nimbrook::pki {

// Makes a new key and CSR, submits the CSR and installs the answer. The new key stays in
// memory until the core's certificate has arrived and matches it; only then are the key
// (0600) and the certificate written, each by temp-file-and-rename. Any failure leaves the old
// pair on disk untouched. Errors: "creating cert directory: ...", "generating key and CSR:
// ...", "submitting CSR to Core: ...", "Core returned no certificate (...)",
// "core returned a certificate that does not match the CSR key", "writing key file: ...",
// "writing certificate: ...". The answer's CA bundle replaces ca_file only when it is no
// larger than a start loads (httpc::kMaxPEMFileBytes), holds a certificate, and a handshake
// with the core at the configured URL (where the next start goes) trusting it succeeds;
// otherwise the old file stays and a Warn says why (the enrolment still succeeds). Files behind
// symlinks are replaced at the links' final targets, under the link rule of
// base::ResolveForWrite (a link another user planted is refused). Never changes `client`.
base::Status performPKIEnrollment(const base::Context& ctx, const config::Config& cfg,
                                  client::CoreClient& client, const base::Logger& logger,
                                  const base::Clock& clock = base::SystemClock());

// One pass of the certificate-renewal loop: enrols when the certificate is due and then
// closes the client's idle connections so the next handshake presents the new pair.
void checkCertRenewal(const base::Context& ctx, const config::Config& cfg,
                      client::CoreClient& client, const base::Logger& logger,
                      const base::Clock& clock = base::SystemClock());

// The core client start-up builds. A ca_file that holds no certificate adds nothing and is
// named in a Warn. Demo mode gets a client without a certificate. A key
// that does not belong to the certificate logs "cert/key pair mismatched — removing both and
// re-enrolling", deletes both files and builds a client without a certificate. The error of
// any other failure is returned; the caller logs "failed to build Core client" and exits 1.
base::Result<std::shared_ptr<client::CoreClient>> BuildCoreClient(const config::Config& cfg,
                                                                  const base::Logger& logger);

// Enrolment at start-up: outside demo mode, with agent id, agent token and cert_file set, enrols
// when the certificate file is missing or due, and returns the client to use from then on
// (a new mutual-TLS client after a successful enrolment, otherwise `current`).
std::shared_ptr<client::CoreClient> EnrollAtStartup(const base::Context& ctx,
                                                    const config::Config& cfg,
                                                    std::shared_ptr<client::CoreClient> current,
                                                    const base::Logger& logger,
                                                    const base::Clock& clock = base::SystemClock());

}  // namespace nimbrook::pki
