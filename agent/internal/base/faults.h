#pragma once

#include "internal/base/error.h"

namespace nimbrook::base {

// Marks a transport sets on a failed connection where it alone can tell, read by whoever judges
// a router by the failure: the peer closed the connection before the login finished; the peer
// refused the login (user name, password or key).
struct ClosedByPeer {};
struct LoginRefused {};
// The router's name could not be turned into addresses: nothing was sent to the router.
struct NotResolved {};

// The peer closed, reset or refused the connection (the mark, or the system's code for it).
bool IsClosedByPeer(const Error& e);
inline bool IsLoginRefused(const Error& e) { return e.payload<LoginRefused>() != nullptr; }
inline bool IsNotResolved(const Error& e) { return e.payload<NotResolved>() != nullptr; }
// The failure as the resolver gave it, "could not resolve <name>: ...", when e is one.
const Error* NotResolvedCause(const Error& e);
// A failure of the agent's own host, by the system's code: no space, a read-only file system,
// no descriptor, no memory, no thread.
bool IsHostFault(const Error& e);

// Starts the thread that ends contexts at their deadlines; once per process, at start-up (a
// process that never calls it starts it at its first deadline). Fails with "could not start a
// thread: ..." when the system refuses one.
Status StartDeadlineTimer();

}  // namespace nimbrook::base
