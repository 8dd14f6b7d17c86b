#pragma once

#include <string>
#include <vector>

#include "testing/testutil/subprocess.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::testutil {

inline constexpr char kUnshare[] = "/usr/bin/unshare";

// The agent keeps its state under the fixed /var/lib/nimbrook-agent. A run a test starts gets a
// /var/lib of its own (a private mount namespace with varlib bound over it), so runs side by
// side never replay each other's job records or restore points, and the host's own state stays
// untouched. The arguments for kUnshare that run command (program first) that way.
inline std::vector<std::string> PrivateVarLibArgs(const std::string& varlib,
                                                  const std::vector<std::string>& command) {
  std::vector<std::string> out = {"--mount",
                                  "--propagation",
                                  "private",
                                  "--",
                                  "/bin/sh",
                                  "-c",
                                  "mount --bind \"$0\" /var/lib && exec \"$@\"",
                                  varlib};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

namespace detail {
struct OwnVarLib {
  TempDir ownVarLib;
};
}  // namespace detail

// The agent binary, or a command that runs it (program first), on a private /var/lib: a
// scratch one of its own, or the directory given when runs must share it (a restart).
class AgentProcess : private detail::OwnVarLib, public Subprocess {
 public:
  AgentProcess(const std::vector<std::string>& command, const std::vector<std::string>& env = {},
               const std::string& varlib = "")
      : Subprocess(PrivateVarLibArgs(varlib.empty() ? ownVarLib.path() : varlib, command), kUnshare,
                   env),
        varLib_(varlib.empty() ? ownVarLib.path() : varlib) {}

  // The directory the run sees as /var/lib.
  const std::string& varLib() const { return varLib_; }

 private:
  std::string varLib_;
};

}  // namespace nimbrook::testutil
