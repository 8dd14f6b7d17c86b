#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/agent/entry.h"
#include "internal/base/fatal.h"
#include "internal/base/log_writer.h"
#include "internal/base/memory.h"
#include "internal/webui/webui.h"

#ifndef NB_AGENT_VERSION
#define NB_AGENT_VERSION "dev"
#endif

int main(int argc, char** argv) {
  // Before any allocation that lasts and before any thread: the setting is process-wide.
  nimbrook::base::ReturnLargeBlocksToSystem();
  nimbrook::base::BoundAllocatorArenas();
  // A failure nothing could handle ends the agent with a line of its own, not an abort.
  nimbrook::base::ExitOnUncaughtException();
  // The built-in page templates must parse before anything else runs.
  if (auto s = nimbrook::webui::mustParsePages(); !s) {
    std::cerr << s.error().message() << "\n";
    std::cerr.flush();
    nimbrook::base::ExitProcess(2);
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = nimbrook::agentcmd::Main(args, NB_AGENT_VERSION, std::cout, std::cerr);
  std::cerr.flush();
  // The signal watcher's thread may still be waiting; leave without static destructors, once
  // the log has drained (a bounded wait).
  nimbrook::base::ExitProcess(code);
}
