#pragma once

#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace nimbrook::drivers {

// Whether a step with this limit can still run to its end under ctx: not ended, and no
// deadline or at least limit left.
bool TimeFor(const base::Context& ctx, base::Duration limit);

// The context a restore (a rollback, the restore after a failed apply) runs under. One cut off
// halfway leaves the router half restored, so a caller with less than the restore's whole
// budget left gets a fresh context of that budget, as does one that has ended when
// evenWhenEnded (a failed apply's own restore); a caller that ended otherwise (the shut-down)
// keeps its ended context. Note() is the job-log line saying a fresh context was given, empty
// when the caller's is used. The fresh context ends when this object goes.
class RestoreContext {
 public:
  RestoreContext(const base::Context& caller, base::Duration budget, bool evenWhenEnded = false);
  ~RestoreContext() { cancel_(); }
  RestoreContext(const RestoreContext&) = delete;
  RestoreContext& operator=(const RestoreContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  bool fresh() const { return !note_.empty(); }
  const std::string& Note() const { return note_; }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_ = [] {};
  std::string note_;
};

}  // namespace nimbrook::drivers
