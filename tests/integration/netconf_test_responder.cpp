// A NETCONF server on standard input and output, for sshd's "Subsystem netconf" line in the
// integration test: the fake router's responder with a fixed, synthetic reply table.
#include "testing/fakerouter/netconf_responder.h"
#include "testing/fakerouter/stdio_stream.h"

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
  nimbrook::fakerouter::StdioStream stream;
  nimbrook::fakerouter::ServeNetconf(stream, opts, rec);
  return 0;
}
