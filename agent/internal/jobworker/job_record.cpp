/*
 * Stores one JSON record per job under the state directory and reads the records back. Each call
 * first opens the directory with openPrivate, then resolves the file name against that open handle
 * through base::PlaceIn, so reads, writes, renames and removes all go through the opened
 * directory. EncodeJobRecord and DecodeJobRecord fix the on-disk form. List returns each record
 * with its decode result, and SalvageJobRecord recovers the ids of text that would not decode,
 * from its leading keys or from its file name. RemoveIfStarted reads the file again before
 * removing it, so a record written by a later run is left in place.
 */
#include "internal/jobworker/job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/jobworker/worker.h"

namespace nimbrook::jobworker {

namespace {

// Upper bound on the bytes ReadResolved reads from one record, in both List and RemoveIfStarted.
constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr std::string_view kSuffix = ".json";

// The directory, opened under the link rule (made 0700 when missing) and kept private.
base::Result<base::OpenDir> openPrivate(const std::string& dir) {
  auto d = base::OpenDirForWrite(dir, 0700);
  if (!d) return base::Fail(d.error());
  // Masking with 07777 compares only the permission and special bits, so an existing directory at
  // 0755 is changed through its descriptor without looking the path up again.
  if ((d->st.st_mode & 07777) != 0700 && ::fchmod(d->fd.get(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod " + d->path));
  }
  return d;
}

// The JSON text value of key in text, read from its first occurrence; empty when absent or cut.
std::string textValue(std::string_view text, std::string_view key) {
  std::string quoted;
  quoted.reserve(key.size() + 2);
  quoted.append(1, '"').append(key).append(1, '"');
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) return "";
  at += quoted.size();
  auto skipBlank = [&] {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
      ++at;
    }
  };
  skipBlank();
  if (at >= text.size() || text[at] != ':') return "";
  ++at;
  skipBlank();
  if (at >= text.size() || text[at] != '"') return "";
  size_t end = at + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return "";
  // The quoted slice is parsed with exceptions off to undo its escapes; a bad escape gives a
  // discarded value, not a string, and so an empty result.
  auto v = nlohmann::json::parse(text.substr(at, end - at + 1), nullptr, false);
  return v.is_string() ? v.get<std::string>() : "";
}

// One id of a record's file name, or nothing where the name cut it (a hash stands in for its
// end) or it is not one the encoding writes.
std::optional<std::string> decodeID(std::string_view enc) {
  constexpr size_t kCutIDBytes = 100;
  // An encoded id of exactly 100 bytes whose byte 83 is '-', with 16 bytes after it, is taken as
  // cut.
  if (enc.size() == kCutIDBytes && enc[kCutIDBytes - 17] == '-') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out.push_back(enc[i]);
      continue;
    }
    // A '%' needs two bytes after it: "%4" at the end fails, and "%41" decodes to 'A'.
    if (i + 2 >= enc.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      // Only uppercase hex digits are accepted, so "%2f" makes the whole id fail.
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(enc[i + 1]), lo = hex(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%5F" gives 5*16+15 = 95, which is '_'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string nameFor(std::string_view routerID, std::string_view jobID) {
  std::string n = restorePointName(routerID, jobID);
  // Drops four bytes, the length of ".txt", from the end of restorePointName's name and appends
  // ".json", so a job's record and its restore point share one stem.
  n.resize(n.size() - std::string_view(".txt").size());
  return n + std::string(kSuffix);
}

}  // namespace

std::string EncodeJobRecord(const JobRecord& r) {
  // ordered_json keeps insertion order, so the ids and operation come first in the file; a file
  // cut short still holds them for SalvageJobRecord.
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
  // Compact output; invalid UTF-8 is replaced instead of throwing, and a newline ends the file.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<JobRecord> DecodeJobRecord(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("not a JSON object");
  JobRecord r;
  // A missing key that is not required leaves out unchanged; a key that is present but not text
  // always fails.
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
  // An empty job_id would name no job, so it fails even though the key is present.
  if (r.JobID.empty()) return base::Failf("job_id is empty");
  if (auto s = str("restore_point", r.RestorePoint, false); !s) return base::Fail(s.error());
  std::string started;
  if (auto s = str("started_at", started, true); !s) return base::Fail(s.error());
  auto at = base::ParseRFC3339(started);
  if (!at) return base::Fail(base::wrap(at.error(), "started_at"));
  r.StartedAt = *at;
  // result is optional; when present, it must have a non-empty text status, and error defaults to
  // empty.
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

DamagedRecord SalvageJobRecord(std::string_view fileName, std::string_view text) {
  DamagedRecord d{.JobID = textValue(text, "job_id"),
                  .RouterID = textValue(text, "router_id"),
                  .Operation = textValue(text, "operation")};
  // When the text gives a job id, its fields are returned as they are and the file name is not
  // consulted.
  if (!d.JobID.empty()) return d;
  // "<router>_<job>.json": the encoding writes no "_" of its own inside an id.
  std::string_view n = fileName;
  if (!n.ends_with(kSuffix)) return d;
  n.remove_suffix(kSuffix.size());
  const size_t sep = n.find('_');
  // Exactly one '_' is required; for example, "r1_j%5F2.json" splits into router "r1" and job
  // "j_2".
  if (sep == std::string_view::npos || n.find('_', sep + 1) != std::string_view::npos) return d;
  auto router = decodeID(n.substr(0, sep));
  auto job = decodeID(n.substr(sep + 1));
  if (!job || job->empty()) return d;
  d.JobID = std::move(*job);
  // The name's router id only fills a router id the text did not give; a router part that fails to
  // decode is left empty.
  if (d.RouterID.empty() && router) d.RouterID = std::move(*router);
  return d;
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
  // Only the part after the last '/' is used, always inside dir_; a path with no '/' is used
  // whole, since npos+1 wraps to 0.
  auto place = base::PlaceIn(*d, path.substr(path.rfind('/') + 1));
  if (!place) return base::Fail(place.error());
  return base::RemoveResolved(*place);
}

base::Result<std::string> JobRecords::MoveAside(const std::string& path) const {
  auto d = openPrivate(dir_);
  if (!d) return base::Fail(d.error());
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string aside = name + ".unreadable";
  if (::renameat(d->fd.get(), name.c_str(), d->fd.get(), aside.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "rename " + path));
  }
  // Syncing the directory makes the rename durable before the new path is returned.
  if (::fsync(d->fd.get()) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "sync " + dir_));
  }
  return dir_ + "/" + aside;
}

base::Status JobRecords::RemoveIfStarted(const std::string& path, base::WallTime startedAt) const {
  auto d = openPrivate(dir_);
  if (!d) return base::Fail(d.error());
  auto place = base::PlaceIn(*d, path.substr(path.rfind('/') + 1));
  if (!place) return base::Fail(place.error());
  auto text = base::ReadResolved(*place, kMaxRecordBytes);
  if (!text) {
    // A file that is already gone counts as removed.
    if (text.error().IsNotExist()) return base::Ok();
    return base::Fail(text.error());
  }
  auto rec = DecodeJobRecord(*text);
  // Only a record that decodes and has a different StartedAt is kept; one that fails to decode is
  // removed like a match.
  if (rec && rec->StartedAt != startedAt) return base::Ok();
  return base::RemoveResolved(*place);
}

base::Result<std::vector<JobRecords::Found>> JobRecords::List() const {
  std::vector<Found> out;
  if (!base::FileExists(dir_)) return out;
  auto d = openPrivate(dir_);
  if (!d) return base::Fail(d.error());
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and d's
  // descriptor stays open for PlaceIn below.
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
    // The ".json" suffix test also skips files moved aside, which end in ".unreadable".
    if (n.starts_with(".") || !n.ends_with(kSuffix)) continue;  // temporaries start with "."
    names.emplace_back(n);
  }
  ::closedir(listing);
  // Sorting by name gives a stable order, since readdir's order is not fixed.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // The placeholder failure is replaced on every branch below.
    Found f{.Path = dir_ + "/" + n, .Record = base::Failf("not read")};
    auto place = base::PlaceIn(*d, n);
    if (!place) {
      f.Record = base::Fail(place.error());
    } else if (auto text = base::ReadResolved(*place, kMaxRecordBytes); !text) {
      f.Record = base::Fail(text.error());
    } else {
      f.Record = DecodeJobRecord(*text);
      // Modified is set only when the read succeeded, in whole seconds, with the nanoseconds of
      // mtime dropped.
      f.Modified = base::WallTime(std::chrono::seconds(place->st.st_mtim.tv_sec));
      // Raw text is kept only for records that failed to decode, so their ids can still be
      // salvaged.
      if (!f.Record) f.Text = std::move(*text);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace nimbrook::jobworker
