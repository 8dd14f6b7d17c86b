#pragma once

#include <memory>

#include "ios_cli.h"

struct ssh_channel_struct;

namespace nimbrook::fakerouter {

// A session channel of the fake router as a CLI terminal; it notes signals the client sends.
std::unique_ptr<ShellIO> NewChannelShellIO(ssh_channel_struct* ch);

}  // namespace nimbrook::fakerouter
