#include "cmd/agent/operator_tools.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

RunAsTool detectRunAsTool() {
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (::access(p, X_OK) == 0) return RunAsTool::Runuser;
  }
  for (const char* p : {"/usr/bin/sudo", "/bin/sudo", "/usr/sbin/sudo"}) {
    if (::access(p, X_OK) == 0) return RunAsTool::Sudo;
  }
  return RunAsTool::Runuser;
}

namespace {

// What the agent and its tools read from the environment that holds no secret of itself.
constexpr const char* kCarriedEnv[] = {"CORE_URL",
                                       "WEB_UI_BIND",
                                       "WEB_UI_FORCE_DISABLED",
                                       "WEB_UI_HOSTNAMES",
                                       "NIMBROOK_IOSXE_COMMLIST_ESCAPE",
                                       "no_proxy",
                                       "NO_PROXY"};
// Proxy settings the HTTPS client reads: a proxy URL may carry a user and password.
constexpr const char* kSecretEnv[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                      "ALL_PROXY"};

// A URL with user information (user:password@host) before its host.
bool carriesUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", from), url.size());
  return url.substr(from, end - from).find('@') != std::string_view::npos;
}

}  // namespace

std::string runAsCommand(const std::string& account, const Flags& flags, const EnvGetter& getenv,
                         RunAsTool tool) {
  std::string env;
  std::vector<std::string> again;
  for (const char* name : kCarriedEnv) {
    const auto v = getenv ? getenv(name) : std::nullopt;
    if (!v || v->empty()) continue;
    if (carriesUserInfo(*v)) {
      again.emplace_back(name);
      continue;
    }
    env += fmt::format(" {}", shellWord(fmt::format("{}={}", name, *v)));
  }
  for (const char* name : kSecretEnv) {
    const auto v = getenv ? getenv(name) : std::nullopt;
    if (v && !v->empty()) again.emplace_back(name);
  }
  // sudo resets the environment and runuser may be run from a shell that exported nothing:
  // either way the settings go inside the command.
  std::string cmd;
  if (tool == RunAsTool::Sudo) {
    cmd = "sudo -u " + shellWord(account);
  } else if (account.starts_with('#')) {
    // runuser takes names only.
    const std::string id = account.substr(1);
    cmd = "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups";
  } else {
    cmd = "runuser -u " + shellWord(account) + " --";
  }
  if (!env.empty()) cmd += " env" + env;
  cmd += " nimbrook-agent";
  for (const auto& [on, flag] :
       {std::pair{flags.setup, "-setup"}, std::pair{flags.configure, "-configure"},
        std::pair{flags.configureStatus, "-configure-status"},
        std::pair{flags.encryptAuth, "-encrypt-auth"}}) {
    if (on) cmd += std::string(" ") + flag;
  }
  if (flags.config != config::kDefaultConfigPath) {
    cmd += " -config " + shellWord(absolutePath(flags.config));
  }
  for (const auto& name : again) {
    cmd += "\n  (set " + name + " again in that command, as " + name +
           "=…: its value may hold a password, so it is not printed here)";
  }
  return cmd;
}

base::Status checkRootTool(const std::vector<std::string>& paths, const Flags& flags,
                           std::string_view what, const EnvGetter& getenv) {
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
        const std::string user =
            name.empty() ? fmt::format("uid {}", w.uid) : fmt::format("{} (uid {})", name, w.uid);
        who = fmt::format(
            "{} {}, which could swap what root would open there. Run the {} as that account "
            "instead:",
            w.acl ? "may be written, by its access control list, by" : "belongs to", user, what);
        account = name.empty() ? fmt::format("#{}", w.uid) : name;
        break;
      }
      case base::OtherWriter::Kind::Group: {
        const std::string name = groupName(w.gid);
        who = fmt::format(
            "may be written{} by group {}, whose members could swap what root would open there. "
            "Run the {} as the service account instead:",
            w.acl ? ", by its access control list," : "",
            name.empty() ? fmt::format("{}", w.gid) : fmt::format("{} (gid {})", name, w.gid),
            what);
        break;
      }
      case base::OtherWriter::Kind::Everyone:
        who = fmt::format(
            "may be written by every user, any of whom could swap what root would open there. "
            "Run the {} as the service account instead:",
            what);
        break;
    }
    if (w.path != file) {
      return base::Failf("refusing to work as root: {}, on the way to {}, {}\n  {}", w.path, file,
                         who, runAsCommand(account, flags, getenv));
    }
    // Only the file itself: its directory may be one only root writes, where the account could
    // not write it either. A link is given to root as the link (its target is another matter).
    const std::string path = shellWord(file);
    struct stat st {};
    const bool link = ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const std::string fix = link ? "chown -h root " + path
                                 : "chown root " + path + " && chmod go-w " + path +
                                       (w.acl ? " && setfacl -b " + path : "");
    return base::Failf(
        "refusing to work as root: {} {}\n  {}\nOr, to keep writing it as root, make it root's "
        "alone:\n  {}",
        file, who, runAsCommand(account, flags, getenv), fix);
  }
  return base::Ok();
}

base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly) {
  return configure::Run(cfg, configPath, statusOnly);
}

}  // namespace nimbrook::agentcmd
