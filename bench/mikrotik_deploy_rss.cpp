// Peak memory of a MikroTik deploy and rollback on a router whose operator keeps a large
// firewall address list (plain program, one line of figures; run from a release build):
//   mikrotik_deploy_rss [entries]    (default 200000)
// The RouterOS fake runs in a child process, so the figure is the driver's alone.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/drivers/mikrotik/mikrotik.h"
#include "testing/fakerouter/ros_fake.h"

namespace {

using nimbrook::fakerouter::RosFake;

// The child: a fake router holding the table, its port written to fd, serving until killed.
[[noreturn]] void serveRouter(int fd, int entries) {
  auto f = RosFake::Start({});
  if (!f) _exit(1);
  std::vector<RosFake::Row> table;
  table.reserve(size_t(entries) + 1);
  for (int i = 0; i < entries; ++i) {
    table.push_back({{"list", "blocklist"},
                     {"address", fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255)},
                     {"creation-time", "2026-01-01 00:00:00"},
                     {"dynamic", "false"},
                     {"disabled", "false"}});
  }
  table.push_back({{"list", "nbrk-fw"}, {"address", "10.255.0.1"}, {"comment", "nimbrook"}});
  (*f)->Seed("/ip/firewall/address-list", std::move(table));
  (*f)->Seed("/system/clock", {{{"date", "2026-01-01"}, {"time", "12:00:00"}}});
  (*f)->Seed("/routing/filter/rule", {{{"chain", "nbrk-in"}, {"rule", "accept"}}});
  const int port = (*f)->port();
  if (write(fd, &port, sizeof port) != sizeof port) _exit(1);
  for (;;) pause();
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 200000;
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) serveRouter(fds[1], entries);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  const long before = peakKiB();
  auto ctx = nimbrook::base::Context::Background();
  nimbrook::mikrotik::Driver d;
  int rc = 0;
  const auto start = std::chrono::steady_clock::now();
  if (auto s = d.Connect(ctx, {.Host = "127.0.0.1", .Port = port, .Platform = "mikrotik"},
                         {.Username = "admin", .Password = "secret"});
      !s) {
    std::fprintf(stderr, "connect: %s\n", s.error().message().c_str());
    rc = 1;
  } else if (auto a = d.ApplyConfig(ctx,
                                    {.Platform = "mikrotik",
                                     .ConfigText = "/ip firewall address-list add "
                                                   "list=nbrk-fw address=10.255.0.2\n"},
                                    {});
             !a) {
    std::fprintf(stderr, "apply: %s\n", a.error().message().c_str());
    rc = 1;
  } else if (auto r = d.Rollback(ctx); !r || r->Status != "success") {
    std::fprintf(stderr, "rollback failed\n");
    rc = 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("entries=%d deploy+rollback=%.2fs peak_rss_before=%ldKiB peak_rss=%ldKiB %s\n",
              entries, secs, before, peakKiB(), rc == 0 ? "ok" : "FAILED");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return rc;
}
