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
// credentials and the error, which the caller reports.
struct AuthLookup {
  drivers::AuthProfile Profile;
  std::optional<base::Error> Err;
};
AuthLookup authProfileFor(const config::Config& cfg, const std::string& routerID);

}  // namespace nimbrook::router
