#include "internal/drivers/reset_note.h"

#include <fmt/format.h>

namespace nimbrook::drivers {

base::Error MayHaveBeenReset(const base::Error& err) {
  base::Error out(fmt::format("{}; {}", err.message(), kResetMayHaveHappened));
  if (err.code()) out.WithCode(err.code());
  return out;
}

}  // namespace nimbrook::drivers
