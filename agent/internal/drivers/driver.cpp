#include "internal/drivers/driver.h"

#include <fmt/format.h>

namespace nimbrook::drivers {

std::string DriverError::Text() const {
  if (Detail.empty()) return fmt::format("{}: {}", Category, Message);
  return fmt::format("{}: {} ({})", Category, Message, Detail);
}

base::Error DriverError::ToError() const {
  base::Error e(Text());
  e.WithPayload(*this);
  return e;
}

base::Error WithPartial(const base::Error& err, DriverResult partial) {
  base::Error e = base::Error::Wrap(err, "");
  e.WithPayload(PartialResult{std::move(partial)});
  return e;
}

const DriverResult* OutcomeOf(const base::Result<DriverResult>& r) {
  if (r) return &*r;
  const PartialResult* p = r.error().payload<PartialResult>();
  return p ? &p->Result : nullptr;
}

DriverError ErrUnsupported(std::string_view operation, std::string_view platform) {
  return DriverError{
      .Category = "unsupported",
      .Message = fmt::format("{} is not implemented for platform {}", operation, platform),
      .Detail = "",
      .Retryable = false,
  };
}

}  // namespace nimbrook::drivers
