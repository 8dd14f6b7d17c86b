#include "internal/pki/enrollment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "internal/base/files.h"
#include "internal/httpc/httpc.h"
#include "internal/pki/pki.h"

namespace nimbrook::pki {

namespace {

constexpr std::chrono::seconds kNoCertSubmitWindow{300};
constexpr std::chrono::seconds kBundleCheckTimeout{30};

// Replaces the file at path, or the file its links end at (the links stay), under the link
// rule. A file replaced keeps its owner and group, and its mode as far as keep lets it through;
// a new one gets mode, and run as root with the service account known, root with the account's
// group reading (as the tools make files for the service).
base::AtomicWriteOptions writeOpts(mode_t mode, mode_t keep) {
  base::AtomicWriteOptions o;
  o.made_owner = base::MadeForService();
  o.mode = mode | (o.made_owner ? 0040 : 0);
  o.keep_owner = true;
  o.keep_mode = true;
  o.keep_mode_mask = keep;
  o.follow_links = true;
  return o;
}

// A key keeps at most read access for its group: never more, whatever an older file had.
constexpr mode_t kKeyKeep = 0640;

// Writes the new pair. When the certificate cannot be written after the key was, the old key
// goes back so the files on disk still belong together.
base::Status installPair(const std::string& keyPath, const std::string& keyPEM,
                         const std::string& certPath, const std::string& certPEM) {
  base::Result<std::string> oldKey = base::Fail(base::Error("no former key"));
  if (auto where = base::ResolveForWrite(keyPath); where && where->exists) {
    oldKey = base::ReadResolved(*where, 1 << 20);
  }
  if (auto st = base::WriteFileAtomic(keyPath, keyPEM, writeOpts(0600, kKeyKeep)); !st) {
    return base::Fail(base::wrap(st.error(), "writing key file"));
  }
  if (auto st = base::WriteFileAtomic(certPath, certPEM, writeOpts(0644, base::kKeepPublicMode));
      !st) {
    if (oldKey) {
      (void)base::WriteFileAtomic(keyPath, *oldKey, writeOpts(0600, kKeyKeep));
    } else if (auto where = base::ResolveForWrite(keyPath); where) {
      (void)base::RemoveResolved(*where);
    }
    return base::Fail(base::wrap(st.error(), "writing certificate"));
  }
  return base::Ok();
}

// A file of a pair that does not belong together, found for removal from the directory the
// link rule reaches (none when nothing is there). Run as root, only a regular file of root's with
// no other name: anything else may be another user's planting (a link to root's file, a hard
// link to it), and is left alone.
base::Result<std::optional<base::ResolvedPath>> mismatchedFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto where = base::ResolveForWrite(path);
  // A file that cannot be reached is not removed; the enrolment that follows says why.
  if (!where || !where->exists) return std::nullopt;
  if (::geteuid() == 0) {
    const struct stat& st = where->st;
    if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", where->path);
    if (st.st_uid != 0) {
      return base::Failf("{} belongs to uid {}, not to root", where->path, st.st_uid);
    }
    if (st.st_nlink > 1) {
      return base::Failf("{} has {} names (hard links)", where->path, st.st_nlink);
    }
  }
  return std::optional<base::ResolvedPath>(std::move(*where));
}

// Whether the agent still reaches its core when it trusts the bundle as the CA file (beside
// the system's roots, as every start builds its client): one handshake with the pair just
// installed, nothing sent. A bundle the core's chain does not verify against would fail every
// later call, the enrolment that could mend it included, so it is never saved.
base::Status bundleVerifiesCore(const base::Context& ctx, const config::Config& cfg,
                                const std::string& coreURL, const std::string& bundle) {
  auto tls = client::TLSConfig(cfg.CertFile, cfg.KeyFile, "");
  if (!tls) return base::Fail(tls.error());
  httpc::ClientOptions opts;
  opts.tls = std::move(*tls);
  opts.tls.ca_pem = bundle;
  opts.timeout = kBundleCheckTimeout;
  opts.use_env_proxy = false;
  opts.follow_redirects = false;
  auto probe = httpc::Client::New(std::move(opts));
  if (!probe) return base::Fail(probe.error());
  httpc::Request req;
  req.url = coreURL;
  req.connect_only = true;
  if (auto r = (*probe)->Do(ctx, req); !r) {
    return base::Fail(base::wrap(r.error(), "a handshake with the core trusting it failed"));
  }
  return base::Ok();
}

}  // namespace

base::Status performPKIEnrollment(const base::Context& ctx, const config::Config& cfg,
                                  client::CoreClient& client, const base::Logger& logger,
                                  const base::Clock& clock) {
  if (auto st = base::MkdirAll(base::DirName(cfg.CertFile), 0755); !st) {
    return base::Fail(base::wrap(st.error(), "creating cert directory"));
  }
  auto pending = GenerateKeyAndCSR(cfg.AgentID);
  if (!pending) return base::Fail(base::wrap(pending.error(), "generating key and CSR"));
  logger.Info("CSR generated", {{"key_file", cfg.KeyFile}});

  // A certificate about to expire may be refused at the handshake: submit without it.
  client::CoreClient* submitter = &client;
  std::shared_ptr<client::CoreClient> noCert;
  if (auto existing = LoadCertificate(cfg.CertFile);
      existing && ExpiresWithin(*existing, clock.Now(), kNoCertSubmitWindow)) {
    logger.Info(
        "existing cert is expired or about to expire — submitting CSR without presenting it");
    auto nc = client::CoreClient::NewWithoutClientCert(cfg.coreURL(), cfg.agentToken(), cfg.CAFile);
    if (nc) {
      noCert = std::move(*nc);
      submitter = noCert.get();
    } else {
      logger.Warn(
          "failed to build no-cert client, attempting CSR with the existing (likely expired) cert",
          {{"err", nc.error()}});
    }
  }

  auto answer = submitter->SubmitCSR(ctx, cfg.AgentID, pending->CSRPEM);
  if (!answer) return base::Fail(base::wrap(answer.error(), "submitting CSR to Core"));
  if (answer->CertPEM.empty()) {
    return base::Failf(
        "Core returned no certificate (check STEP_CA_URL or cryptography library on server)");
  }
  auto issued = ParseCertificatePEM(answer->CertPEM);
  if (!issued || !CertificateMatchesKey(*issued, pending->KeyPEM)) {
    return base::Failf("core returned a certificate that does not match the CSR key");
  }
  if (auto st = installPair(cfg.KeyFile, pending->KeyPEM, cfg.CertFile, answer->CertPEM); !st) {
    return st;
  }

  if (!answer->CABundle.empty() && !cfg.CAFile.empty()) {
    // The next start reaches the core at the configured URL, which a re-point may have moved
    // away from the one this client still uses.
    if (auto usable = bundleVerifiesCore(ctx, cfg, cfg.coreURL(), answer->CABundle); !usable) {
      logger.Warn("CA bundle not saved, keeping the current CA file",
                  {{"ca_file", cfg.CAFile}, {"err", usable.error()}});
    } else if (auto st = base::WriteFileAtomic(cfg.CAFile, answer->CABundle,
                                               writeOpts(0644, base::kKeepPublicMode));
               !st) {
      logger.Warn("failed to write CA bundle", {{"err", st.error()}});
    } else {
      logger.Info("CA bundle saved", {{"ca_file", cfg.CAFile}});
    }
  }
  logger.Info("PKI enrollment complete", {{"cert_file", cfg.CertFile}});
  return base::Ok();
}

void checkCertRenewal(const base::Context& ctx, const config::Config& cfg,
                      client::CoreClient& client, const base::Logger& logger,
                      const base::Clock& clock) {
  auto cert = LoadCertificate(cfg.CertFile);
  if (!cert) {
    logger.Warn("cert-renewal: cannot load cert, skipping check",
                {{"err", cert.error()}, {"path", cfg.CertFile}});
    return;
  }
  if (!NeedsRenewal(*cert, clock.Now())) {
    logger.Debug("cert-renewal: not yet due", {{"expires", FormatExpiry(*cert)}});
    return;
  }
  logger.Info("cert-renewal: due, submitting CSR", {{"expires", FormatExpiry(*cert)}});
  if (auto st = performPKIEnrollment(ctx, cfg, client, logger, clock); !st) {
    logger.Warn("cert-renewal: failed, will retry next tick",
                {{"err", st.error()},
                 {"action",
                  "if persistent, see nimbrook#611 — manual workaround is to mv the cert+key "
                  "aside and restart the agent"}});
    return;
  }
  client.CloseIdleConnections();
  logger.Info("cert-renewal: succeeded, idle connections closed for re-handshake");
}

base::Result<std::shared_ptr<client::CoreClient>> BuildCoreClient(const config::Config& cfg,
                                                                  const base::Logger& logger) {
  // Such a file is no error, but the operator who put it there meant it to be trusted.
  if (!cfg.CAFile.empty() && base::FileExists(cfg.CAFile)) {
    if (auto n = httpc::CACertificateCount(cfg.CAFile); n && *n == 0) {
      logger.Warn("ca_file holds no certificate; the system's roots alone are trusted",
                  {{"ca_file", cfg.CAFile}});
    }
  }
  const std::string coreURL = cfg.coreURL();
  const std::string token = cfg.agentToken();
  if (cfg.DemoMode) return client::CoreClient::NewWithoutClientCert(coreURL, token, cfg.CAFile);

  auto c = client::CoreClient::New(coreURL, token, cfg.CertFile, cfg.KeyFile, cfg.CAFile);
  if (!c &&
      c.error().message().find("private key does not match public key") != std::string::npos) {
    logger.Warn("cert/key pair mismatched — removing both and re-enrolling", {{"err", c.error()}});
    // Both are judged before either goes: a pair is removed whole or not at all.
    std::vector<base::ResolvedPath> doomed;
    for (const std::string& path : {cfg.CertFile, cfg.KeyFile}) {
      auto found = mismatchedFile(path);
      if (!found) {
        return base::Fail(base::wrap(
            found.error(), "cert/key pair mismatched, and run as root the agent deletes neither"));
      }
      if (*found) doomed.push_back(std::move(**found));
    }
    for (const auto& where : doomed) (void)base::RemoveResolved(where);
    c = client::CoreClient::New(coreURL, token, "", "", cfg.CAFile);
  }
  return c;
}

std::shared_ptr<client::CoreClient> EnrollAtStartup(const base::Context& ctx,
                                                    const config::Config& cfg,
                                                    std::shared_ptr<client::CoreClient> current,
                                                    const base::Logger& logger,
                                                    const base::Clock& clock) {
  if (cfg.DemoMode || cfg.AgentID.empty() || cfg.agentToken().empty() || cfg.CertFile.empty()) {
    return current;
  }
  if (!base::FileExists(cfg.CertFile)) {
    logger.Info("no agent certificate found — enrolling with Core PKI");
  } else {
    auto cert = LoadCertificate(cfg.CertFile);
    if (!cert || !NeedsRenewal(*cert, clock.Now())) return current;
    logger.Info("agent certificate due for renewal", {{"expires", FormatExpiry(*cert)}});
  }

  if (auto st = performPKIEnrollment(ctx, cfg, *current, logger, clock); !st) {
    // Shut-down cut the enrolment short; the agent does not continue, so say nothing more.
    if (ctx.Done()) return current;
    logger.Warn("PKI enrollment failed, continuing with bearer-token auth", {{"err", st.error()}});
    return current;
  }
  auto next = client::CoreClient::New(cfg.coreURL(), cfg.agentToken(), cfg.CertFile, cfg.KeyFile,
                                      cfg.CAFile);
  if (!next) {
    logger.Warn("failed to reinitialize mTLS client", {{"err", next.error()}});
    return current;
  }
  logger.Info("mTLS client initialized", {{"cert", cfg.CertFile}});
  return std::move(*next);
}

}  // namespace nimbrook::pki
