#include "cmd/agent/operator_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/configure/configure.h"
#include "internal/wizard/wizard.h"

namespace nimbrook::agentcmd {

base::Status runSetupWizard(const std::string& configPath, wizard::Existing existing) {
  return wizard::Run(configPath, existing);
}

base::Status runSetupWizardAuto(const std::string& configPath, wizard::Existing existing) {
  return wizard::RunAuto(configPath, existing);
}

namespace {

// The path's components with "." dropped; nullopt when it is relative or climbs with "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

}  // namespace

base::Status checkRootToolPaths(const config::Config& cfg, const std::string& configPath) {
  if (::geteuid() != 0) return base::Ok();
  std::string absolute = configPath;
  if (!absolute.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::Fail(base::Error::FromErrno(errno, "getcwd"));
    }
    absolute = std::string(cwd) + "/" + configPath;
  }
  // The file read is what counts: a root-owned link to the service account's configuration
  // (or a path through a linked directory) is that configuration.
  std::string dir = base::DirName(absolute);
  std::vector<std::string> looked = {absolute, dir};
  if (char* real = ::realpath(absolute.c_str(), nullptr); real != nullptr) {
    const std::string resolved(real);
    std::free(real);
    if (resolved != absolute) {
      dir = base::DirName(resolved);
      looked.insert(looked.end(), {resolved, dir});
    }
  }
  uid_t writer = 0;
  for (const std::string& p : looked) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && st.st_uid != 0) writer = st.st_uid;
  }
  if (writer == 0) return base::Ok();
  const auto inside = components(dir);
  const auto target = components(cfg.AuthFile);
  if (inside && target && target->size() > inside->size() &&
      std::equal(inside->begin(), inside->end(), target->begin())) {
    return base::Ok();
  }
  return base::Failf(
      "auth_file {} lies outside {}: that configuration can be changed by uid {}, so a tool run "
      "as root writes credentials only inside its directory",
      base::Quote(cfg.AuthFile), dir, writer);
}

base::Status runConfigureTool(const config::Config& cfg, const std::string& configPath,
                              bool statusOnly) {
  return configure::Run(cfg, configPath, statusOnly);
}

}  // namespace nimbrook::agentcmd
