#pragma once

#include <memory>

#include "fake_router.h"
#include "ios_cli.h"

namespace nimbrook::fakerouter {

// A fake IOS XE router: the IOS-like CLI on pty shells and the same router's exec-mode answers
// on exec channels, over one running and startup configuration.
struct IosRouter {
  std::shared_ptr<const IosCliOptions> Cli;
  std::shared_ptr<IosCliState> State;
  std::unique_ptr<FakeRouter> Router;
};

// base.Cli.Serve is set to the CLI; exec channels get the CLI's exec answers unless base.Exec
// is given, which then answers instead (for scripted failures).
base::Result<IosRouter> StartIosRouter(IosCliOptions cli, FakeRouterOptions base,
                                       std::vector<std::string> running = {});

}  // namespace nimbrook::fakerouter
