#pragma once

// For end-to-end runs of the nimbrook-fakecore binary started as a testutil::Subprocess.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/testutil/subprocess.h"

namespace nimbrook::fakecore {

// The URL the binary prints once it listens; empty when it did not come up.
inline std::string ReadBinaryURL(testutil::Subprocess& core) {
  using std::chrono::steady_clock;
  if (!core.started() || !core.readUntil("url=", steady_clock::now() + std::chrono::seconds(20))) {
    return "";
  }
  core.readUntil("\n", steady_clock::now() + std::chrono::seconds(5));
  std::string url;
  for (const auto& l : testutil::SplitLines(core.out())) {
    if (l.starts_with("url=")) url = l.substr(4);
  }
  return url;
}

// The requests the binary lists on its way out (--list-requests).
struct Served {
  std::string method, path;
  bool clientCert;
};
inline std::vector<Served> ServedRequests(const std::string& coreOut) {
  std::vector<Served> out;
  for (const auto& l : testutil::SplitLines(coreOut)) {
    auto rec = nlohmann::json::parse(l, nullptr, false);
    if (!rec.is_object() || rec.value("msg", "") != "request served") continue;
    out.push_back(
        {rec.value("method", ""), rec.value("path", ""), rec.value("client_cert", false)});
  }
  return out;
}

// The events the binary logged ("event received"), in order: each record's type and payload.
inline std::vector<nlohmann::json> ReceivedEvents(const std::string& coreOut) {
  std::vector<nlohmann::json> out;
  for (const auto& l : testutil::SplitLines(coreOut)) {
    auto rec = nlohmann::json::parse(l, nullptr, false);
    if (rec.is_object() && rec.value("msg", "") == "event received") out.push_back(rec);
  }
  return out;
}

}  // namespace nimbrook::fakecore
