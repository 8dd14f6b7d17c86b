/*
 * Maps a platform string to a newly made driver through a fixed table of factory pointers. It also
 * builds the two inputs a driver needs for one router: a target copied from its registry entry,
 * and an auth profile. The profile combines configuration fields with a per-router credential
 * lookup. getDriver scans the table with exact string comparison, and demo mode short-circuits
 * before the scan. authProfileFor always fills the configuration-derived fields first, then either
 * records the lookup error or copies the stored credentials. credentialsUnreadable words the
 * message for a failed lookup.
 */
#include "internal/router/platforms.h"

#include <array>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/drivers/demo/demo.h"
#include "internal/drivers/eos/eos.h"
#include "internal/drivers/frr/driver.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxr/driver.h"
#include "internal/drivers/junos/junos.h"
#include "internal/drivers/mikrotik/mikrotik.h"
#include "internal/drivers/srlinux/srlinux.h"
#include "internal/drivers/vyos/driver.h"

namespace nimbrook::router {

namespace {

using Factory = std::unique_ptr<drivers::Driver> (*)();

// Each wrapper gives one platform a function of exactly the Factory type, so its address fits a
// table row; the other four rows point at their namespace's New directly.
std::unique_ptr<drivers::Driver> newDemo() { return demo::New(); }
std::unique_ptr<drivers::Driver> newJunos() { return junos::New(); }
std::unique_ptr<drivers::Driver> newFRR() { return frr::New(); }
std::unique_ptr<drivers::Driver> newIosXE() { return iosxe::New(); }
std::unique_ptr<drivers::Driver> newVyOS() { return vyos::New(); }

struct Row {
  std::string_view platform;
  Factory make;  // nullptr: this build has no driver for the platform
};

// Every platform string the core may send. A row without a driver answers as an unknown
// platform does, so a router on it is reported, never faked.
constexpr std::array<Row, 9> kPlatforms = {{
    {"junos", &newJunos},
    {"ios_xe", &newIosXE},
    {"ios_xr", &iosxr::New},
    {"frr", &newFRR},
    {"vyos", &newVyOS},
    {"mikrotik", &mikrotik::New},
    {"eos", &eos::New},
    {"srlinux", &srlinux::New},
    {"demo", &newDemo},
}};

}  // namespace

// The first row whose name matches exactly and has a factory builds a new driver on every call. A
// row with a null factory falls through to the failure just as an unknown name does. For example,
// "Junos" fails with "unsupported platform: Junos", while any string, even an empty one, gets the
// demo driver when demoMode is set.
base::Result<std::unique_ptr<drivers::Driver>> getDriver(const std::string& platform,
                                                         bool demoMode) {
  if (demoMode) return newDemo();
  for (const auto& row : kPlatforms) {
    if (row.platform == platform && row.make != nullptr) return row.make();
  }
  return base::Failf("unsupported platform: {}", platform);
}

drivers::Target targetFor(const RouterEntry& entry) {
  return drivers::Target{
      .RouterID = entry.RouterID,
      .Host = entry.Host,
      .Port = entry.Port,
      .Platform = entry.Platform,
      .Transport = entry.Transport,
  };
}

// The config fields are set before the lookup, so even a failed lookup returns the known-hosts
// path, trust-on-first-use flag and CA file.
AuthLookup authProfileFor(const config::Config& cfg, const std::string& routerID) {
  AuthLookup out;
  out.Profile.SSHKnownHosts = cfg.KnownHostsPath();
  out.Profile.SSHTrustOnFirstUse = cfg.SSHTrustOnFirstUse;
  out.Profile.RouterCAFile = cfg.RouterCAFile;
  auto cred = auth::LookupCredential(cfg.AuthFile, auth::EncryptionKeyPath(cfg.AuthFile), routerID,
                                     nullptr);
  // Three outcomes: a lookup error is kept in Err with no credentials copied; a found record
  // copies all four credential fields; success without a record leaves them empty and Err unset.
  if (!cred) {
    out.Err = cred.error();
  } else if (*cred) {
    out.Profile.Username = (*cred)->Username;
    out.Profile.Password = (*cred)->Password;
    out.Profile.SSHKeyFile = (*cred)->SSHKeyFile;
    out.Profile.APIToken = (*cred)->APIToken;
  }
  return out;
}

std::string credentialsUnreadable(const base::Error& err) {
  return fmt::format("the agent could not read the credentials: {}, on this host", err.message());
}

}  // namespace nimbrook::router
