#pragma once

#include <functional>
#include <optional>
#include <string>

namespace nimbrook::runtime {

// What Detect looks at: the file-system root its marker paths hang under and the process
// environment. Tests point both at fakes.
struct HostView {
  std::string root;  // empty: the real root
  std::function<std::optional<std::string>(const std::string& name)> getenv;
};

// How the agent was started: "docker" inside a container (a marker file, a container word in
// PID 1's control groups, or a non-empty KUBERNETES_SERVICE_HOST), else "systemd" when
// INVOCATION_ID is non-empty, else "other". Looks afresh at every call; safe from any thread.
std::string Detect();
std::string Detect(const HostView& host);

}  // namespace nimbrook::runtime
