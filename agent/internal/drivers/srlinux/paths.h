#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

// Pure helpers of the gNMI client: path texts, and the JSON tests of the post-deploy read-back.
// None of them fails on any input or takes more than linear time.
namespace nimbrook::srlinux {

using KeyMap = std::map<std::string, std::string>;

struct PathElem {
  std::string name;
  KeyMap keys;
};

// A gNMI path as we send it: elements only (no origin, no target).
struct GNMIPath {
  std::vector<PathElem> elems;
};

// /a/b[k=v]/c into elements. "" and "/" are the root (no elements). Errors:
// "unbalanced [ in path %q" and "bad key %q in path %q".
base::Result<GNMIPath> parseGNMIPath(std::string_view path);

// Splits at the last "/" outside brackets: (parent, last element). No such "/" beyond the
// first character gives the parent "/".
std::pair<std::string, std::string> splitParent(std::string_view path);

// Whether the JSON object parent holds, under the list named list (module prefix of the member
// name ignored), an object element whose members equal every key of keys as text.
bool entryPresent(std::string_view parent, std::string_view list, const KeyMap& keys);

// Whether body is a JSON object all of whose member names are key names of keys (keys not
// empty).
bool keyOnlyBody(std::string_view body, const KeyMap& keys);

// The JSON with every member name cut after its last ":"; every other byte (values, numbers
// as written, white space, member order) unchanged. Input that does not decode (or nests
// deeper than kMaxJSONDepth) comes back unchanged. Linear time; the result carries
// kReplyPadding spare capacity for in-place parsing.
std::string stripModulePrefixes(std::string_view json);

// Spare capacity kept after reply texts so simdjson parses them without a copy.
inline constexpr size_t kReplyPadding = 64;

// Deepest nesting of objects and arrays stripModulePrefixes rebuilds.
inline constexpr int kMaxJSONDepth = 512;

}  // namespace nimbrook::srlinux
