#include "internal/drivers/router_work.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"

namespace nimbrook::drivers {

namespace {

// A record file larger than this is no record of ours.
constexpr size_t kMaxRecord = 64 * 1024;

}  // namespace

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

RouterWork::entry& RouterWork::at(std::string_view router) {
  auto it = routers_.find(router);
  if (it != routers_.end()) return it->second;
  entry e;
  if (!dir_.empty()) {
    // A record that cannot be read is no record: the router's work is then unknown to it, as
    // to an agent without a state directory.
    if (auto text = base::ReadFile(dir_ + "/" + RouterWorkFileName(router), kMaxRecord)) {
      const auto j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) {
        if (auto u = j.find("unbounded"); u != j.end() && u->is_string()) {
          e.unbounded = u->get<std::string>();
        }
        if (auto k = j.find("kept"); k != j.end() && k->is_array()) {
          for (const auto& n : *k) {
            if (n.is_number_integer()) e.kept.push_back(n.get<int>());
          }
        }
      }
    }
  }
  return routers_.emplace(std::string(router), std::move(e)).first->second;
}

base::Status RouterWork::store(std::string_view router, const entry& e) {
  if (dir_.empty()) return {};
  const std::string path = dir_ + "/" + RouterWorkFileName(router);
  if (!e.unbounded && e.kept.empty()) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return base::Failf("remove {}: {}", path, std::strerror(errno));
    }
    return {};
  }
  nlohmann::json j = nlohmann::json::object();
  if (e.unbounded) j["unbounded"] = *e.unbounded;
  j["kept"] = e.kept;
  if (auto s = base::MkdirAll(dir_, 0700); !s) return base::Fail(base::wrap(s.error(), "{}", dir_));
  auto s = base::WriteFileAtomic(
      path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  if (!s) return base::Fail(base::wrap(s.error(), "write {}", path));
  return {};
}

base::Status RouterWork::NoteUnbounded(std::string_view router, std::string what) {
  std::lock_guard lock(mu_);
  entry& e = at(router);
  e.unbounded = std::move(what);
  return store(router, e);
}

std::optional<std::string> RouterWork::Unbounded(std::string_view router) {
  std::lock_guard lock(mu_);
  return at(router).unbounded;
}

base::Status RouterWork::ClearUnbounded(std::string_view router) {
  std::lock_guard lock(mu_);
  entry& e = at(router);
  if (!e.unbounded) return {};
  e.unbounded.reset();
  return store(router, e);
}

std::vector<int> RouterWork::Kept(std::string_view router) {
  std::lock_guard lock(mu_);
  return at(router).kept;
}

base::Status RouterWork::Keep(std::string_view router, int n, size_t max) {
  std::lock_guard lock(mu_);
  entry& e = at(router);
  std::erase(e.kept, n);
  e.kept.push_back(n);
  if (e.kept.size() > max) e.kept.erase(e.kept.begin(), e.kept.end() - static_cast<long>(max));
  return store(router, e);
}

base::Status RouterWork::ReleaseKept(std::string_view router) {
  std::lock_guard lock(mu_);
  entry& e = at(router);
  if (e.kept.empty()) return {};
  e.kept.clear();
  return store(router, e);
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
