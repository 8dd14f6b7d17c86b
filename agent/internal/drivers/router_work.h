#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/driver.h"

namespace nimbrook::drivers {

// What the agent has to remember of a router where the router itself cannot hold it: work that
// nothing bounds there and only the router's own answer can show ended (a configure request
// whose answer was lost, over an API that offers no file to record it in), and the restore
// points a failed result named, kept there under numbered names where the agent has no way to
// remove a file. Drivers live for one job and the agent may restart: the records are kept in a
// directory of the agent's state when one is set, one file per router. Thread-safe.
class RouterWork {
 public:
  // dir: where the records outlive the process; empty: in this process only.
  explicit RouterWork(std::string dir = "");
  RouterWork(const RouterWork&) = delete;
  RouterWork& operator=(const RouterWork&) = delete;

  // For the process's table, once at start-up before any driver runs.
  void SetDir(std::string dir);

  // The router may run work that nothing on it bounds. Fails (the mark is still held in this
  // process) when the record cannot be written.
  base::Status NoteUnbounded(std::string_view router, std::string what);
  // That work, until a barrier request showed its end.
  std::optional<std::string> Unbounded(std::string_view router);
  base::Status ClearUnbounded(std::string_view router);

  // The numbers of the restore points kept on the router, oldest first.
  std::vector<int> Kept(std::string_view router);
  // Keeps restore point n (after the others); beyond max the oldest are given up.
  base::Status Keep(std::string_view router, int n, size_t max);
  // A successful commit: no restore point is kept any more.
  base::Status ReleaseKept(std::string_view router);

 private:
  struct entry {
    std::optional<std::string> unbounded;
    std::vector<int> kept;
  };
  entry& at(std::string_view router);                           // mu_ held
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
