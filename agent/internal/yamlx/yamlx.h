#pragma once

#include <yaml-cpp/yaml.h>

#include "internal/base/error.h"

namespace nimbrook::yamlx {

// Fails when any mapping in the tree repeats a key, naming the key and the line of its second
// appearance ("line 3: key \"password\" appears twice (first on line 2)"). yaml-cpp keeps every
// pair and lookups take one of them, so a repeated key would otherwise be read silently, the
// operator's first value lost.
base::Status RequireUniqueKeys(const YAML::Node& root);

}  // namespace nimbrook::yamlx
