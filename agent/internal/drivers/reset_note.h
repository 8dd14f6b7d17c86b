#pragma once

#include <string_view>

#include "internal/base/error.h"

// What every driver says about a session reset whose request may have reached the router while
// its answer never came back: asking again would reset the session a second time.
namespace nimbrook::drivers {

inline constexpr std::string_view kResetMayHaveHappened =
    "the reset may have been carried out; check the session's uptime or last reset (neighbour "
    "detail) before asking again";

// err with the note after its text ("<err>; the reset may have been carried out; ..."), its
// error code kept. Only for a failure after the request went out: never for one before it (no
// connection, no login, TLS), nor for a refusal the router answered.
base::Error MayHaveBeenReset(const base::Error& err);

}  // namespace nimbrook::drivers
