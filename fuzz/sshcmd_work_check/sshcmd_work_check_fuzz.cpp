// Reads what the check of the router's work records printed, over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/sshcmd/work.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook::sshcmd;
  const RouterWorkState st =
      ParseWorkCheck(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& w : st.Work) {
    // Only a record the agent wrote names a process: a positive id.
    if (w.Seen != WorkSeen::Ended && w.Record.Pid <= 0) __builtin_trap();
  }
  return 0;
}
