#pragma once

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace nimbrook::agentcmd {

// The encrypt-auth command: seals the credential file named by cfg.AuthFile. Writes its
// console lines on standard error.
base::Status runEncryptAuthCmd(const config::Config& cfg);

}  // namespace nimbrook::agentcmd
