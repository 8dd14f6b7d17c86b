#pragma once

#include <string_view>
#include <vector>

// What `vtysh -f` printed about the lines it loaded. vtysh exits 0 when a daemon refuses a
// whole transaction of the file ("% Configuration failed." and the lines it grouped into it,
// valid ones included) or one command ("% [BGP] Argument form is unsupported or malformed."):
// its exit status is one witness, its output the other.
namespace nimbrook::frr {

// The lines of a load's output that say a line did not take, in order, as views into out:
// a line beginning with "%" that is not a notice, and vtysh's own "line N: ..." reports.
// Pure and total, linear in the output.
std::vector<std::string_view> loadRefusals(std::string_view out);

// Whether a "%" line of a load's output says only that nothing was to be done (the line took):
// a warning, a deprecated command that does nothing, a setting already in place.
bool loadNotice(std::string_view line);

}  // namespace nimbrook::frr
