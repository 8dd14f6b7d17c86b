#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/webui/webui.h"

namespace nimbrook::client {
class CoreClient;
}

namespace nimbrook::webuicert {

using base::Result;
using base::Status;
using SANSource = std::function<std::vector<std::string>()>;

// The web UI's TLS certificate, issued by the core for the host's own addresses and renewed
// before it expires. Run is the only writer; handshakes and HasCert read under the lock.
class Manager : public webui::TLSCertProvider {
 public:
  // Loads a stored pair from <stateDir>/web-ui-cert when there is one (a Warn when what is
  // stored does not load, such as a key beside another certificate). Never fails.
  Manager(std::string stateDir, std::string agentID, std::shared_ptr<client::CoreClient> core,
          base::Logger log, base::Clock* clock = nullptr);

  bool HasCert() const override;
  std::shared_ptr<SSL_CTX> TLSConfig() override;
  // Mints at once, then again before expiry (or after the back-off); returns on cancellation.
  void Run(const base::Context& ctx, const SANSource& sans);

  Status mintOnce(const base::Context& ctx, const SANSource& sans);
  Status loadFromDisk();
  // Checks that certPEM belongs to key before anything is written, then replaces the three
  // files together or not at all (a failure leaves the former ones in place), and serves the
  // pair. Run as root with the service account known, files and a directory it makes are root's
  // with the account's group reading; a file it replaces keeps its owner, group and mode (less
  // any write bit for group and others, and for the key any bit for others).
  Status saveAndActivate(EVP_PKEY* key, const std::string& certPEM, const std::string& caBundle,
                         base::WallTime expiry);
  // How long Run waits next, given the back-off.
  base::Duration nextWait(base::Duration backoff) const;
  // Waits until the next mint is due (24 h before expiry but at least 5 min from now, or the
  // back-off while no certificate of known expiry is held), looking at the wall clock again at
  // least every 15 minutes. False when ctx ended first.
  bool waitForNextAttempt(const base::Context& ctx, base::Duration backoff) const;
  base::WallTime NotAfter() const;

  struct Held;

 private:
  std::string dir() const;

  std::string stateDir_;
  std::string agentID_;
  std::shared_ptr<client::CoreClient> core_;
  base::Logger log_;
  base::Clock* clock_;
  std::shared_ptr<Held> held_;
};

// A PKCS#10 request: CN "nimbrook-agent-<agentID>", SANs in order (IP literals as IP names).
Result<std::string> buildCSR(EVP_PKEY* key, const std::string& agentID,
                             const std::vector<std::string>& sans);

}  // namespace nimbrook::webuicert
