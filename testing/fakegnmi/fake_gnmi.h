#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gnmi/gnmi.grpc.pb.h"
#include "internal/base/error.h"

// An in-process gNMI server over TLS on 127.0.0.1 for driver tests: answers Get by the path's
// text form, records every call (metadata, remaining deadline, request).
namespace nimbrook::fakegnmi {

struct Call {
  std::string method;  // "Get" or "Set"
  std::string username, password;
  double deadlineSecs = 0;  // time left at arrival
  std::string path;         // Get: the request's one path as text, "/a/b[k=v]"
  gnmi::GetRequest get;
  gnmi::SetRequest set;
};

struct Reply {
  std::string json;  // sent as a JSON_IETF value; empty with noValue: no update at all
  bool noValue = false;
  grpc::StatusCode code = grpc::OK;
  std::string message;
  bool stall = false;  // hold the call until the client gives up
};

// "/a/b[k=v]" of a gNMI path (keys in name order); "/" for no elements.
std::string PathText(const gnmi::Path& p);

class Server final : public gnmi::gNMI::Service {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const std::string& cert_pem,
                                                     const std::string& key_pem);
  ~Server() override;

  int port() const { return port_; }
  // Get of path (text form) answers r; unknown paths answer NOT_FOUND.
  void SetGet(const std::string& path, Reply r);
  void SetSet(Reply r);
  std::vector<Call> Calls() const;

  grpc::Status Get(grpc::ServerContext* ctx, const gnmi::GetRequest* req,
                   gnmi::GetResponse* resp) override;
  grpc::Status Set(grpc::ServerContext* ctx, const gnmi::SetRequest* req,
                   gnmi::SetResponse* resp) override;

 private:
  Server() = default;
  Call record(grpc::ServerContext* ctx, const char* method);
  grpc::Status answer(grpc::ServerContext* ctx, const Reply& r);

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Reply> gets_;  // guarded by mu_
  Reply set_;                          // guarded by mu_
  std::vector<Call> calls_;            // guarded by mu_
};

}  // namespace nimbrook::fakegnmi
