#include "testing/fakecore/fake_core.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/client/core_client.h"
#include "testing/fakecore/command_line.h"
#include "testing/testutil/temp_dir.h"

extern char** environ;

namespace nimbrook::fakecore {
namespace {

using nlohmann::json;

TEST(FakeCoreTest, TokenDemandAndRefresh) {
  Options o;
  o.agent_token = "tok-1";
  auto core = FakeCore::Start(o);
  ASSERT_TRUE(core) << core.error().message();
  auto ctx = base::Context::Background();
  auto wrong = client::CoreClient::NewWithoutClientCert((*core)->URL(), "nope", (*core)->CAFile());
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->PollJob(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "poll returned HTTP 401");

  auto c = client::CoreClient::NewWithoutClientCert((*core)->URL(), "tok-1", (*core)->CAFile());
  ASSERT_TRUE(c);
  auto r = (*c)->RefreshToken(ctx, "agent-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*core)->IssuedTokens(), std::vector<std::string>{r->AgentToken});
  (*c)->SetAgentToken(r->AgentToken);
  EXPECT_TRUE((*c)->PollJob(ctx)) << "a refreshed token is accepted";
  auto other = (*c)->GetAssignedRouters(ctx, "agent-2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("get routers returned HTTP 404: "));
}

TEST(FakeCoreTest, WithoutRecordsEventsStillReachTheCallback) {
  auto core = FakeCore::Start({.record = false});
  ASSERT_TRUE(core) << core.error().message();
  std::atomic<int> seen{0};
  (*core)->OnEvent([&](const Event& e) {
    if (e.envelope.value("type", "") == "agent.state") ++seen;
  });
  auto c = client::CoreClient::NewWithoutClientCert((*core)->URL(), "tok", (*core)->CAFile());
  ASSERT_TRUE(c);
  auto ctx = base::Context::Background();
  ASSERT_TRUE((*c)->SubmitState(ctx, "agent-1", [](envelope::Writer& w) {
    w.BeginObject();
    w.Key("router_id");
    w.String("r1");
    w.EndObject();
    return base::Ok();
  }));
  EXPECT_EQ(seen.load(), 1);
  EXPECT_TRUE((*core)->Events().empty());
  EXPECT_TRUE((*core)->Requests().empty());
}

// A core that hangs once: only the first post of the stalled type goes unanswered, and a later
// one of that type, or one of another type, is answered meanwhile.
TEST(FakeCoreTest, StallsOnlyTheFirstPostsOfAType) {
  auto core = FakeCore::Start();
  ASSERT_TRUE(core) << core.error().message();
  (*core)->StallEvents("job.result", 1);
  auto c = client::CoreClient::NewWithoutClientCert((*core)->URL(), "tok", (*core)->CAFile());
  ASSERT_TRUE(c);
  client::JobResult r{.Status = "success"};
  {
    // The client gives up on the hung post once the core has read it.
    auto [read, gaveUp] = base::Context::WithCancel(base::Context::Background());
    (*core)->OnEvent([gaveUp = gaveUp](const Event&) { gaveUp(); });
    EXPECT_FALSE((*c)->SubmitJobResult(read, "agent-1", "job-1", r)) << "the first hangs";
  }
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE((*c)->SubmitJobResult(ctx, "agent-1", "job-1", r));
  EXPECT_TRUE((*c)->UpdateJobStatus(ctx, "agent-1", "job-2", "deploying"));
  cancel();
  size_t results = 0;
  for (const auto& e : (*core)->Events()) results += e.envelope.value("type", "") == "job.result";
  EXPECT_EQ(results, 2u) << "the hung post was read all the same";
}

// Long lists and texts are given as their sizes at any depth; short ones and other values stay.
TEST(BriefPayload, Table) {
  const json nine = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const json eight = json::array({1, 2, 3, 4, 5, 6, 7, 8});
  const struct {
    json in, want;
  } cases[] = {
      {json(), json()},
      {json{{"n", 3}, {"ok", true}, {"s", "x"}}, json{{"n", 3}, {"ok", true}, {"s", "x"}}},
      {json{{"vr", {{"prefixes", nine}, {"count", 9}}}},
       json{{"vr", {{"prefixes", "[9 items]"}, {"count", 9}}}}},
      {json{{"l", eight}}, json{{"l", eight}}},
      {json{{"raw", std::string(257, 'x')}, {"edge", std::string(256, 'y')}},
       json{{"raw", "[257 bytes]"}, {"edge", std::string(256, 'y')}}},
      {json::array({json{{"deep", std::string(300, 'z')}}}),
       json::array({json{{"deep", "[300 bytes]"}}})},
  };
  for (const auto& c : cases) EXPECT_EQ(BriefPayload(c.in), c.want) << c.in.dump();
}

// Reads one line from fd, waiting at most 10 s in all.
std::string readLine(int fd, std::string& buffer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return "<eof>";
    buffer.append(chunk, size_t(n));
  }
}

// The demo binary: prints where its CA and URL are, serves demo routers, logs each event as
// one JSON line, and stops cleanly on SIGTERM.
TEST(FakeCoreBinaryTest, DemoContract) {
  testutil::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string state = tmp.path() + "/state";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = NB_FAKECORE_BIN;
  std::string a1 = "--state-dir=" + state;
  std::vector<char*> argv = {bin.data(), a1.data(), const_cast<char*>("--routers=2"),
                             const_cast<char*>("--agent-id=demo-agent"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  std::string buf;
  const std::string caLine = readLine(out[0], buf);
  const std::string urlLine = readLine(out[0], buf);
  ASSERT_EQ(caLine, "ca_file=" + state + "/ca.pem");
  ASSERT_TRUE(urlLine.starts_with("url=https://127.0.0.1:")) << urlLine;
  const std::string url = urlLine.substr(4);

  auto c = client::CoreClient::NewWithoutClientCert(url, "", state + "/ca.pem");
  ASSERT_TRUE(c) << c.error().message();
  auto ctx = base::Context::Background();
  auto routers = (*c)->GetAssignedRouters(ctx, "demo-agent");
  ASSERT_TRUE(routers) << routers.error().message();
  ASSERT_EQ(routers->size(), 2u);
  EXPECT_EQ((*routers)[0].ID, "demo-router-1");
  EXPECT_EQ((*routers)[1].Platform, "demo");
  ASSERT_TRUE((*c)->Heartbeat(ctx, "demo-agent", "dev", {"deploy"}, "", {}, {}));

  json line = json::parse(readLine(out[0], buf), nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["msg"], "event received");
  EXPECT_EQ(line["type"], "agent.heartbeat");
  EXPECT_EQ(line["agent_id"], "demo-agent");
  EXPECT_EQ(line["payload"]["capabilities"], json{"deploy"});

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    const char* err;  // nullptr: parses
    std::function<void(const CommandLine&)> check;
  };
  const Case cases[] = {
      {{},
       nullptr,
       [](const CommandLine& f) {
         EXPECT_EQ(f.routers, 3);
         EXPECT_EQ(f.listen, "127.0.0.1");
         EXPECT_FALSE(f.demo_jobs);
       }},
      {{"--routers=0", "-listen=127.0.0.2", "--demo-jobs", "--list-requests=false"},
       nullptr,
       [](const CommandLine& f) {
         EXPECT_EQ(f.routers, 0);
         EXPECT_EQ(f.listen, "127.0.0.2");
         EXPECT_TRUE(f.demo_jobs);
         EXPECT_FALSE(f.list_requests);
       }},
      {{"--brief-events"}, nullptr, [](const CommandLine& f) { EXPECT_TRUE(f.brief_events); }},
      {{"--routers=254", "--listen=::1"},
       nullptr,
       [](const CommandLine& f) {
         EXPECT_EQ(f.routers, 254);
         EXPECT_EQ(f.listen, "::1");
       }},
      // These used to mean 0 routers, or whatever atoi made of them.
      {{"--routers=abc"}, "--routers: \"abc\" is not a whole number from 0 to 254", nullptr},
      {{"--routers="}, "--routers: \"\" is not a whole number from 0 to 254", nullptr},
      {{"--routers"}, "--routers: \"\" is not a whole number from 0 to 254", nullptr},
      {{"--routers=3x"}, "--routers: \"3x\" is not a whole number from 0 to 254", nullptr},
      {{"--routers=-1"}, "--routers: \"-1\" is not a whole number from 0 to 254", nullptr},
      {{"--routers=255"}, "--routers: \"255\" is not a whole number from 0 to 254", nullptr},
      {{"--routers=99999999999"},
       "--routers: \"99999999999\" is not a whole number from 0 to 254",
       nullptr},
      // The help says loopback: every other address is refused.
      {{"--listen=0.0.0.0"},
       "--listen: \"0.0.0.0\" is not a loopback address (127.0.0.0/8 or ::1)",
       nullptr},
      {{"--listen=::"}, "--listen: \"::\" is not a loopback address (127.0.0.0/8 or ::1)", nullptr},
      {{"--listen=localhost"},
       "--listen: \"localhost\" is not a loopback address (127.0.0.0/8 or ::1)",
       nullptr},
      {{"--help"}, nullptr, [](const CommandLine& f) { EXPECT_TRUE(f.help); }},
      {{"--demo-jobs=yes"}, "--demo-jobs: \"yes\" is not true or false", nullptr},
      {{"--bogus=1"}, "unknown flag \"--bogus=1\"", nullptr},
      {{"routers=2"}, "unexpected argument \"routers=2\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    auto got = ParseCommandLine(c.args);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
}

// The demo's jobs, as the agent's client reads them: a deploy whose artifact resolves its
// secret, a health check and a prefix query.
TEST(DemoJobs, QueuedForTheDemoRouters) {
  auto core = FakeCore::Start({.agent_id = "demo-agent"});
  ASSERT_TRUE(core) << core.error().message();
  QueueDemoJobs(**core, 2);
  auto c = client::CoreClient::NewWithoutClientCert((*core)->URL(), "", (*core)->CAFile());
  ASSERT_TRUE(c) << c.error().message();
  auto ctx = base::Context::Background();
  std::vector<std::string> ops;
  for (;;) {
    auto job = (*c)->PollJob(ctx);
    ASSERT_TRUE(job) << job.error().message();
    if (!job->has_value()) break;
    ops.push_back((*job)->Operation + "@" + (*job)->RouterID);
    if ((*job)->Operation != "deploy") continue;
    auto art = (*c)->DownloadArtifact(ctx, (*job)->ArtifactID);
    ASSERT_TRUE(art) << art.error().message();
    EXPECT_EQ(art->Platform, "demo");
    auto text = art->ResolveSecrets();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("authentication-key demo-bgp-secret"), std::string::npos) << *text;
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"deploy@demo-router-1", "health_check@demo-router-2",
                                           "prefix_query@demo-router-2"}));
}

}  // namespace
}  // namespace nimbrook::fakecore
