#include "internal/netconf/session.h"

#include "internal/base/text.h"
#include "internal/netconf/xml_text.h"

namespace nimbrook::netconf {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr auto kHelloPause = std::chrono::milliseconds(500);

bool replyIsError(std::string_view reply) {
  return reply.find("<rpc-error>") != std::string_view::npos &&
         reply.find("<error-severity>error</error-severity>") != std::string_view::npos;
}

std::vector<std::string> capabilities(std::string_view hello) {
  std::vector<std::string> caps;
  constexpr std::string_view kOpen = "<capability>", kClose = "</capability>";
  size_t from = 0;
  for (;;) {
    size_t start = hello.find(kOpen, from);
    if (start == std::string_view::npos) break;
    start += kOpen.size();
    size_t end = hello.find(kClose, start);
    if (end == std::string_view::npos) break;
    caps.emplace_back(base::TrimSpace(hello.substr(start, end - start)));
    from = end + kClose.size();
  }
  return caps;
}

}  // namespace

Result<std::unique_ptr<Session>> dial(const Context& parent, const sshx::ClientConfig& cfg,
                                      const DialOptions& opts) {
  // One bound for the whole dial: TCP, SSH, the subsystem request and the hello.
  auto [ctx, cancel] = Context::WithTimeout(parent, cfg.Timeout);
  struct CancelOnExit {
    Context::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  const auto deadline = std::chrono::steady_clock::now() + cfg.Timeout;
  const base::Logger log = opts.Logger ? *opts.Logger : base::Logger();

  auto client = sshx::Client::Dial(ctx, cfg);
  if (!client) return Fail(client.error());
  auto channel = (*client)->NewSession(ctx);
  if (!channel) return Fail(channel.error());
  if (auto r = (*channel)->RequestSubsystem(ctx, "netconf"); !r) {
    return Fail(base::wrap(r.error(), "request netconf subsystem"));
  }
  ctx.WaitFor(kHelloPause);

  std::unique_ptr<Session> s(new Session(std::move(*client), std::move(*channel)));
  Status hello = ctx.Done() ? Status(Fail(*ctx.Err())) : s->exchangeHello(ctx, deadline, log);
  // A dial whose bound ran out as the hello finished may have had its socket shut down.
  if (hello && s->closer_->Closed()) hello = Fail(ctx.Err().value_or(base::ContextCanceledError()));
  if (!hello) {
    s->Close();
    return Fail(base::wrap(hello.error(), "netconf hello"));
  }
  return s;
}

Result<std::unique_ptr<Session>> DialPassword(const Context& ctx, std::string_view host, int port,
                                              std::string_view user, std::string_view password,
                                              std::string_view knownHosts, base::Duration timeout,
                                              const DialOptions& opts) {
  sshx::ClientConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.User = user;
  cfg.Password = std::string(password);
  cfg.KeyboardInteractive = true;
  cfg.KnownHostsFile = knownHosts;
  cfg.TrustOnFirstUse = opts.TrustOnFirstUse;
  cfg.Timeout = timeout;
  cfg.Logger = opts.Logger;
  return dial(ctx, cfg, opts);
}

Result<std::unique_ptr<Session>> DialKey(const Context& ctx, std::string_view host, int port,
                                         std::string_view user, std::string_view key,
                                         std::string_view knownHosts, base::Duration timeout,
                                         const DialOptions& opts) {
  auto parsed = sshx::ParsePrivateKey(key);
  if (!parsed) return Fail(base::wrap(parsed.error(), "parse private key"));
  sshx::ClientConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.User = user;
  cfg.Key = *parsed;
  cfg.KnownHostsFile = knownHosts;
  cfg.TrustOnFirstUse = opts.TrustOnFirstUse;
  cfg.Timeout = timeout;
  cfg.Logger = opts.Logger;
  return dial(ctx, cfg, opts);
}

Session::Session(std::unique_ptr<sshx::Client> client, std::unique_ptr<sshx::Channel> channel)
    : sshClient_(std::move(client)),
      sshSession_(std::move(channel)),
      closer_(sshClient_->GetCloser()),
      stdout_([this](char* buf, size_t n) -> Result<size_t> {
        if (!sshSession_) return base::Failf("session closed");
        return sshSession_->Read(readCtx_ != nullptr ? *readCtx_ : Context::Background(), buf, n,
                                 readDeadline_);
      }),
      owner_(std::this_thread::get_id()) {}

Session::~Session() = default;

std::shared_ptr<sshx::Closer> Session::GetCloser() const { return closer_; }

Result<std::string> Session::readMessage(const Context& ctx,
                                         std::optional<base::SteadyTime> deadline) {
  readCtx_ = &ctx;
  readDeadline_ = deadline;
  auto msg = stdout_.ReadMessage(&chunked_);
  readCtx_ = nullptr;
  readDeadline_.reset();
  return msg;
}

Status Session::exchangeHello(const Context& ctx, base::SteadyTime deadline,
                              const base::Logger& log) {
  if (auto w = sshSession_->Write(ctx, kClientHello); !w) {
    return Fail(base::wrap(w.error(), "send hello"));
  }
  bool was_chunked = chunked_;
  auto hello = readMessage(ctx, deadline);
  if (!hello) return Fail(base::wrap(hello.error(), "read server hello"));
  chunked_ = was_chunked || chunked_;
  log.Debug(fmt::format("[netconf] server hello ({} bytes)", hello->size()));
  SessionID = extractXMLValue(*hello, "session-id");
  Caps = capabilities(*hello);
  for (const auto& c : Caps) {
    if (c.find("base:1.1") != std::string::npos) chunked_ = true;
  }
  return {};
}

Result<std::string> Session::RPC(std::string_view document) {
  owner_.store(std::this_thread::get_id());
  if (!brokenReason_.empty()) return base::Failf("netconf session unusable: {}", brokenReason_);
  if (!sshSession_) return base::Failf("send rpc: session closed");
  if (closer_->Closed()) return base::Failf("send rpc: connection closed");
  const Context& bg = Context::Background();
  if (auto w = sshSession_->Write(bg, FrameRequest(document, chunked_)); !w) {
    return Fail(base::wrap(w.error(), "send rpc"));
  }
  const base::Duration timeout =
      rpcTimeout_ > base::Duration::zero() ? rpcTimeout_ : base::Duration(kDefaultRPCTimeout);
  auto reply = readMessage(bg, std::chrono::steady_clock::now() + timeout);
  if (!reply) {
    if (reply.error().Is(std::errc::timed_out) && !closer_->Closed()) {
      // The reply may still come; whatever arrives later must never be taken for the answer
      // to another request, so this session takes no more requests.
      const std::string waited = base::FormatDuration(timeout);
      brokenReason_ = fmt::format(
          "no response within {}; a later reply would be read as the answer to a different "
          "request",
          waited);
      return Fail(base::Errorf("netconf rpc timed out after {}", waited).WithPayload(NoReply{}));
    }
    // The stream may have stopped mid-message (a framing failure leaves the rest of the reply
    // unread): were another request sent, that rest would be read as its answer. The connection
    // is shut down instead, so later requests fail on the write.
    closer_->Close();
    return Fail(base::wrap(reply.error(), "read response").WithPayload(NoReply{}));
  }
  if (replyIsError(*reply)) {
    Error e = base::Errorf("rpc-error in response: {}", *reply);
    e.WithPayload(RPCErrorReply{*reply});
    return Fail(std::move(e));
  }
  return reply;
}

Status Session::Close() {
  if (std::this_thread::get_id() != owner_.load()) return closer_->Close();
  if (closed_) return {};
  closed_ = true;
  if (sshSession_) {
    std::string msg = chunked_ ? FrameRequest(kCloseSession, true)
                               : std::string(kCloseSession) + std::string(kEndOfMessage);
    // Bounded so a peer that stopped reading cannot hold the close; the reply is not read.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRPCTimeout);
    (void)sshSession_->Write(ctx, msg);
    cancel();
    (void)sshSession_->Close();
    sshSession_.reset();
  }
  if (!sshClient_) return {};
  return sshClient_->Close();
}

bool Session::HasCapability(std::string_view text) const {
  for (const auto& c : Caps) {
    if (c.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Session::ModuleRevision(std::string_view module) const {
  const std::string key = "module=" + std::string(module);
  for (const auto& c : Caps) {
    size_t at = c.find(key);
    if (at == std::string::npos) continue;
    size_t after = at + key.size();
    if (after != c.size() && c[after] != '&') continue;
    size_t rev = c.find("revision=");
    if (rev == std::string::npos) continue;
    rev += std::string_view("revision=").size();
    size_t amp = c.find('&', rev);
    std::string_view v =
        std::string_view(c).substr(rev, amp == std::string::npos ? amp : amp - rev);
    return std::string(base::TrimSpace(v));
  }
  return "";
}

void Session::SetRPCTimeout(base::Duration d) {
  rpcTimeout_ = d > base::Duration::zero() ? d : base::Duration(kDefaultRPCTimeout);
}

}  // namespace nimbrook::netconf
