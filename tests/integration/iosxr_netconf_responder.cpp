// A NETCONF server on standard input and output for sshd's "Subsystem netconf" line: the fake
// router's IOS XR table (synthetic fixtures) behind a real OpenSSH server. Arguments: the fixture
// directory (default: the source tree's); optionally a text whose presence in a request makes
// the router refuse it, and the text its rpc-error then quotes (a router echoing input back).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "testing/fakerouter/iosxr_responder.h"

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

int main(int argc, char** argv) {
  auto opts =
      argc > 1 ? nimbrook::fakerouter::IosXrNetconf(argv[1]) : nimbrook::fakerouter::IosXrNetconf();
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().message().c_str());
    return 1;
  }
  if (argc > 3) {
    nimbrook::fakerouter::NetconfReply refuse;
    refuse.Match = argv[2];
    refuse.Body = nimbrook::fakerouter::IosXrRPCError(std::string("invalid value in request: '") +
                                                      argv[3] + "'");
    opts->Replies.insert(opts->Replies.begin(), std::move(refuse));
  }
  nimbrook::fakerouter::Recorder rec;
  StdioStream stream;
  nimbrook::fakerouter::ServeNetconf(stream, std::move(*opts), rec);
  return 0;
}
