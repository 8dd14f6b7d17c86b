#include "internal/drivers/restore_context.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrook::drivers {

bool TimeFor(const base::Context& ctx, base::Duration limit) {
  if (ctx.Done()) return false;
  auto left = ctx.Remaining();
  return !left || *left >= limit;
}

RestoreContext::RestoreContext(const base::Context& caller, base::Duration budget,
                               bool evenWhenEnded)
    : ctx_(caller) {
  if (caller.Done() ? !evenWhenEnded : TimeFor(caller, budget)) return;
  note_ = caller.Done()
              ? fmt::format("operation ended mid-apply; restoring under a fresh {} context",
                            base::FormatDuration(budget))
              : fmt::format(
                    "{} left is less than a whole restore; restoring under a fresh {} "
                    "context",
                    base::FormatDuration(*caller.Remaining()), base::FormatDuration(budget));
  std::tie(ctx_, cancel_) = base::Context::WithTimeout(caller.Lifeline(), budget);
}

}  // namespace nimbrook::drivers
