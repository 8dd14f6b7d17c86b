#pragma once

// The remote-access tunnel: the agent dials out to a broker over mutual TLS, runs the client
// side of a yamux session on that connection and serves every stream the broker opens as one
// HTTP/1.1 connection to the web UI, behind the capability layer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/client/core_client.h"
#include "internal/httpd/httpd.h"
#include "internal/tunnel/capability.h"
#include "internal/yamux/yamux.h"

namespace nimbrook::tunnel {

// Dial hints: broker addresses and the TLS name to verify with them.
struct Endpoint {
  std::string ServerName;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
};

struct Config {
  // host:port, dialled as written after every hint; its port is the hints' port.
  std::string BrokerAddr;
  // Asked for hints at every connection attempt; may be empty.
  std::function<std::optional<tunnel::Endpoint>()> Endpoint;
  // The agent's mutual-TLS settings (certificate re-read at every handshake).
  client::TLSSettings TLSConfig;
  std::string AgentID;
  // Admitted requests go here (the web UI's routes without the local allow-list).
  httpd::Handler Handler;
  // May be null: then no request is admitted.
  std::shared_ptr<const tunnel::Verifier> Verifier;
  std::optional<base::Logger> Logger;
  // Zero means 1 s, 30 s and 15 s.
  base::Duration MinBackoff{};
  base::Duration MaxBackoff{};
  base::Duration DialTimeout{};
  // Back-off waits, keep-alive and dial deadlines; the system clock when null.
  base::Clock* Clock = nullptr;
};

struct dialTarget {
  std::string addr;        // host:port ("[v6]:port")
  std::string serverName;  // empty: the name comes from addr's host
  bool operator==(const dialTarget&) const = default;
};

// The multiplexer settings of every session.
yamux::Config yamuxConfig(base::Clock* clock = nullptr);

// Streams one session serves at once: a browser behind the broker uses a handful, and the bound
// keeps a flood through the broker from holding more threads than a local listener may.
inline constexpr size_t kMaxStreams = httpd::kMaxConns;

// HTTP time-outs of every stream: header 10 s, read 60 s, write 60 s, idle 120 s; at most
// kMaxStreams at once.
httpd::Options streamOptions();

class Client {
 public:
  explicit Client(Config cfg);
  // Keeps one session to the broker until ctx ends, reconnecting after a back-off that doubles
  // up to MaxBackoff and is never reset. Returns at once without a broker address.
  void Run(const base::Context& ctx);

  // The targets of one attempt, in order: IPv6 hints, IPv4 hints, then the broker address.
  std::vector<dialTarget> dialTargets() const;
  // One connection: dial the targets in turn, then serve the session until it ends.
  base::Status serveOnce(const base::Context& ctx);
  // Serves every stream the broker opens until the session ends; no error when it ended
  // because we closed it.
  base::Status serveSession(const base::Context& ctx,
                            const std::shared_ptr<yamux::Session>& session,
                            const std::string& peer);
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  base::Logger log_;
  std::shared_ptr<const httpd::Handler> handler_;
  base::Clock& clock_;
};

// Applies the defaults, tags the logger with component "tunnel" and builds the capability
// layer around Handler.
std::unique_ptr<Client> New(Config cfg);

}  // namespace nimbrook::tunnel
