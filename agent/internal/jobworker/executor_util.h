#pragma once

// Small pieces the executors share; private to this package.

#include <string>

#include "internal/base/context.h"
#include "internal/client/records.h"
#include "internal/drivers/driver.h"

namespace nimbrook::jobworker::internal {

// A payload value that is not text counts as absent.
inline std::string payloadText(const client::Job& job, const std::string& key) {
  auto it = job.Payload.find(key);
  if (it == job.Payload.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

inline client::JobResult failed(client::JobResult r, std::string error) {
  r.Status = "failed";
  r.Error = std::move(error);
  return r;
}

// Once Connect has succeeded, Disconnect runs on every way out; its error is of no use.
struct disconnectOnReturn {
  drivers::Driver& d;
  const base::Context& ctx;
  ~disconnectOnReturn() { (void)d.Disconnect(ctx); }
};

}  // namespace nimbrook::jobworker::internal
