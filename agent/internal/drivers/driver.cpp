/*
 * Builds driver failures as base::Error values. A DriverError's text joins Category, Message and
 * an optional Detail, and the error carries the DriverError as its payload. The partial helpers
 * wrap an error with an empty message and attach earlier work, which OutcomeOf and
 * PartialDiscoveryOf read back.
 */
#include "internal/drivers/driver.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrook::drivers {

std::string DriverError::Text() const {
  // An empty Detail drops the parentheses, giving "unsupported: X" rather than "unsupported: X
  // ()".
  if (Detail.empty()) return fmt::format("{}: {}", Category, Message);
  return fmt::format("{}: {} ({})", Category, Message, Detail);
}

base::Error DriverError::ToError() const {
  base::Error e(Text());
  // A caller can get Category and Retryable back later with err.payload<DriverError>().
  e.WithPayload(*this);
  return e;
}

base::Error WithPartial(const base::Error& err, DriverResult partial) {
  base::Error e = base::Error::Wrap(err, "");
  e.WithPayload(PartialResult{std::move(partial)});
  return e;
}

const DriverResult* OutcomeOf(const base::Result<DriverResult>& r) {
  // A value wins over a payload. The pointer refers into r, so it holds only while r lives.
  if (r) return &*r;
  const PartialResult* p = r.error().payload<PartialResult>();
  return p ? &p->Result : nullptr;
}

base::Error WithPartialDiscovery(const base::Error& err, DiscoveredConfig partial) {
  base::Error e = base::Error::Wrap(err, "");
  e.WithPayload(PartialDiscovery{std::move(partial)});
  return e;
}

const DiscoveredConfig* PartialDiscoveryOf(const base::Error& err) {
  const PartialDiscovery* p = err.payload<PartialDiscovery>();
  return p ? &p->Config : nullptr;
}

DriverError ErrUnsupported(std::string_view operation, std::string_view platform) {
  return DriverError{
      .Category = "unsupported",
      .Message = fmt::format("{} is not implemented for platform {}", operation, platform),
      .Detail = "",
      .Retryable = false,
  };
}

DriverError ErrPeerNotPresent(std::string_view operation, std::string_view why) {
  return DriverError{
      .Category = "unsupported",
      .Message = why.empty() ? fmt::format("{} (peer not present)", operation)
                             : fmt::format("{} (peer not present): {}", operation, why),
      .Detail = "",
      .Retryable = false,
  };
}

base::Result<ResetMode> ParseResetMode(std::string_view mode, std::string_view platform) {
  // The mode is lowercased first, so "HARD" is taken, while the error quotes the mode as it was
  // given.
  const std::string m = base::ToLowerASCII(mode);
  if (m == "hard") return ResetMode::kHard;
  if (m == "soft") return ResetMode::kSoft;
  return base::Fail(DriverError{
      .Category = "unsupported",
      .Message = fmt::format("reset mode {} is not supported for platform {}", base::Quote(mode),
                             platform),
      .Detail = "modes: hard, soft",
      .Retryable = false,
  }
                        .ToError());
}

}  // namespace nimbrook::drivers
