#pragma once

#include <filesystem>
#include <string>

#include "testing/testutil/run_command.h"

namespace nimbrook::testutil {

// Why the headless-browser checks cannot run on this machine; "" when Debian's chromium,
// chromedriver and python3-selenium are all there.
inline std::string BrowserToolsMissing() {
  for (const char* tool : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (!std::filesystem::exists(tool)) return std::string(tool) + " is not installed";
  }
  if (RunCommand({"/usr/bin/python3", "-c", "import selenium"}).exit_code != 0) {
    return "python3-selenium is not installed";
  }
  return "";
}

}  // namespace nimbrook::testutil
