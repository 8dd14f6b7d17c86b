#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/netconf/framing.h"
#include "internal/sshx/sshx.h"

namespace nimbrook::netconf {

// The client hello, written in one piece at the start of every session.
inline constexpr std::string_view kClientHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <capabilities>\n"
    "    <capability>urn:ietf:params:netconf:base:1.0</capability>\n"
    "    <capability>urn:ietf:params:netconf:base:1.1</capability>\n"
    "  </capabilities>\n"
    "</hello>\n"
    "]]>]]>";

// The close-session request (95 bytes) that Close sends without waiting for a reply.
inline constexpr std::string_view kCloseSession =
    "<rpc message-id=\"99\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
    "  <close-session/>\n"
    "</rpc>";

inline constexpr std::chrono::seconds kDefaultRPCTimeout{30};

// Carried by the error of an RPC whose reply holds an rpc-error of severity error: the
// whole reply text.
struct RPCErrorReply {
  std::string reply;
};

// Carried by the error of an RPC whose request was written whole and whose reply never came
// (a time-out, a cut connection, a reply that broke off): the router may have carried it out.
struct NoReply {};
inline bool SentWithoutReply(const base::Error& e) { return e.payload<NoReply>() != nullptr; }

// Markup from the program's own fixed texts, never from router or job input: the only kind
// of text GetRPC and GetConfig insert unescaped. Construction is compile-time only.
class FixedXML {
 public:
  consteval FixedXML(const char* text) : text_(text) {}  // NOLINT: literals convert
  consteval FixedXML(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Extra dial settings beyond the credentials.
struct DialOptions {
  // Accept and record an unknown host key (a changed key is refused all the same).
  bool TrustOnFirstUse = false;
  // Where the server hello note (Debug) and a first-use key (Warn) are logged; standard
  // output when absent.
  std::optional<base::Logger> Logger;
};

// One NETCONF conversation over the "netconf" subsystem of an SSH connection. Owned by one
// thread (the one that dialled it or sent its last request), one request at a time; from any
// other thread only Close and GetCloser may be used.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // From the server hello: the session-id text (untrimmed, may be empty) and the trimmed
  // capabilities in order.
  std::string SessionID;
  std::vector<std::string> Caps;

  // Sends one whole request document and returns the reply with its framing removed and
  // surrounding white space trimmed. Errors: "netconf session unusable: %s", "send rpc: %w",
  // "read response: %w" (which shuts the connection down: later requests fail on the write),
  // "rpc-error in response: %s" (with an RPCErrorReply payload), "netconf rpc timed out after
  // %s" (which retires the session for good). The read failure and the time-out carry NoReply.
  base::Result<std::string> RPC(std::string_view document);

  // On the owner's thread: sends close-session in the session's framing (no reply is read),
  // then closes the channel and the connection. On any other thread (the cancel watcher): only
  // shuts the connection's socket down, so a request blocked on it fails at once with "read
  // response: ..."; the owner still closes and frees the session.
  base::Status Close();

  bool HasCapability(std::string_view text) const;
  // The revision the capabilities give for a YANG module, or "".
  std::string ModuleRevision(std::string_view module) const;
  // d, or 30 s when d is zero or less.
  void SetRPCTimeout(base::Duration d);
  // What a request waits for its reply.
  base::Duration RPCTimeout() const {
    return rpcTimeout_ > base::Duration::zero() ? rpcTimeout_ : base::Duration(kDefaultRPCTimeout);
  }

  // The handle a cancel watcher closes from its own thread: it shuts the connection's socket
  // down, so a request blocked on it fails at once with "read response: ...".
  std::shared_ptr<sshx::Closer> GetCloser() const;

  bool Chunked() const { return chunked_; }
  const std::string& BrokenReason() const { return brokenReason_; }

  // ---- fixed requests ----
  base::Status Lock();
  base::Status Unlock();
  // The warnings of the load; fails with "load-configuration reported errors: %s" when the
  // reply counts load errors.
  base::Result<std::vector<std::string>> LoadSetConfig(std::string_view text);
  base::Status CommitCheck();
  base::Status CommitConfirmed(int minutes);
  base::Status Commit();
  base::Status Rollback(int n);
  base::Result<std::string> CompareConfiguration();
  base::Status DiscardChanges();
  base::Result<std::string> GetConfig(FixedXML filter = FixedXML(""));
  base::Result<std::string> GetConfigurationSet();
  base::Result<std::string> GetRPC(FixedXML body);
  base::Result<std::string> GetSystemInformation();
  base::Result<std::string> GetBGPSummary();
  base::Result<std::string> GetBGPNeighbors();
  base::Result<std::string> GetInterfacesTerse();
  base::Result<std::string> GetReceivedPrefixes(std::string_view peer);
  base::Result<std::string> GetAdvertisedPrefixes(std::string_view neighbor);
  base::Result<std::string> GetBGPNeighborDetail(std::string_view address);
  // instance, when not empty, confines the clear to that routing instance.
  base::Result<std::string> ClearBGPNeighbor(std::string_view address, bool soft,
                                             std::string_view instance = {});
  base::Result<std::string> GetPolicyOptions();
  base::Result<std::string> GetInterfacesConfig();
  base::Status XRValidate();
  base::Status XRCommit();
  base::Status XRRollback();
  base::Result<std::string> XRGetVersion();
  base::Result<std::string> XRGetRoutingPolicy();
  base::Result<std::string> XRGetStaticRoutes();
  base::Result<std::string> XRGetIPv4ACL();
  base::Result<std::string> XRGetIPv6ACL();
  base::Result<std::string> XRGetInterfaceConfigs();
  base::Result<std::string> XRGetMplsLdp();
  base::Result<std::string> XRGetRsvp();
  base::Result<std::string> XRGetOspf();
  base::Result<std::string> XRGetOspfv3();
  base::Result<std::string> XRGetIsis();
  base::Result<std::string> XRGetBGPConfig();
  base::Result<std::string> XRGetVrfDefinitions();
  base::Result<std::string> XRGetBGPSummary();
  base::Result<std::string> XRGetBGPNeighbors();
  base::Result<std::string> XRGetReceivedPrefixes(std::string_view address);

 private:
  friend base::Result<std::unique_ptr<Session>> dial(const base::Context& ctx,
                                                     const sshx::ClientConfig& cfg,
                                                     const DialOptions& opts);
  Session(std::unique_ptr<sshx::Client> client, std::unique_ptr<sshx::Channel> channel);
  base::Status exchangeHello(const base::Context& ctx, base::SteadyTime deadline,
                             const base::Logger& log);
  base::Result<std::string> readMessage(const base::Context& ctx,
                                        std::optional<base::SteadyTime> deadline);
  // The fixed filters and bodies of this package, built from its own constants.
  base::Result<std::string> getConfig(std::string_view filter);
  base::Result<std::string> getRPC(std::string_view body);

  std::unique_ptr<sshx::Client> sshClient_;
  std::unique_ptr<sshx::Channel> sshSession_;
  std::shared_ptr<sshx::Closer> closer_;
  FrameReader stdout_;
  // Bounds of the read in progress, consulted by the frame reader's source.
  const base::Context* readCtx_ = nullptr;
  std::optional<base::SteadyTime> readDeadline_;
  bool chunked_ = false;
  base::Duration rpcTimeout_{0};
  std::string brokenReason_;
  bool closed_ = false;
  std::atomic<std::thread::id> owner_;
};

// Dials host:port with password authentication, then keyboard-interactive answering every
// prompt with the password. The host key must be listed in knownHosts. The time-out bounds
// the TCP connection, the SSH handshake, the subsystem request and the hello exchange; the
// dial is abandoned when ctx ends.
base::Result<std::unique_ptr<Session>> DialPassword(const base::Context& ctx, std::string_view host,
                                                    int port, std::string_view user,
                                                    std::string_view password,
                                                    std::string_view knownHosts,
                                                    base::Duration timeout,
                                                    const DialOptions& opts = {});

// As DialPassword with public-key authentication only; the key (PEM or OpenSSH form, not
// encrypted) is parsed before anything is sent: "parse private key: %w".
base::Result<std::unique_ptr<Session>> DialKey(const base::Context& ctx, std::string_view host,
                                               int port, std::string_view user,
                                               std::string_view key, std::string_view knownHosts,
                                               base::Duration timeout,
                                               const DialOptions& opts = {});

// Request documents, exactly as the requests above send them (exposed for byte-exact checks
// and for drivers that send their own documents through RPC).
namespace doc {
std::string Lock();
std::string Unlock();
std::string LoadSetConfig(std::string_view text);
std::string CommitCheck();
std::string CommitConfirmed(int minutes);
std::string Commit();
std::string Rollback(int n);
std::string CompareConfiguration();
std::string DiscardChanges();
std::string GetConfig(std::string_view filter);
std::string GetConfigurationSet();
std::string GetRPC(std::string_view body);
std::string GetReceivedPrefixes(std::string_view peer);
std::string GetAdvertisedPrefixes(std::string_view neighbor);
std::string GetBGPNeighborDetail(std::string_view address);
std::string ClearBGPNeighbor(std::string_view address, bool soft, std::string_view instance = {});
std::string XRValidate();
std::string XRCommit();
std::string XRRollback();
// The empty element <element xmlns="<module namespace>"/> used as an IOS XR get-config filter.
std::string XRFilter(std::string_view element, std::string_view module);
std::string XRGetBGPSummary();
std::string XRGetBGPNeighbors();
std::string XRGetReceivedPrefixes(std::string_view address);
// The namespace IOS XR publishes for a YANG module.
std::string XRNamespace(std::string_view module);
inline constexpr std::string_view kJunosXnmNamespace = "http://xml.juniper.net/xnm/1.1/xnm";
}  // namespace doc

}  // namespace nimbrook::netconf
