#include "internal/runtime/runtime.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "internal/base/files.h"

namespace nimbrook::runtime {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isContainer(const std::string& root) {
  if (exists(root + "/.dockerenv") || exists(root + "/run/.containerenv")) return true;
  auto cgroup = base::ReadFile(root + "/proc/1/cgroup", 1u << 20);
  if (!cgroup) return false;
  for (std::string_view word : {"docker", "containerd", "kubepods"}) {
    if (cgroup->find(word) != std::string::npos) return true;
  }
  return false;
}

bool envSet(const HostView& host, const char* name) {
  auto v = host.getenv ? host.getenv(name) : std::nullopt;
  return v.has_value() && !v->empty();
}

}  // namespace

std::string Detect(const HostView& host) {
  // Kubernetes sets its service address in every pod, whatever the container runtime leaves
  // in the cgroup paths (containerd under a cgroup namespace shows none of its words).
  if (isContainer(host.root) || envSet(host, "KUBERNETES_SERVICE_HOST")) return "docker";
  if (envSet(host, "INVOCATION_ID")) return "systemd";
  return "other";
}

std::string Detect() {
  HostView host;
  host.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return Detect(host);
}

}  // namespace nimbrook::runtime
