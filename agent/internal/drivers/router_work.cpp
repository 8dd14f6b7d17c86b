#include "internal/drivers/router_work.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrook::drivers {

namespace {

// A record file larger than this is no record of ours.
constexpr size_t kMaxRecord = 64 * 1024;

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string KeptNote(std::string_view path, base::WallTime until) {
  return fmt::format(
      "the backup {} is kept on the router until {} ({} days): no job of the agent removes or "
      "writes over it before then",
      path, base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(until)),
      std::chrono::duration_cast<std::chrono::hours>(kNamedBackupKept).count() / 24);
}

RouterWork::RouterWork(std::string dir) : dir_(std::move(dir)) {}

void RouterWork::SetDir(std::string dir) {
  std::lock_guard lock(mu_);
  dir_ = std::move(dir);
  routers_.clear();
}

std::string RouterWorkFileName(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        (c == '.' && !out.empty())) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out + ".json";
}

std::string RouterWork::RecordFile(std::string_view router) {
  std::lock_guard lock(mu_);
  return dir_.empty() ? "" : dir_ + "/" + RouterWorkFileName(router);
}

base::Result<RouterWork::entry*> RouterWork::at(std::string_view router) {
  auto it = routers_.find(router);
  if (it != routers_.end()) return &it->second;
  entry e;
  if (!dir_.empty()) {
    const std::string path = dir_ + "/" + RouterWorkFileName(router);
    auto unreadable = [&](std::string_view why) {
      return base::Failf("the agent's record of the work on router {}, {}, cannot be read: {}",
                         router, path, why);
    };
    // No file there, nor a directory to hold one: nothing recorded. Reached under the link
    // rule and read from the directory found.
    auto where = base::ResolveForWrite(path);
    auto text = where ? base::ReadResolved(*where, kMaxRecord)
                      : base::Result<std::string>(base::Fail(where.error()));
    if (!text && !text.error().IsNotExist() && !text.error().Is(std::errc::not_a_directory)) {
      return unreadable(text.error().message());
    }
    if (text) {
      const auto j = nlohmann::json::parse(*text, nullptr, false);
      if (!j.is_object()) return unreadable("not a JSON object");
      if (auto u = j.find("unbounded"); u != j.end()) {
        if (!u->is_string()) return unreadable("\"unbounded\" is not a text");
        e.unbounded = u->get<std::string>();
      }
      if (auto k = j.find("kept"); k != j.end()) {
        if (!k->is_array()) return unreadable("\"kept\" is not a list");
        for (const auto& p : *k) {
          // An entry of an earlier version names its slot alone: kept for no stated time.
          if (p.is_number_integer()) {
            e.kept.push_back({p.get<int>(), base::WallTime{}});
            continue;
          }
          auto slot = p.is_object() ? p.find("slot") : p.end();
          auto until = p.is_object() ? p.find("until") : p.end();
          if (!p.is_object() || slot == p.end() || !slot->is_number_integer() || until == p.end() ||
              !until->is_number_integer()) {
            return unreadable("an entry of \"kept\" is not a slot and a time");
          }
          e.kept.push_back(
              {slot->get<int>(), base::WallTime(std::chrono::seconds(until->get<int64_t>()))});
        }
      }
    }
  }
  return &routers_.emplace(std::string(router), std::move(e)).first->second;
}

base::Status RouterWork::store(std::string_view router, const entry& e) {
  if (dir_.empty()) return {};
  const std::string path = dir_ + "/" + RouterWorkFileName(router);
  // Every write and removal acts on the directory this walk found, under the link rule.
  if (!e.unbounded && e.kept.empty()) {
    auto where = base::ResolveForWrite(path);
    if (!where) {
      // No directory, nothing to remove.
      if (where.error().IsNotExist()) return {};
      return base::Fail(base::wrap(where.error(), "remove {}", path));
    }
    if (auto s = base::RemoveResolved(*where); !s) return base::Fail(s.error());
    return {};
  }
  nlohmann::json j = nlohmann::json::object();
  if (e.unbounded) j["unbounded"] = *e.unbounded;
  j["kept"] = nlohmann::json::array();
  for (const auto& k : e.kept)
    j["kept"].push_back({{"slot", k.Slot}, {"until", unixSeconds(k.Until)}});
  auto where = base::ResolveForWrite(path, 0700);
  if (!where) return base::Fail(base::wrap(where.error(), "{}", dir_));
  auto s = base::WriteFileAtomicAt(
      *where, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!s) return base::Fail(base::wrap(s.error(), "write {}", path));
  return {};
}

base::Status RouterWork::NoteUnbounded(std::string_view router, std::string what) {
  std::lock_guard lock(mu_);
  auto e = at(router);
  if (!e) return base::Fail(e.error());
  (*e)->unbounded = std::move(what);
  return store(router, **e);
}

base::Result<std::optional<std::string>> RouterWork::Unbounded(std::string_view router) {
  std::lock_guard lock(mu_);
  auto e = at(router);
  if (!e) return base::Fail(e.error());
  return (*e)->unbounded;
}

base::Status RouterWork::ClearUnbounded(std::string_view router) {
  std::lock_guard lock(mu_);
  auto e = at(router);
  if (!e) return base::Fail(e.error());
  if (!(*e)->unbounded) return {};
  (*e)->unbounded.reset();
  return store(router, **e);
}

base::Result<std::vector<KeptPoint>> RouterWork::Kept(std::string_view router) {
  std::lock_guard lock(mu_);
  auto e = at(router);
  if (!e) return base::Fail(e.error());
  return (*e)->kept;
}

base::Status RouterWork::Keep(std::string_view router, int slot, base::WallTime until) {
  std::lock_guard lock(mu_);
  auto e = at(router);
  if (!e) return base::Fail(e.error());
  std::erase_if((*e)->kept, [&](const KeptPoint& k) { return k.Slot == slot; });
  (*e)->kept.push_back({slot, until});
  return store(router, **e);
}

base::Status RouterWork::Drop(std::string_view router, int slot) {
  std::lock_guard lock(mu_);
  auto e = at(router);
  if (!e) return base::Fail(e.error());
  if (std::erase_if((*e)->kept, [&](const KeptPoint& k) { return k.Slot == slot; }) == 0) {
    return {};
  }
  return store(router, **e);
}

RouterWork& DefaultRouterWork() {
  // Never destroyed: drivers of abandoned tasks may still note marks during shut-down.
  static RouterWork* table = new RouterWork();
  return *table;
}

std::string RouterWorkKey(const Target& target) {
  return target.Host.empty() ? "id " + target.RouterID : target.Host;
}

}  // namespace nimbrook::drivers
