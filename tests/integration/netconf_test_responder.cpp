// A NETCONF server on standard input and output, for sshd's "Subsystem netconf" line in the
// integration test: the fake router's responder with a fixed, synthetic reply table.
#include <unistd.h>

#include <cerrno>

#include "testing/fakerouter/netconf_responder.h"

namespace {

class StdioStream : public nimbrook::fakerouter::ByteStream {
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

}  // namespace

int main() {
  nimbrook::fakerouter::NetconfOptions opts;
  opts.SessionID = "7";
  nimbrook::fakerouter::NetconfReply config;
  config.Match = "<get-config>";
  config.Body =
      "<data><configuration><system><host-name>sshd-peer</host-name></system></configuration>"
      "</data>";
  opts.Replies.push_back(std::move(config));
  nimbrook::fakerouter::Recorder rec;
  StdioStream stream;
  nimbrook::fakerouter::ServeNetconf(stream, opts, rec);
  return 0;
}
