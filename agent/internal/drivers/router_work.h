#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/drivers/driver.h"

namespace nimbrook::drivers {

using namespace std::chrono_literals;

// How long a backup that a failed result named stays on the router: no job of the agent
// removes or writes over it before then, whatever deploys follow.
inline constexpr base::Duration kNamedBackupKept = std::chrono::hours(7 * 24);

// What a failed result says of the backup it names and keeps until `until`.
std::string KeptNote(std::string_view path, base::WallTime until);

// A restore point kept on the router under a numbered name, for a failed result that named it.
struct KeptPoint {
  int Slot = 0;
  base::WallTime Until{};  // no job writes over it before then
  bool operator==(const KeptPoint&) const = default;
};

// What the agent has to remember of a router where the router itself cannot hold it: work that
// nothing bounds there and only the router's own answer can show ended (a configure request
// whose answer may be lost, over an API that offers no file to record it in), and the restore
// points a failed result named, kept there under numbered names where the agent has no way to
// remove a file. Drivers live for one job and the agent may restart: the records are kept in a
// directory of the agent's state when one is set, one file per router. A record that exists and
// cannot be read is an error naming its file, never taken for "nothing recorded": every call
// about that router fails until it is mended or removed. Thread-safe.
class RouterWork {
 public:
  // dir: where the records outlive the process; empty: in this process only.
  explicit RouterWork(std::string dir = "");
  RouterWork(const RouterWork&) = delete;
  RouterWork& operator=(const RouterWork&) = delete;

  // For the process's table, once at start-up before any driver runs.
  void SetDir(std::string dir);

  // The router may run work that nothing on it bounds. Fails when the record cannot be read,
  // or written (the mark is then still held in this process).
  base::Status NoteUnbounded(std::string_view router, std::string what);
  // That work, until a barrier request showed its end.
  base::Result<std::optional<std::string>> Unbounded(std::string_view router);
  base::Status ClearUnbounded(std::string_view router);

  // The restore points kept on the router, in the order they were kept.
  base::Result<std::vector<KeptPoint>> Kept(std::string_view router);
  // Keeps restore point slot until `until` (after the others; a slot kept before moves last).
  base::Status Keep(std::string_view router, int slot, base::WallTime until);
  // The slot is written over: what it held is kept no more.
  base::Status Drop(std::string_view router, int slot);

  // The file that holds the router's record; empty without a directory.
  std::string RecordFile(std::string_view router);

 private:
  struct entry {
    std::optional<std::string> unbounded;
    std::vector<KeptPoint> kept;
  };
  base::Result<entry*> at(std::string_view router);             // mu_ held
  base::Status store(std::string_view router, const entry& e);  // mu_ held

  std::mutex mu_;
  std::string dir_;                                    // guarded by mu_
  std::map<std::string, entry, std::less<>> routers_;  // guarded by mu_; read from dir_ once
};

// The table of the process: every driver the platform table makes uses it.
RouterWork& DefaultRouterWork();

// The key a router's records are kept under: its management host as given (one box whatever
// port or protocol reached it), else its router id.
std::string RouterWorkKey(const Target& target);

// The file name of a router's record: every byte outside [A-Za-z0-9.-] written as %XX, so it
// holds no path separator and no ".." of its own.
std::string RouterWorkFileName(std::string_view key);

}  // namespace nimbrook::drivers
