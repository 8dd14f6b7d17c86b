#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/drivers/driver.h"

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

// The vtysh command that resets the session with peer: a route refresh when soft, else a hard
// reset.
std::string ClearBGPCommand(std::string_view peer, bool soft);

// The end of a reset whose clear FRR answered with out, read as the verdict. r, the failed
// result so far, becomes a success holding the answer's notices and the log issued; a refusal
// goes to r's errors and fails with r attached: the "unsupported" peer not present DriverError
// when the view has no such neighbour, else "<via>: <refusal>".
base::Result<drivers::DriverResult> SettleClearBGP(std::string_view out, drivers::DriverResult r,
                                                   std::string_view via, std::string issued);

}  // namespace nimbrook::frr
