#include "cmd/agent/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace nimbrook::agentcmd {

namespace {

constexpr std::string_view kAnotherAgent = "another agent";

// The pid holding a flock on the file with this device and inode, from the kernel's lock table
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:131090 0 EOF"); none when it is not listed (another
// pid namespace shows no pid).
std::optional<long> lockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string num, kind, mode, access, pid, id;
    if (!(in >> num >> kind)) continue;
    if (kind == "->") {  // a waiter, listed under the holder
      if (!(in >> kind)) continue;
    }
    if (kind != "FLOCK" || !(in >> mode >> access >> pid >> id) || id != want) continue;
    try {
      const long p = std::stol(pid);
      if (p > 0) return p;
    } catch (...) {
    }
  }
  return std::nullopt;
}

}  // namespace

bool isAnotherAgent(const base::Error& err) { return err.message().starts_with(kAnotherAgent); }

base::Status LockStateDir(const std::string& dir, std::chrono::milliseconds wait,
                          const base::Logger& logger) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // No directory, no state in it to guard: the start goes on and makes nothing here.
  if (fd < 0 && errno == ENOENT) return base::Ok();
  if (fd < 0) {
    const std::error_code ec(errno, std::generic_category());
    return base::Fail(
        base::Error(fmt::format("opening state directory {}: {}", dir, ec.message()), ec));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return base::Ok();  // held until the process ends
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return base::Fail(
          base::Error(fmt::format("locking state directory {}: {}", dir, ec.message()), ec));
    }
    struct stat st {};
    std::optional<long> holder;
    if (::fstat(fd, &st) == 0) holder = lockHolder(st);
    const std::string who =
        holder ? fmt::format("{} (pid {})", kAnotherAgent, *holder) : std::string(kAnotherAgent);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return base::Failf("{} is running on {}", who, dir);
    }
    if (!told) {
      told = true;
      std::vector<base::Attr> attrs{{"dir", dir}, {"wait", wait}};
      if (holder) attrs.emplace_back("pid", *holder);
      logger.LogAttrs(base::Level::Info,
                      "another agent holds the state directory; waiting for it to stop", attrs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace nimbrook::agentcmd
