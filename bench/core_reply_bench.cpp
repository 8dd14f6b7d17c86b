// One core reply of nearly the transport's whole bound (64 MiB), fetched and decoded by the core
// client from the in-process fake core: what a hostile or broken core costs the agent. Run by
// hand, one reply per process, under /usr/bin/time -v for the peak resident set; prints the
// outcome and this process's peak RSS, never asserts.
//
//   core_reply_bench [--reply=routers|fleet|job|artifact|empty] [--mib=N]
//
// routers: "[{},{},...]" from GET /api/v1/agents/{id}/routers; job: a job whose payload holds
// "[[],[],...]"; artifact: an artifact whose secrets hold "{"0":"","1":"",...}"; empty: "[]"
// from the router route (the harness's own share). The body is N MiB (default 63.9). fleet:
// 100,000 routers with every field set (the largest list accepted, about 13 MB).
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/client/core_client.h"
#include "testing/fakecore/fake_core.h"

namespace {

using namespace nimbrook;

// A JSON list of copies of elem, no larger than bytes.
std::string list(size_t bytes, std::string_view elem) {
  std::string s;
  s.reserve(bytes);
  s += '[';
  while (s.size() + elem.size() + 2 <= bytes) {
    if (s.size() > 1) s += ',';
    s += elem;
  }
  s += ']';
  return s;
}

// A JSON object of "<n>":"" members, no larger than bytes.
std::string textMap(size_t bytes) {
  std::string s = "{";
  s.reserve(bytes);
  for (size_t i = 0;; ++i) {
    std::string member = (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
    if (s.size() + member.size() + 1 > bytes) break;
    s += member;
  }
  s += '}';
  return s;
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reply = "routers";
  double mib = 63.9;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--reply=")) {
      reply = std::string(a.substr(8));
    } else if (a.starts_with("--mib=")) {
      mib = std::stod(std::string(a.substr(6)));
    } else {
      std::fprintf(stderr,
                   "usage: core_reply_bench [--reply=routers|job|artifact|empty] [--mib=N]\n");
      return 2;
    }
  }
  auto core = fakecore::FakeCore::Start({.agent_id = "agent-1", .record = false});
  if (!core) {
    std::fprintf(stderr, "fake core: %s\n", core.error().message().c_str());
    return 1;
  }
  auto client = client::CoreClient::NewWithoutClientCert((*core)->URL(), "tok", (*core)->CAFile());
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return 1;
  }
  const size_t bytes = static_cast<size_t>(mib * 1024 * 1024);
  const std::string routersPath = "/api/v1/agents/agent-1/routers";
  std::string body;
  if (reply == "routers") {
    body = list(bytes, "{}");
  } else if (reply == "job") {
    body = R"({"job_id":"j","payload":{"a":)" + list(bytes - 40, "[]") + "}}";
  } else if (reply == "artifact") {
    body = R"({"id":"a","secrets":)" + textMap(bytes - 40) + "}";
  } else if (reply == "fleet") {
    // The largest list accepted, of routers as the core sends them.
    body = "[";
    for (int i = 0; i < 100'000; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%08x-4f89-11d3-9a0c-0305e82c3301", i);
      if (i > 0) body += ',';
      body += std::string(R"({"id":")") + id + R"(","name":"edge-)" + std::to_string(i) +
              R"(","management_ip":"10.)" + std::to_string(i >> 16) + "." +
              std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
              R"(","management_port":830,"platform":"junos","transport":"netconf"})";
    }
    body += "]";
  } else if (reply == "empty") {
    body = "[]";
  } else {
    std::fprintf(stderr, "unknown reply %s\n", reply.c_str());
    return 2;
  }
  const size_t bodyBytes = body.size();
  const std::string path = reply == "job"        ? "/api/v1/jobs"
                           : reply == "artifact" ? "/api/v1/artifacts/a"
                                                 : routersPath;
  (*core)->PushReply(path, httpsserver::Response::JSON(200, std::move(body)));
  const long before = peakRSSKiB();

  const auto ctx = base::Context::Background();
  std::string outcome;
  if (reply == "job") {
    auto j = (*client)->PollJob(ctx);
    outcome = j ? "job with " + std::to_string((*j)->Payload.size()) + " payload keys"
                : "error: " + j.error().message();
  } else if (reply == "artifact") {
    auto a = (*client)->DownloadArtifact(ctx, "a");
    outcome = a ? "artifact with " + std::to_string(a->Secrets.size()) + " secrets"
                : "error: " + a.error().message();
  } else {
    auto r = (*client)->GetAssignedRouters(ctx, "agent-1");
    outcome = r ? std::to_string(r->size()) + " routers" : "error: " + r.error().message();
  }
  std::printf("reply=%s body_bytes=%zu outcome=%s peak_rss_before_call_kib=%ld peak_rss_kib=%ld\n",
              reply.c_str(), bodyBytes, outcome.substr(0, 200).c_str(), before, peakRSSKiB());
  return 0;
}
