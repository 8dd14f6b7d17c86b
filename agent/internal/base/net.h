#pragma once

#include <netdb.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace nimbrook::base {

// The addresses of one lookup, in the resolver's order; freed with the last copy.
using AddrInfoPtr = std::shared_ptr<const addrinfo>;

using AddrLookup = std::function<int(const char* host, const char* service, const addrinfo* hints,
                                     addrinfo** res)>;

// Stream-socket addresses of host and a numeric port. A literal address answers at once. A
// name is looked up on a pool thread, because getaddrinfo cannot be interrupted, and a late
// answer is freed when it arrives. Every failure is "could not resolve <host>: ..." marked
// NotResolved: the resolver's own answer, its silence until deadline on clock, or until a
// moment before ctx's deadline (so that the caller still has time to say why), or a shortage
// of the agent's host (EAI_SYSTEM carries its errno, EAI_MEMORY ENOMEM, so IsHostFault tells
// them). A cancelled ctx gives its error unchanged. lookup replaces getaddrinfo in tests.
Result<AddrInfoPtr> ResolveTCP(const Context& ctx, const std::string& host, const std::string& port,
                               Clock& clock, MonoTime deadline, const AddrLookup& lookup = {});

// What ResolveTCP looks names up with when no lookup is given: getaddrinfo, or the stand-in a
// test installs (a resolver that never answers, say) until it passes an empty one. Tests only:
// the system resolver would send their queries off the host.
void SetDefaultLookupForTest(AddrLookup lookup);

// Waits until fd is ready for events; "i/o timeout" at deadline on clock, ctx's error when it
// ends first. Waits are cut into short slices, so an injected clock moving without real time
// passing is seen promptly.
Status WaitFD(const Context& ctx, int fd, short events, Clock& clock, MonoTime deadline);

// A TCP connection to host and a numeric port, address by address, the lookup included, all
// within deadline on clock and ending with ctx. The descriptor is non-blocking and close-on-exec.
Result<int> ConnectTCP(const Context& ctx, const std::string& host, const std::string& port,
                       Clock& clock, MonoTime deadline);

}  // namespace nimbrook::base
