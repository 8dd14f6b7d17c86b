// A NETCONF server on standard input and output for sshd's "Subsystem netconf" line: the fake
// router's IOS XR table (synthetic fixtures) behind a real OpenSSH server. Arguments: the fixture
// directory (default: the source tree's); optionally a text whose presence in a request makes
// the router refuse it, and the text its rpc-error then quotes (a router echoing input back).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "testing/fakerouter/iosxr_responder.h"
#include "testing/fakerouter/stdio_stream.h"

using nimbrook::fakerouter::StdioStream;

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
