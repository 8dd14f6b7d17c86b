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

DriverError ErrUnsupported(std::string_view operation, std::string_view platform) {
  return DriverError{
      .Category = "unsupported",
      .Message = fmt::format("{} is not implemented for platform {}", operation, platform),
      .Detail = "",
      .Retryable = false,
  };
}

}  // namespace nimbrook::drivers
