/*
 * Tests Detect against a temporary directory standing in for the root and a map standing in for
 * the environment. Each case can set marker files, a PID 1 cgroup file and variables without
 * touching the real host. The cases cover the order of checks: container signs beat INVOCATION_ID,
 * and empty variables count as unset.
 */
#include "internal/runtime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/testutil/temp_dir.h"

namespace nimbrook::runtime {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // relative path -> content ("/" suffix: a directory)
  std::map<std::string, std::string> env;
  const char* want;
};

// A marker created as a directory still counts, because Detect only checks that the path exists.
TEST(Detect, OverATemporaryRoot) {
  const std::vector<Case> cases = {
      {"bare host", {}, {}, "other"},
      {"service manager", {}, {{"INVOCATION_ID", "0b5c"}}, "systemd"},
      {"empty INVOCATION_ID", {}, {{"INVOCATION_ID", ""}}, "other"},
      {"dockerenv", {{".dockerenv", ""}}, {}, "docker"},
      {"containerenv", {{"run/.containerenv", "engine=\"podman\"\n"}}, {}, "docker"},
      {"marker as a directory", {{".dockerenv/", ""}}, {}, "docker"},
      {"kubepods cgroup without markers",
       {{"proc/1/cgroup", "0::/kubepods/besteffort/pod1/abc\n"}},
       {},
       "docker"},
      {"containerd cgroup",
       {{"proc/1/cgroup", "1:name=x:/system.slice/containerd.service\n"}},
       {},
       "docker"},
      {"docker cgroup", {{"proc/1/cgroup", "12:cpu:/docker/0123abcd\n"}}, {}, "docker"},
      {"plain cgroup", {{"proc/1/cgroup", "0::/init.scope\n"}}, {}, "other"},
      {"plain cgroup under systemd",
       {{"proc/1/cgroup", "0::/system.slice/nimbrook-agent.service\n"}},
       {{"INVOCATION_ID", "1"}},
       "systemd"},
      {"kubernetes pod on containerd with a plain cgroup",
       {{"proc/1/cgroup", "0::/\n"}},
       {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}},
       "docker"},
      {"empty KUBERNETES_SERVICE_HOST", {}, {{"KUBERNETES_SERVICE_HOST", ""}}, "other"},
      {"container marker wins over INVOCATION_ID",
       {{".dockerenv", ""}},
       {{"INVOCATION_ID", "abc"}},
       "docker"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own directory, so files from one case never reach the next.
    testutil::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const fs::path root = tmp.path();
    for (const auto& [rel, content] : tc.files) {
      // A key ending in "/" makes only a directory, with no file content written.
      if (rel.ends_with('/')) {
        fs::create_directories(root / rel);
        continue;
      }
      // Parent directories are created first so nested paths such as proc/1/cgroup can be written.
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel) << content;
    }
    HostView host;
    host.root = root.string();
    // The lambda reads tc by reference, which holds because Detect runs within the same loop
    // iteration.
    host.getenv = [&](const std::string& name) -> std::optional<std::string> {
      auto it = tc.env.find(name);
      if (it == tc.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(Detect(host), tc.want);
  }
}

// On the real host only the range of answers can be checked, not which one is right.
TEST(Detect, RealHostGivesOneOfTheThreeWords) {
  const std::string got = Detect();
  EXPECT_TRUE(got == "docker" || got == "systemd" || got == "other") << got;
}

}  // namespace
}  // namespace nimbrook::runtime
