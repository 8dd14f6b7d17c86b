// entryPresent and keyOnlyBody over arbitrary bytes: the first line names the list and one key
// ("list key=value"), the rest is the JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/drivers/srlinux/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  std::string_view head = text.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  auto sp = head.find(' ');
  std::string_view list = head.substr(0, sp);
  nimbrook::srlinux::KeyMap keys;
  if (sp != std::string_view::npos) {
    std::string_view kv = head.substr(sp + 1);
    auto eq = kv.find('=');
    keys[std::string(kv.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
  }
  (void)nimbrook::srlinux::entryPresent(body, list, keys);
  (void)nimbrook::srlinux::keyOnlyBody(body, keys);
  return 0;
}
