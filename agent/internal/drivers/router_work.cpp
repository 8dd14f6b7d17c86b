#include "internal/drivers/router_work.h"

namespace nimbrook::drivers {

void RouterWork::NoteUntil(std::string_view router, base::MonoTime until, std::string what) {
  std::lock_guard lock(mu_);
  auto it = routers_.find(router);
  if (it == routers_.end()) it = routers_.emplace(std::string(router), entry{}).first;
  if (!it->second.until || *it->second.until < until) {
    it->second.until = until;
    it->second.untilWhat = std::move(what);
  }
}

void RouterWork::NoteUnbounded(std::string_view router, std::string what) {
  std::lock_guard lock(mu_);
  auto it = routers_.find(router);
  if (it == routers_.end()) it = routers_.emplace(std::string(router), entry{}).first;
  it->second.unbounded = std::move(what);
}

std::optional<RouterWork::Mark> RouterWork::Pending(std::string_view router, base::MonoTime now) {
  std::lock_guard lock(mu_);
  auto it = routers_.find(router);
  if (it == routers_.end()) return std::nullopt;
  entry& e = it->second;
  if (e.until && *e.until <= now) e.until.reset();
  std::optional<Mark> out;
  if (e.unbounded) {
    out = Mark{std::nullopt, *e.unbounded};
  } else if (e.until) {
    out = Mark{e.until, e.untilWhat};
  } else {
    routers_.erase(it);
  }
  return out;
}

void RouterWork::ClearUnbounded(std::string_view router) {
  std::lock_guard lock(mu_);
  auto it = routers_.find(router);
  if (it == routers_.end()) return;
  it->second.unbounded.reset();
  if (!it->second.until) routers_.erase(it);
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
