#include "internal/jobworker/job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/jobworker/worker.h"

namespace nimbrook::jobworker {

namespace {

constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr std::string_view kSuffix = ".json";

// The directory, opened under the link rule (made 0700 when missing) and kept private.
base::Result<base::OpenDir> openPrivate(const std::string& dir) {
  auto d = base::OpenDirForWrite(dir, 0700);
  if (!d) return base::Fail(d.error());
  if ((d->st.st_mode & 07777) != 0700 && ::fchmod(d->fd.get(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod " + d->path));
  }
  return d;
}

std::string nameFor(std::string_view routerID, std::string_view jobID) {
  std::string n = restorePointName(routerID, jobID);
  n.resize(n.size() - std::string_view(".txt").size());
  return n + std::string(kSuffix);
}

}  // namespace

std::string EncodeJobRecord(const JobRecord& r) {
  nlohmann::ordered_json j;
  j["agent_id"] = r.AgentID;
  j["job_id"] = r.JobID;
  j["router_id"] = r.RouterID;
  j["operation"] = r.Operation;
  j["started_at"] = base::FormatRFC3339Nano(r.StartedAt);
  j["restore_point"] = r.RestorePoint;
  if (r.Status) {
    j["result"] = {{"status", *r.Status}, {"error", r.Error}};
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<JobRecord> DecodeJobRecord(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("not a JSON object");
  JobRecord r;
  auto str = [&](const char* key, std::string& out, bool required) -> base::Status {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required) return base::Failf("{} missing", key);
      return base::Ok();
    }
    if (!it->is_string()) return base::Failf("{} is not text", key);
    out = it->get<std::string>();
    return base::Ok();
  };
  for (auto [key, out] : {std::pair{"agent_id", &r.AgentID},
                          {"job_id", &r.JobID},
                          {"router_id", &r.RouterID},
                          {"operation", &r.Operation}}) {
    if (auto s = str(key, *out, true); !s) return base::Fail(s.error());
  }
  if (r.JobID.empty()) return base::Failf("job_id is empty");
  if (auto s = str("restore_point", r.RestorePoint, false); !s) return base::Fail(s.error());
  std::string started;
  if (auto s = str("started_at", started, true); !s) return base::Fail(s.error());
  auto at = base::ParseRFC3339(started);
  if (!at) return base::Fail(base::wrap(at.error(), "started_at"));
  r.StartedAt = *at;
  if (auto it = j.find("result"); it != j.end()) {
    if (!it->is_object()) return base::Failf("result is not an object");
    auto st = it->find("status");
    if (st == it->end() || !st->is_string() || st->get<std::string>().empty()) {
      return base::Failf("result has no status");
    }
    r.Status = st->get<std::string>();
    if (auto e = it->find("error"); e != it->end()) {
      if (!e->is_string()) return base::Failf("result error is not text");
      r.Error = e->get<std::string>();
    }
  }
  return r;
}

JobRecords::JobRecords(std::string stateDir) : dir_(std::move(stateDir) + "/" + kJobRecordDir) {}

std::string JobRecords::PathFor(std::string_view routerID, std::string_view jobID) const {
  return dir_ + "/" + nameFor(routerID, jobID);
}

base::Status JobRecords::Write(const JobRecord& r) const {
  auto d = openPrivate(dir_);
  if (!d) return base::Fail(d.error());
  auto place = base::PlaceIn(*d, nameFor(r.RouterID, r.JobID));
  if (!place) return base::Fail(place.error());
  return base::WriteFileAtomicAt(*place, EncodeJobRecord(r), {.mode = 0600});
}

base::Status JobRecords::Remove(std::string_view routerID, std::string_view jobID) const {
  return RemovePath(PathFor(routerID, jobID));
}

base::Status JobRecords::RemovePath(const std::string& path) const {
  auto d = openPrivate(dir_);
  if (!d) return base::Fail(d.error());
  auto place = base::PlaceIn(*d, path.substr(path.rfind('/') + 1));
  if (!place) return base::Fail(place.error());
  return base::RemoveResolved(*place);
}

base::Result<std::vector<JobRecords::Found>> JobRecords::List() const {
  std::vector<Found> out;
  if (!base::FileExists(dir_)) return out;
  auto d = openPrivate(dir_);
  if (!d) return base::Fail(d.error());
  int fd = ::dup(d->fd.get());
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "dup " + dir_));
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return base::Fail(base::Error::FromErrno(errno, "list " + dir_));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    std::string_view n = e->d_name;
    if (n.starts_with(".") || !n.ends_with(kSuffix)) continue;  // temporaries start with "."
    names.emplace_back(n);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    Found f{.Path = dir_ + "/" + n, .Record = base::Failf("not read")};
    auto place = base::PlaceIn(*d, n);
    if (!place) {
      f.Record = base::Fail(place.error());
    } else if (auto text = base::ReadResolved(*place, kMaxRecordBytes); !text) {
      f.Record = base::Fail(text.error());
    } else {
      f.Record = DecodeJobRecord(*text);
      f.Modified = base::WallTime(std::chrono::seconds(place->st.st_mtim.tv_sec));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace nimbrook::jobworker
