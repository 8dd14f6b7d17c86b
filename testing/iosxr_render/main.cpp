// nimbrook-iosxr-render: reads an IOS XR artifact's configuration text on standard input and
// prints the four bodies the deploy would load, in deploy order, as one JSON object. A harness
// for trying the renderer from outside; never linked into the agent.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/drivers/iosxr/driver.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s < artifact.txt\n", argv[0]);
    return 2;
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("reading standard input");
      return 1;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  const auto r = nimbrook::iosxr::renderXRArtifact(text);
  nlohmann::ordered_json out;
  out["routing-policy"] = r.RoutingPolicy;
  out["static"] = r.Static;
  out["interfaces"] = r.Interfaces;
  out["bgp"] = r.BGP;
  const std::string line =
      out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}
