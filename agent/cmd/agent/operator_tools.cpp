#include "cmd/agent/operator_tools.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "internal/configure/configure.h"
#include "internal/drivers/sshcmd/sshcmd.h"
#include "internal/wizard/wizard.h"

namespace nimbrook::agentcmd {

base::Status runSetupWizard(const std::string& configPath, wizard::Existing existing) {
  return wizard::Run(configPath, existing);
}

base::Status runSetupWizardAuto(const std::string& configPath, wizard::Existing existing) {
  return wizard::RunAuto(configPath, existing);
}

namespace {

// The name the system's user or group database gives id (getpwuid_r, getgrgid_r); empty when
// it knows none.
template <class Entry, class Id>
std::string nameOf(Id id, int (*lookup)(Id, Entry*, char*, size_t, Entry**), char* Entry::*name) {
  std::vector<char> buf(16384);
  Entry e{};
  Entry* found = nullptr;
  int rc;
  while ((rc = lookup(id, &e, buf.data(), buf.size(), &found)) == EINTR) {
  }
  return rc == 0 && found != nullptr ? std::string(found->*name) : std::string();
}

std::string userName(uid_t uid) {
  return nameOf<passwd, uid_t>(uid, ::getpwuid_r, &passwd::pw_name);
}
std::string groupName(gid_t gid) {
  return nameOf<group, gid_t>(gid, ::getgrgid_r, &group::gr_name);
}

// A word of a command line as a shell reads it: quoted only when it needs to be.
std::string shellWord(const std::string& w) {
  const bool plain = !w.empty() && w.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP"
                                       "QRSTUVWXYZ0123456789_-./:=+,@%") == std::string::npos;
  return plain ? w : sshcmd::ShellQuote(w);
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::vector<std::string> wizardFiles(const std::string& configPath) {
  return {configPath, base::DirName(configPath) + "/auth.yaml"};
}

std::vector<std::string> rootToolFiles(const config::Config& cfg, const Flags& flags) {
  std::vector<std::string> out = {cfg.AuthFile, auth::EncryptedPath(cfg.AuthFile),
                                  auth::EncryptionKeyPath(cfg.AuthFile),
                                  auth::LockPath(cfg.AuthFile)};
  if (flags.configure || flags.configureStatus) {
    for (const std::string& p : {cfg.CertFile, cfg.KeyFile, cfg.CAFile}) {
      if (!p.empty()) out.push_back(p);
    }
  }
  return out;
}

std::string runAsCommand(const std::string& account, const Flags& flags) {
  std::string cmd = "sudo -u " + shellWord(account) + " nimbrook-agent";
  for (const auto& [on, flag] :
       {std::pair{flags.setup, "-setup"}, std::pair{flags.configure, "-configure"},
        std::pair{flags.configureStatus, "-configure-status"},
        std::pair{flags.encryptAuth, "-encrypt-auth"}}) {
    if (on) cmd += std::string(" ") + flag;
  }
  if (flags.config != config::kDefaultConfigPath) {
    cmd += " -config " + shellWord(absolutePath(flags.config));
  }
  return cmd;
}

base::Status checkRootTool(const std::vector<std::string>& paths, const Flags& flags) {
  if (::geteuid() != 0) return base::Ok();
  for (const std::string& file : paths) {
    auto other = base::FindOtherWriter(file);
    if (!other) {
      return base::Fail(
          base::wrap(other.error(), "refusing to work as root: cannot tell who controls {}", file));
    }
    if (!*other) continue;
    const base::OtherWriter& w = **other;
    std::string who;
    std::string account = wizard::kServiceAccount;
    switch (w.kind) {
      case base::OtherWriter::Kind::User: {
        const std::string name = userName(w.uid);
        who = fmt::format(
            "belongs to {}, which could swap what root would open there. Run the "
            "tool as that account instead:",
            name.empty() ? fmt::format("uid {}", w.uid) : fmt::format("{} (uid {})", name, w.uid));
        account = name.empty() ? fmt::format("#{}", w.uid) : name;
        break;
      }
      case base::OtherWriter::Kind::Group: {
        const std::string name = groupName(w.gid);
        who = fmt::format(
            "may be written by group {}, whose members could swap what root would open there. "
            "Run the tool as the service account instead:",
            name.empty() ? fmt::format("{}", w.gid) : fmt::format("{} (gid {})", name, w.gid));
        break;
      }
      case base::OtherWriter::Kind::Everyone:
        who =
            "may be written by every user, any of whom could swap what root would open there. "
            "Run the tool as the service account instead:";
        break;
    }
    if (w.path != file) {
      return base::Failf("refusing to work as root: {}, on the way to {}, {}\n  {}", w.path, file,
                         who, runAsCommand(account, flags));
    }
    // Only the file itself: its directory may be one only root writes, where the account could
    // not write it either.
    const std::string path = shellWord(file);
    return base::Failf(
        "refusing to work as root: {} {}\n  {}\nOr, to keep writing it as root, make it root's "
        "alone:\n  chown root {} && chmod go-w {}",
        file, who, runAsCommand(account, flags), path, path);
  }
  return base::Ok();
}

base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly) {
  return configure::Run(cfg, configPath, statusOnly);
}

}  // namespace nimbrook::agentcmd
