#include "internal/drivers/srlinux/gnmi_client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/drivers/redact.h"

namespace nimbrook::srlinux {

namespace {

namespace gx = grpc::experimental;

void fillPath(const GNMIPath& in, gnmi::Path* out) {
  for (const auto& e : in.elems) {
    auto* pe = out->add_elem();
    pe->set_name(e.name);
    for (const auto& [k, v] : e.keys) (*pe->mutable_key())[k] = v;
  }
}

gnmi::GetRequest::DataType dataTypeOf(std::string_view word) {
  if (word == "config") return gnmi::GetRequest::CONFIG;
  if (word == "state") return gnmi::GetRequest::STATE;
  return gnmi::GetRequest::ALL;
}

const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "Canceled";
    case grpc::UNKNOWN:
      return "Unknown";
    case grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::NOT_FOUND:
      return "NotFound";
    case grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::ABORTED:
      return "Aborted";
    case grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::INTERNAL:
      return "Internal";
    case grpc::UNAVAILABLE:
      return "Unavailable";
    case grpc::DATA_LOSS:
      return "DataLoss";
    case grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// A failed call as text; when the caller's context ended, that is the reason given. The
// router's own text may echo configuration, so values after secret words are redacted.
// The codes a client sees when no answer of the router came; any other is the router's own.
bool unanswered(grpc::StatusCode c) {
  switch (c) {
    case grpc::CANCELLED:
    case grpc::DEADLINE_EXCEEDED:
    case grpc::UNAVAILABLE:
    case grpc::UNKNOWN:
    case grpc::INTERNAL:
    case grpc::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

// byContext: the call's deadline was the context's. gRPC's timer for it and the context's own
// are two, and on a busy host either may go first: the call then ended by the context's deadline
// even while the context does not yet say so.
base::Error statusError(const grpc::Status& st, const base::Context& ctx, bool byContext) {
  std::string desc = drivers::RedactSecrets(st.error_message());
  auto e = ctx.Err();
  if (!e && byContext && st.error_code() == grpc::DEADLINE_EXCEEDED) {
    e = base::DeadlineExceededError();
  }
  if (e && (st.error_code() == grpc::CANCELLED || st.error_code() == grpc::DEADLINE_EXCEEDED)) {
    return base::Error(
        fmt::format("rpc error: code = {} desc = {}", codeName(st.error_code()), e->message()),
        e->code());
  }
  return base::Errorf("rpc error: code = {} desc = {}", codeName(st.error_code()), desc);
}

// Decides the router's certificate with the shared router trust, for the host we dialled.
class TrustVerifier final : public gx::ExternalCertificateVerifier {
 public:
  TrustVerifier(std::shared_ptr<const httpc::RouterTrust> trust, std::string host)
      : trust_(std::move(trust)), host_(std::move(host)) {}

  bool Verify(gx::TlsCustomVerificationCheckRequest* req, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    auto leaf = req->peer_cert();
    auto chain = req->peer_cert_full_chain();
    auto st = trust_->VerifyPEM(std::string_view(leaf.data(), leaf.size()),
                                std::string_view(chain.data(), chain.size()), host_);
    *sync_status = st ? grpc::Status::OK
                      : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().message());
    return true;
  }
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<const httpc::RouterTrust> trust_;
  std::string host_;
};

std::string targetText(const std::string& host, int64_t port) {
  bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

base::Result<gnmi::GetRequest> buildGetRequest(std::string_view path, std::string_view dataType) {
  auto p = parseGNMIPath(path);
  if (!p) return base::Fail(p.error());
  gnmi::GetRequest req;
  fillPath(*p, req.add_path());
  req.set_type(dataTypeOf(dataType));
  req.set_encoding(gnmi::JSON_IETF);
  return req;
}

base::Result<gnmi::SetRequest> buildSetRequest(const std::vector<SetUpdate>& updates,
                                               const std::vector<std::string>& deletes) {
  gnmi::SetRequest req;
  for (const auto& u : updates) {
    auto p = parseGNMIPath(u.path);
    if (!p) return base::Fail(p.error());
    auto* up = req.add_update();
    fillPath(*p, up->mutable_path());
    up->mutable_val()->set_json_ietf_val(u.json.data(), u.json.size());
  }
  for (const auto& d : deletes) {
    auto p = parseGNMIPath(d);
    if (!p) return base::Fail(p.error());
    fillPath(*p, req.add_delete_());
  }
  return req;
}

std::string firstJSONIETF(const gnmi::GetResponse& resp) {
  for (const auto& n : resp.notification()) {
    for (const auto& u : n.update()) {
      if (u.has_val() && u.val().value_case() == gnmi::TypedValue::kJsonIetfVal) {
        const std::string& v = u.val().json_ietf_val();
        std::string out;
        out.reserve(v.size() + kReplyPadding);  // lets the JSON readers parse in place
        out.assign(v);
        return out;
      }
    }
  }
  return {};
}

class gnmiClient::authCtx {
 public:
  authCtx(const gnmiClient& c, const base::Context& ctx, base::Duration timeout) {
    cc.AddMetadata("username", c.user_);
    cc.AddMetadata("password", c.pass_);
    auto deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
    if (auto rem = ctx.Remaining()) {
      auto d = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::max(*rem, base::Duration::zero()));
      byContext = d <= deadline;
      deadline = std::min(deadline, d);
    }
    cc.set_deadline(deadline);
    watch_ = ctx.AfterFunc([this] { cc.TryCancel(); });
  }
  ~authCtx() { watch_.Stop(); }
  authCtx(const authCtx&) = delete;
  authCtx& operator=(const authCtx&) = delete;

  grpc::ClientContext cc;
  bool byContext = false;  // the deadline set is the context's

 private:
  base::AfterFuncHandle watch_;
};

base::Result<std::unique_ptr<gnmiClient>> gnmiClient::dialGNMI(
    const std::string& host, int64_t port, const std::string& user, const std::string& pass,
    std::shared_ptr<const httpc::RouterTrust> trust) {
  if (port == 0) port = kDefaultGNMIPort;
  if (!trust) return base::Failf("gnmi dial {}:{}: no router trust", host, port);
  gx::TlsChannelCredentialsOptions opts;
  // Chain, name and pins are all decided by the router trust in the verifier; gRPC's own
  // check would only know its bundled roots and could not honour a pin.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      gx::ExternalCertificateVerifier::Create<TrustVerifier>(std::move(trust), bareHost(host)));
  auto creds = gx::TlsCredentials(opts);
  if (!creds) return base::Failf("gnmi dial {}:{}: cannot build TLS credentials", host, port);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel(targetText(host, port), creds, args);
  if (!ch) return base::Failf("gnmi dial {}:{}: channel refused", host, port);
  std::unique_ptr<gnmiClient> c(new gnmiClient());
  c->conn_ = ch;
  c->cl_ = gnmi::gNMI::NewStub(ch);
  c->user_ = user;
  c->pass_ = pass;
  return c;
}

std::optional<base::Error> gnmiClient::connectFailure(const base::Context& ctx) {
  // A call that does not wait for readiness fails at once on a channel in failure, with the
  // connection's own error, and is never sent; should the channel have connected meanwhile,
  // it is a small read.
  auto req = buildGetRequest("/system/information", "state");
  authCtx ac(*this, ctx, std::chrono::seconds(5));
  gnmi::GetResponse resp;
  grpc::Status st = cl_->Get(&ac.cc, *req, &resp);
  switch (st.error_code()) {
    case grpc::UNAVAILABLE:
    case grpc::DEADLINE_EXCEEDED:
    case grpc::CANCELLED:
      return statusError(st, ctx, ac.byContext);
    default:
      return std::nullopt;  // the router answered
  }
}

base::Status gnmiClient::waitReady(const base::Context& ctx, base::Duration bound) {
  if (!conn_) return base::Failf("client closed");
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const grpc_connectivity_state s = conn_->GetState(/*try_to_connect=*/true);
    if (s == GRPC_CHANNEL_READY) return base::Ok();
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN) {
      if (auto why = connectFailure(ctx)) return base::Fail(*why);
      return base::Ok();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return base::Fail(
          base::Error(fmt::format("no connection within {}", base::FormatDuration(bound)),
                      std::make_error_code(std::errc::timed_out)));
    }
    // Short slices, so that the caller's cancel is seen without a watcher.
    const auto slice =
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50));
    conn_->WaitForStateChange(
        s, std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(slice));
  }
}

base::Status gnmiClient::Close() {
  cl_.reset();
  conn_.reset();
  return base::Ok();
}

base::Result<std::string> gnmiClient::getJSON(const base::Context& ctx, std::string_view path,
                                              std::string_view dataType) {
  auto req = buildGetRequest(path, dataType);
  if (!req) return base::Fail(req.error());
  if (!cl_) return base::Failf("gnmi get {}: client closed", base::Quote(path));
  if (auto e = ctx.Err()) return base::Fail(base::wrap(*e, "gnmi get {}", base::Quote(path)));
  authCtx ac(*this, ctx, kGetTimeout);
  gnmi::GetResponse resp;
  grpc::Status st = cl_->Get(&ac.cc, *req, &resp);
  if (!st.ok()) {
    base::Error e =
        base::wrap(statusError(st, ctx, ac.byContext), "gnmi get {}", base::Quote(path));
    if (!unanswered(st.error_code())) {
      e.WithPayload(GetAnswered{.NotFound = st.error_code() == grpc::NOT_FOUND});
    }
    return base::Fail(std::move(e));
  }
  return firstJSONIETF(resp);
}

base::Status gnmiClient::setJSON(const base::Context& ctx, const std::vector<SetUpdate>& updates,
                                 const std::vector<std::string>& deletes) {
  auto req = buildSetRequest(updates, deletes);
  if (!req) return base::Fail(req.error());
  if (!cl_) return base::Failf("gnmi set: client closed");
  if (auto e = ctx.Err()) return base::Fail(base::wrap(*e, "gnmi set"));
  // Only a Set that goes out on a connected channel can have reached the router: one whose
  // channel cannot be connected first is known not to have.
  if (conn_->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_READY) {
    if (auto st = waitReady(ctx, kDialTimeout); !st) {
      if (auto e = ctx.Err()) return base::Fail(base::wrap(*e, "gnmi set"));
      return base::Fail(
          base::wrap(st.error(), "gnmi set: not sent: the router could not be reached"));
    }
  }
  authCtx ac(*this, ctx, kSetTimeout);
  gnmi::SetResponse resp;
  grpc::Status st = cl_->Set(&ac.cc, *req, &resp);
  if (!st.ok()) {
    base::Error e = base::wrap(statusError(st, ctx, ac.byContext), "gnmi set");
    // Whether or not the router took the Set: UNAVAILABLE cannot tell an unreachable router
    // from one that dropped off after reading it.
    if (unanswered(st.error_code())) e.WithPayload(SetAnswerLost{});
    return base::Fail(std::move(e));
  }
  return base::Ok();
}

}  // namespace nimbrook::srlinux
