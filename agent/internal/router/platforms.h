#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/drivers/driver.h"
#include "internal/router/registry.h"

namespace nimbrook::router {

// The platform table shared by the collector and the job worker: a fresh driver for the
// platform string (exact, case-sensitive), or "unsupported platform: %s". In demo mode every
// string gets the demo driver. Keeps no state; callable from any task.
base::Result<std::unique_ptr<drivers::Driver>> getDriver(const std::string& platform,
                                                         bool demoMode);

// Where the router is, copied from its registry entry.
drivers::Target targetFor(const RouterEntry& entry);

// The login for one router, read afresh from the credential store (sealed copy first), with
// the known-hosts file of the configuration. A failed lookup gives the profile without
// credentials and the error: the caller must not dial with it, since a login the agent knows
// to be empty would count as a failed login on the router. A router without a record gets an
// empty profile and no error.
struct AuthLookup {
  drivers::AuthProfile Profile;
  std::optional<base::Error> Err;
};
AuthLookup authProfileFor(const config::Config& cfg, const std::string& routerID);

// What a collection or a job reports when the credential store could not be read: a fault of
// the agent's own host, not of the router.
std::string credentialsUnreadable(const base::Error& err);

}  // namespace nimbrook::router
