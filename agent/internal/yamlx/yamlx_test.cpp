#include "internal/yamlx/yamlx.h"

#include <gtest/gtest.h>

namespace nimbrook::yamlx {
namespace {

TEST(RequireUniqueKeys, Table) {
  const struct {
    const char* name;
    const char* yaml;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"flat, unique", "a: 1\nb: 2\n", nullptr},
      {"flat, repeated", "demo_mode: false\nx: 1\ndemo_mode: true\n",
       "line 3: key \"demo_mode\" appears twice (first on line 1)"},
      {"in a list of mappings", "routers:\n  - router_id: r1\n    password: a\n    password: b\n",
       "line 4: key \"password\" appears twice (first on line 3)"},
      {"the same key in two mappings", "routers:\n  - password: a\n  - password: b\n", nullptr},
      {"nested mapping", "outer:\n  inner: 1\n  inner: 2\n",
       "line 3: key \"inner\" appears twice (first on line 2)"},
      {"flow mapping", "{a: 1, a: 2}\n", "line 1: key \"a\" appears twice (first on line 1)"},
      {"a quoted spelling of the same key", "a: 1\n\"a\": 2\n",
       "line 2: key \"a\" appears twice (first on line 1)"},
      {"scalar document", "just text\n", nullptr},
      {"empty document", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = RequireUniqueKeys(YAML::Load(c.yaml));
    if (c.err == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace nimbrook::yamlx
