/*
 * Compact JSON rendering that keeps non-ASCII text as is and replaces invalid UTF-8.
 */
#include "internal/schemas/envelope/envelope.h"

namespace nimbrook::envelope {

std::string Dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nimbrook::envelope
