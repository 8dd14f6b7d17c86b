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
// name is looked up on a pool thread, because getaddrinfo cannot be interrupted: the wait ends
// with ctx (its error) or at deadline on clock ("lookup <host>: i/o timeout"), and a late
// answer is freed when it arrives. lookup replaces getaddrinfo in tests.
Result<AddrInfoPtr> ResolveTCP(const Context& ctx, const std::string& host, const std::string& port,
                               Clock& clock, MonoTime deadline,
                               const AddrLookup& lookup = ::getaddrinfo);

// Waits until fd is ready for events; "i/o timeout" at deadline on clock, ctx's error when it
// ends first. Waits are cut into short slices, so an injected clock moving without real time
// passing is seen promptly.
Status WaitFD(const Context& ctx, int fd, short events, Clock& clock, MonoTime deadline);

// A TCP connection to host and a numeric port, address by address, the lookup included, all
// within deadline on clock and ending with ctx. The descriptor is non-blocking and close-on-exec.
Result<int> ConnectTCP(const Context& ctx, const std::string& host, const std::string& port,
                       Clock& clock, MonoTime deadline);

}  // namespace nimbrook::base
