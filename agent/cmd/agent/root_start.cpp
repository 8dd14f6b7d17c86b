#include "cmd/agent/root_start.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "internal/jobworker/worker.h"

namespace nimbrook::agentcmd {

std::vector<std::string> agentRootFiles(const config::Config& cfg, const std::string& configPath,
                                        const std::string& stateDir,
                                        const std::vector<std::string>& routerKeys) {
  std::vector<std::string> out = {configPath, config::LockPath(configPath)};
  if (!cfg.AuthFile.empty()) {
    out.push_back(cfg.AuthFile);
    out.push_back(auth::EncryptedPath(cfg.AuthFile));
    out.push_back(auth::EncryptionKeyPath(cfg.AuthFile));
    out.push_back(auth::LockPath(cfg.AuthFile));
  }
  for (const std::string& p :
       {cfg.CertFile, cfg.KeyFile, cfg.CAFile, cfg.RouterCAFile, cfg.KnownHostsPath()}) {
    if (!p.empty()) out.push_back(p);
  }
  const std::string certs = stateDir + "/" + kWebUICertDir;
  out.push_back(certs);
  for (const char* name : {"tls.key", "tls.crt", "chain.pem"}) out.push_back(certs + "/" + name);
  out.push_back(stateDir + "/bootstrap-token");
  out.push_back(stateDir + "/" + jobworker::kRestorePointDir);
  out.push_back(stateDir + "/" + kRouterWorkDir);
  std::set<std::string> seen(out.begin(), out.end());
  for (const auto& k : routerKeys) {
    if (!k.empty() && seen.insert(k).second) out.push_back(k);
  }
  return out;
}

std::vector<std::string> agentRootSecrets(const config::Config& cfg, const std::string& stateDir) {
  std::vector<std::string> out;
  if (!cfg.KeyFile.empty()) out.push_back(cfg.KeyFile);
  if (!cfg.AuthFile.empty()) out.push_back(auth::EncryptionKeyPath(cfg.AuthFile));
  out.push_back(stateDir + "/" + kWebUICertDir + "/tls.key");
  out.push_back(stateDir + "/bootstrap-token");
  return out;
}

namespace {

// A token or key file root would narrow, replace or delete: refused unless it is a regular file
// of root's with no other name, for another user may have made it a link (hard or soft) to a
// file root must neither lose nor hand out.
base::Status ownedByRootAlone(const std::string& path, const Flags& flags,
                              const EnvGetter& getenv) {
  auto where = base::ResolveForWrite(path);
  if (!where || !where->exists) return base::Ok();  // nothing there yet, or judged elsewhere
  const struct stat& st = where->st;
  std::string why;
  const std::string account = base::kServiceAccount;
  if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_uid != 0) {
    why = fmt::format("belongs to uid {}, not to root", st.st_uid);
  } else if (st.st_nlink > 1) {
    why = fmt::format("has {} names (hard links), and another may be a file root must not lose",
                      st.st_nlink);
  } else {
    return base::Ok();
  }
  return base::Failf(
      "refusing to work as root: {} {}; root would narrow, replace or delete it. Run the agent as "
      "the service account instead:\n  {}",
      where->path, why, runAsCommand(account, flags, getenv));
}

}  // namespace

base::Status checkAgentRunAsRoot(const config::Config& cfg, const Flags& flags,
                                 const std::string& stateDir, bool wizardRan,
                                 const EnvGetter& getenv) {
  if (::geteuid() != 0) return base::Ok();
  // The command printed runs the agent; the setup it was asked for is done by now.
  Flags command = flags;
  if (wizardRan) command.setup = false;
  if (auto s =
          checkRootTool(agentRootFiles(cfg, flags.config, stateDir, {}), command, "agent", getenv);
      !s) {
    return s;
  }
  // The credential store passed: the key files it names are read as secrets too.
  std::vector<std::string> keys;
  if (auto store =
          auth::LoadPreferEncrypted(cfg.AuthFile, auth::EncryptionKeyPath(cfg.AuthFile), nullptr)) {
    for (const auto& r : store->Routers) {
      if (!r.SSHKeyFile.empty()) keys.push_back(r.SSHKeyFile);
    }
  }
  if (auto s = checkRootTool(keys, command, "agent", getenv); !s) return s;
  for (const auto& secret : agentRootSecrets(cfg, stateDir)) {
    if (auto s = ownedByRootAlone(secret, command, getenv); !s) return s;
  }
  return base::Ok();
}

}  // namespace nimbrook::agentcmd
