#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace nimbrook::jobworker {

// Under the state directory: one record per job that has begun to change its router and whose
// result has not yet reached the core.
inline constexpr char kJobRecordDir[] = "jobs";
// A record older than this is taken to be of no use to the core any more.
inline constexpr std::chrono::hours kJobRecordMaxAge{7 * 24};

// What the agent keeps on disk while a job may leave its router half-changed, so that a stop
// with no chance to post (SIGKILL, power loss, a post that failed) is told at the next start.
// It never holds artifact text, a payload value or a credential.
struct JobRecord {
  std::string AgentID;
  std::string JobID;
  std::string RouterID;
  std::string Operation;
  base::WallTime StartedAt{};
  std::string RestorePoint;           // where the restore point is, once the driver said so
  std::optional<std::string> Status;  // the result's, once the job has one
  std::string Error;                  // the result's error, with Status
};

std::string EncodeJobRecord(const JobRecord& r);
// Fails on anything but a record EncodeJobRecord could have written.
base::Result<JobRecord> DecodeJobRecord(std::string_view text);

// What a damaged record still tells: the ids and operation read from its text (a record cut
// short keeps its first keys) or, failing that, from its file name. Empty where neither says.
struct DamagedRecord {
  std::string JobID;
  std::string RouterID;
  std::string Operation;
};
DamagedRecord SalvageJobRecord(std::string_view fileName, std::string_view text);

// The records' directory (made 0700 on first use); files 0600, each written by the atomic
// writer, which syncs the file and the directory. Safe for concurrent use on distinct jobs.
class JobRecords {
 public:
  explicit JobRecords(std::string stateDir);

  const std::string& dir() const { return dir_; }
  // The file a job's record lives in.
  std::string PathFor(std::string_view routerID, std::string_view jobID) const;
  base::Status Write(const JobRecord& r) const;
  // Nothing there is no error.
  base::Status Remove(std::string_view routerID, std::string_view jobID) const;
  base::Status RemovePath(const std::string& path) const;

  // Moves a record that cannot be read aside, to "<path>.unreadable", which List never
  // lists. Gives the new path.
  base::Result<std::string> MoveAside(const std::string& path) const;
  // Removes the record at path only while it is still the one started at startedAt: a later
  // run of the same job may have written its own since. Nothing there is no error.
  base::Status RemoveIfStarted(const std::string& path, base::WallTime startedAt) const;

  struct Found {
    std::string Path;
    base::Result<JobRecord> Record;
    base::WallTime Modified{};
    std::string Text;  // what was read, when it did not decode
  };
  // Every record there, readable or not; leftovers of interrupted writes are skipped. A
  // directory that does not exist holds none.
  base::Result<std::vector<Found>> List() const;

 private:
  std::string dir_;
};

}  // namespace nimbrook::jobworker
