#include "testing/fakegnmi/fake_gnmi.h"

#include <chrono>
#include <thread>

namespace nimbrook::fakegnmi {

std::string PathText(const gnmi::Path& p) {
  std::string out;
  for (const auto& e : p.elem()) {
    out += "/" + e.name();
    std::map<std::string, std::string> keys(e.key().begin(), e.key().end());
    for (const auto& [k, v] : keys) out += "[" + k + "=" + v + "]";
  }
  return out.empty() ? "/" : out;
}

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& cert_pem,
                                                    const std::string& key_pem) {
  std::unique_ptr<Server> s(new Server());
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &s->port_);
  b.RegisterService(s.get());
  s->server_ = b.BuildAndStart();
  if (!s->server_ || s->port_ == 0) return base::Failf("fake gnmi: cannot listen");
  return s;
}

Server::~Server() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void Server::SetGet(const std::string& path, Reply r) {
  std::lock_guard l(mu_);
  gets_[path] = std::move(r);
}

void Server::SetSet(Reply r) {
  std::lock_guard l(mu_);
  set_ = std::move(r);
}

std::vector<Call> Server::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

Call Server::record(grpc::ServerContext* ctx, const char* method) {
  Call c;
  c.method = method;
  auto md = ctx->client_metadata();
  if (auto it = md.find("username"); it != md.end())
    c.username.assign(it->second.data(), it->second.size());
  if (auto it = md.find("password"); it != md.end())
    c.password.assign(it->second.data(), it->second.size());
  c.deadlineSecs =
      std::chrono::duration<double>(ctx->deadline() - std::chrono::system_clock::now()).count();
  return c;
}

grpc::Status Server::answer(grpc::ServerContext* ctx, const Reply& r) {
  if (r.stall) {
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status(grpc::CANCELLED, "stalled");
  }
  if (r.code != grpc::OK) return grpc::Status(r.code, r.message);
  return grpc::Status::OK;
}

grpc::Status Server::Get(grpc::ServerContext* ctx, const gnmi::GetRequest* req,
                         gnmi::GetResponse* resp) {
  Call c = record(ctx, "Get");
  c.get = *req;
  if (req->path_size() == 1) c.path = PathText(req->path(0));
  Reply r{.code = grpc::NOT_FOUND, .message = "no such path"};
  {
    std::lock_guard l(mu_);
    calls_.push_back(c);
    if (auto it = gets_.find(c.path); it != gets_.end()) r = it->second;
  }
  auto st = answer(ctx, r);
  if (!st.ok() || r.noValue) return st;
  auto* u = resp->add_notification()->add_update();
  *u->mutable_path() = req->path(0);
  u->mutable_val()->set_json_ietf_val(r.json);
  return st;
}

grpc::Status Server::Set(grpc::ServerContext* ctx, const gnmi::SetRequest* req,
                         gnmi::SetResponse*) {
  Call c = record(ctx, "Set");
  c.set = *req;
  Reply r;
  {
    std::lock_guard l(mu_);
    calls_.push_back(c);
    r = set_;
  }
  return answer(ctx, r);
}

}  // namespace nimbrook::fakegnmi
