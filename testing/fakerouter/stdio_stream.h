#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "netconf_responder.h"

namespace nimbrook::fakerouter {

// Standard input and output as the responder's byte stream, for a "Subsystem netconf" line of
// a real sshd.
class StdioStream : public ByteStream {
 public:
  size_t Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = read(STDIN_FILENO, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t w = write(STDOUT_FILENO, data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  void CloseWrite() override { close(STDOUT_FILENO); }
};

}  // namespace nimbrook::fakerouter
