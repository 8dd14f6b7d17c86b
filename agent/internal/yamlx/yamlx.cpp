#include "internal/yamlx/yamlx.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"

namespace nimbrook::yamlx {

base::Status RequireUniqueKeys(const YAML::Node& root) {
  // An explicit stack: a deeply nested document must not exhaust the thread's stack.
  std::vector<YAML::Node> pending{root};
  while (!pending.empty()) {
    YAML::Node n = pending.back();
    pending.pop_back();
    if (n.IsSequence()) {
      for (const auto& item : n) pending.push_back(item);
    } else if (n.IsMap()) {
      std::unordered_map<std::string, int> seen;  // scalar key -> its first line
      for (const auto& kv : n) {
        if (kv.first.IsScalar()) {
          const int line = kv.first.Mark().line + 1;
          auto [it, fresh] = seen.emplace(kv.first.Scalar(), line);
          if (!fresh) {
            return base::Failf("line {}: key {} appears twice (first on line {})", line,
                               base::Quote(kv.first.Scalar()), it->second);
          }
        }
        pending.push_back(kv.second);
      }
    }
  }
  return base::Ok();
}

}  // namespace nimbrook::yamlx
