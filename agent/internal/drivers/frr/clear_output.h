#pragma once

#include <string>
#include <string_view>
#include <vector>

// What FRR answered a "clear bgp ..." with. vtysh exits 0 whether bgpd took the command or not,
// and some refusals carry no "%": the answer's text is the verdict. The FRR driver reads it from
// vtysh, the VyOS driver from vtysh or its API's reset, which hands on FRR's answer.
namespace nimbrook::frr {

struct ClearAnswer {
  // The whole answer, trimmed, when bgpd did not take the command; empty when it did. A refusal
  // is a line beginning with "%" ("%BGP: Unknown neighbor - ...", "% Unknown command: ..."), or
  // one bgpd prints without it: "No BGP process is configured" (no BGP instance in the default
  // VRF), "Can't find BGP instance ..." and "Malformed address or name: ...".
  std::string Refusal;
  // The other non-empty lines of an answer taken, trimmed: shown, never read as a verdict.
  std::vector<std::string> Notices;
};

// Pure and total, linear in the answer.
ClearAnswer ReadClearBGPAnswer(std::string_view out);

// Whether a refusal is bgpd's word that the view it was asked in has no such neighbour
// ("% BGP: Unknown neighbor - ..."): the default view, for a peer only a VRF holds, or none.
bool UnknownNeighbor(std::string_view refusal);

}  // namespace nimbrook::frr
