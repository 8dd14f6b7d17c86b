/*
 * Seals the plaintext credential file named by cfg.AuthFile via auth::EncryptAuthFile, using
 * output and key paths derived from that path. It then prints the resulting paths and the
 * follow-up steps on standard error.
 */
#include "cmd/agent/encrypt_auth_cmd.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "internal/auth/auth.h"

namespace nimbrook::agentcmd {

base::Status runEncryptAuthCmd(const config::Config& cfg) {
  const std::string& path = cfg.AuthFile;
  const std::string sealed = auth::EncryptedPath(path);
  const std::string key = auth::EncryptionKeyPath(path);

  fmt::print(stderr, "Reading plaintext credentials from {}...\n", path);
  // On success, count holds how many router entries were sealed. On failure its error is returned
  // as is, so only the first line has been printed.
  auto count = auth::EncryptAuthFile(path, sealed, key);
  if (!count) return base::Fail(count.error());

  fmt::print(stderr, "Sealed {} router credentials → {}\n", *count, sealed);
  fmt::print(stderr,
             "Encryption key minted at:    {} (keep this file safe — back it up alongside the "
             "encrypted blob)\n\n",
             key);
  fmt::print(stderr, "Next steps:\n");
  fmt::print(stderr, "  1. Restart the agent:   sudo systemctl restart nimbrook-agent\n");
  fmt::print(stderr, "  2. Confirm it loads OK: sudo journalctl -u nimbrook-agent -n 20\n");
  fmt::print(stderr, "  3. Remove plaintext:    sudo rm {}\n\n", path);
  fmt::print(stderr,
             "The encryption key is independent of your mTLS cert (brambleshore/nimbrook#630),\n");
  fmt::print(stderr, "so cert renewal does NOT invalidate the encrypted file.\n");
  // Flushing makes sure every guidance line is written before the status goes back.
  std::fflush(stderr);
  return base::Ok();
}

}  // namespace nimbrook::agentcmd
