#include "internal/sshx/sshx.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "testing/fakerouter/fake_router.h"
#include "testing/fdwatch/fd_watch.h"
#include "testing/testutil/temp_dir.h"

// Records the files opened while a dial runs (libssh opens through stdio or open(2)), to show
// which configuration and known-hosts files it reads.
namespace {
std::mutex g_open_mu;
bool g_record = false;              // guarded by g_open_mu
std::vector<std::string> g_opened;  // guarded by g_open_mu

void recordPath(const char* path) {
  std::lock_guard lock(g_open_mu);
  if (g_record && path != nullptr) g_opened.emplace_back(path);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int forwardOpen(const char* name, const char* path, int flags, mode_t mode) {
  recordPath(path);
  using Fn = int (*)(const char*, int, ...);
  return next<Fn>(name)(path, flags, mode);
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  return forwardOpen("open", path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  return forwardOpen("open64", path, flags, mode);
}
extern "C" FILE* fopen(const char* path, const char* mode) {
  recordPath(path);
  return next<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}
extern "C" FILE* fopen64(const char* path, const char* mode) {
  recordPath(path);
  return next<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

namespace nimbrook::sshx {
namespace {

using base::Context;
using fakerouter::ExecReply;
using fakerouter::FakeRouter;
using fakerouter::FakeRouterOptions;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeRouter> start(FakeRouterOptions o) {
    o.Password = "pw";
    auto r = FakeRouter::Start(std::move(o));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
  }
  ClientConfig config(const FakeRouter& r) {
    ClientConfig c;
    c.Host = r.Host();
    c.Port = r.Port();
    c.User = "admin";
    c.Password = "pw";
    c.KnownHostsFile = dir_.write("known_hosts", r.KnownHostsLine());
    c.Timeout = 10s;
    return c;
  }
  std::unique_ptr<Client> dial(const FakeRouter& r) {
    auto c = Client::Dial(Context::Background(), config(r));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
  testutil::TempDir dir_;
};

TEST_F(ClientTest, ExecCollectsOutputsAndExitStatus) {
  FakeRouterOptions o;
  o.Exec = [](const std::string& cmd, const std::string& in) -> ExecReply {
    if (cmd == "base64 -d > /tmp/x") return {"", "", 0, ""};
    if (cmd == "cat") return {in, "", 0, ""};
    if (cmd == "false") return {"partial\n", "boom\n", 3, ""};
    if (cmd == "hang-up") return {"", "", 0, "KILL"};
    if (cmd == "flood") return {std::string(5000, 'x'), "", 0, ""};
    return {"", "unknown\n", 127, ""};
  };
  auto r = start(o);
  auto c = dial(*r);
  ASSERT_TRUE(c);
  const struct {
    const char* cmd;
    std::string in;
    std::string out, err;
    std::optional<int> status;
    std::string signal;
  } cases[] = {
      {"cat", "line one\nline two\n", "line one\nline two\n", "", 0, ""},
      {"cat", "", "", "", 0, ""},
      {"false", "", "partial\n", "boom\n", 3, ""},
      {"hang-up", "", "", "", std::nullopt, "KILL"},
      {"nosuch", "", "", "unknown\n", 127, ""},
  };
  // Several commands, each on its own channel of one connection.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    auto res = c->Exec(Context::Background(), k.cmd, k.in);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Stdout, k.out);
    EXPECT_EQ(res->Stderr, k.err);
    EXPECT_EQ(res->ExitStatus, k.status);
    EXPECT_EQ(res->ExitSignal, k.signal);
  }
  auto flood = c->Exec(Context::Background(), "flood", "", 4096);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message(), "command output exceeds 4096 bytes");
  // The connection is still good after a refused flood.
  EXPECT_TRUE(c->Exec(Context::Background(), "cat", "ok"));
}

TEST_F(ClientTest, ShellOnAPtyDrivesTheScriptedCLI) {
  FakeRouterOptions o;
  o.Cli.Banner = "synthetic router";
  o.Cli.Commands = {{"show version", "Version 1.2.3\nUptime 5 days"}};
  auto r = start(o);
  auto c = dial(*r);
  ASSERT_TRUE(c);
  auto sh = c->OpenShell(Context::Background(), PtyRequest{});
  ASSERT_TRUE(sh) << sh.error().message();
  auto readUntil = [&](const std::string& marker) {
    std::string got;
    char buf[256];
    while (got.find(marker) == std::string::npos) {
      auto n = (*sh)->Read(Context::Background(), buf, sizeof buf,
                           std::chrono::steady_clock::now() + 10s);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  EXPECT_EQ(readUntil("router#"), "synthetic router\r\nrouter#");
  ASSERT_TRUE((*sh)->Write(Context::Background(), "show version\r"));
  EXPECT_EQ(readUntil("router#"), "show version\r\nVersion 1.2.3\r\nUptime 5 days\r\nrouter#");
  ASSERT_TRUE((*sh)->Write(Context::Background(), "exit\r"));
  readUntil("\x01never");  // runs to the end of the channel
  EXPECT_TRUE(r->recorder().WaitForEvent("shell: pty", 1s));
}

TEST_F(ClientTest, ReadDeadlineLeavesTheConnectionUsable) {
  FakeRouterOptions o;
  o.Exec = [](const std::string&, const std::string& in) -> ExecReply { return {in, "", 0, ""}; };
  auto r = start(o);
  auto c = dial(*r);
  ASSERT_TRUE(c);
  auto sh = c->OpenShell(Context::Background(), std::nullopt);  // silent until spoken to
  ASSERT_TRUE(sh);
  char buf[64];
  ASSERT_TRUE((*sh)->Read(Context::Background(), buf, sizeof buf));  // the prompt
  auto n =
      (*sh)->Read(Context::Background(), buf, sizeof buf, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(std::errc::timed_out));
  EXPECT_FALSE(c->GetCloser()->Closed());
}

TEST_F(ClientTest, ContextEndShutsTheConnectionDown) {
  // Whichever sees the deadline first, the watcher or the blocked call, the caller gets the
  // context's error and finds the connection shut down.
  std::latch release(1);
  FakeRouterOptions o;
  o.Exec = [&](const std::string&, const std::string&) -> ExecReply {
    release.wait();  // a command that never ends on its own
    return {};
  };
  auto r = start(o);
  const struct {
    const char* name;
    std::function<base::Status(Client&, const Context&)> op;
  } cases[] = {
      {"exec",
       [](Client& c, const Context& ctx) -> base::Status {
         auto res = c.Exec(ctx, "sleep forever");
         if (!res) return base::Fail(res.error());
         return {};
       }},
      {"read on a silent shell",
       [](Client& c, const Context& ctx) -> base::Status {
         auto sh = c.OpenShell(Context::Background(), std::nullopt);
         if (!sh) return base::Fail(sh.error());
         char buf[64];
         if (auto prompt = (*sh)->Read(Context::Background(), buf, sizeof buf); !prompt) {
           return base::Fail(prompt.error());
         }
         auto n = (*sh)->Read(ctx, buf, sizeof buf);  // bounded only by the context
         if (!n) return base::Fail(n.error());
         return {};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = dial(*r);
    ASSERT_TRUE(c);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    auto res = k.op(*c, ctx);
    cancel();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "context deadline exceeded");
    EXPECT_TRUE(c->GetCloser()->Closed());
  }
  release.count_down();
}

TEST_F(ClientTest, CloserInterruptsABlockedReadFromAnotherThread) {
  auto r = start({});
  auto c = dial(*r);
  ASSERT_TRUE(c);
  auto sh = c->OpenShell(Context::Background(), std::nullopt);
  ASSERT_TRUE(sh);
  char buf[64];
  ASSERT_TRUE((*sh)->Read(Context::Background(), buf, sizeof buf));  // the prompt
  auto closer = c->GetCloser();
  std::thread t([&] {
    r->recorder().WaitForEvent("shell:", 10s);
    EXPECT_TRUE(c->Close());  // not the owner's thread: a shutdown, nothing freed
  });
  auto n = (*sh)->Read(Context::Background(), buf, sizeof buf);  // no deadline at all
  t.join();
  EXPECT_FALSE(n && *n > 0);
  // The owner frees the client afterwards; the handle stays safe to call.
  sh->reset();
  c.reset();
  EXPECT_TRUE(closer->Close());
}

TEST_F(ClientTest, OnlyOurKnownHostsFileIsOpened) {
  auto r = start({});
  ClientConfig cfg = config(*r);
  std::vector<std::string> opened;
  {
    std::lock_guard lock(g_open_mu);
    g_opened.clear();
    g_record = true;
  }
  auto c = Client::Dial(Context::Background(), cfg);
  {
    std::lock_guard lock(g_open_mu);
    g_record = false;
    opened = g_opened;
  }
  ASSERT_TRUE(c) << c.error().message();
  // No ssh_config of the user or the system, no other known-hosts file.
  for (const auto& path : opened) {
    EXPECT_EQ(path.find("ssh_config"), std::string::npos) << path;
    EXPECT_FALSE(path.ends_with("/config")) << path;
    EXPECT_FALSE(path.find("known_hosts") != std::string::npos && path != cfg.KnownHostsFile)
        << path;
  }
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(ClientTest, HostKeysAreAlwaysVerified) {
  // The deadline timer of the context kit opens its descriptor once; count after it exists.
  Context::WithTimeout(Context::Background(), 1s).second();
  const size_t fds_before = openDescriptors();
  auto r = start({});
  ClientConfig cfg = config(*r);
  cfg.KnownHostsFile = "";
  auto none = Client::Dial(Context::Background(), cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "ssh handshake: no known-hosts file given: host keys are always verified");
  cfg.KnownHostsFile = dir_.file("missing/known_hosts");
  auto missing = Client::Dial(Context::Background(), cfg);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("is not listed in known-hosts file"), std::string::npos);
  // Trust on first use creates the file (and its directory).
  cfg.TrustOnFirstUse = true;
  base::CapturedLog log;
  cfg.Logger = log.logger();
  auto first = Client::Dial(Context::Background(), cfg);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->HostKeyFingerprint(), r->Fingerprint());
  EXPECT_EQ(dir_.read("missing/known_hosts"), r->KnownHostsLine());
  EXPECT_EQ(log.find("ssh host key trusted on first use").size(), 1u);
  first->reset();
  r->Stop();  // the server's side of each connection is closed once its threads are done
  EXPECT_EQ(openDescriptors(), fds_before);  // refused and finished dials leave no socket behind
}

// A first-use record keeps the file what it is: a link stays a link and its target gets the new
// line, keeping its owner, group and mode less any write for group and others. Run as root, a
// link of another user's is never followed, and the file it leads to is left alone.
TEST_F(ClientTest, FirstUseRecordKeepsTheFileWhatItIs) {
  auto r = start({});
  ASSERT_TRUE(r);
  ClientConfig cfg = config(*r);
  cfg.TrustOnFirstUse = true;
  const bool root = ::geteuid() == 0;
  ASSERT_TRUE(base::MkdirAll(dir_.file("real"), 0700));
  const std::string target = dir_.write("real/known_hosts", "# mine\n");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  }
  const std::string link = dir_.file("linked_known_hosts");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  cfg.KnownHostsFile = link;
  auto first = Client::Dial(Context::Background(), cfg);
  ASSERT_TRUE(first) << first.error().message();
  first->reset();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(dir_.read("real/known_hosts"), "# mine\n" + r->KnownHostsLine());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (!root) return;
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);

  const std::string victim = dir_.write("victim", "v\n");
  const std::string theirs = dir_.file("theirs");
  ASSERT_EQ(::symlink(victim.c_str(), theirs.c_str()), 0);
  ASSERT_EQ(::lchown(theirs.c_str(), 4242, 4242), 0);
  cfg.KnownHostsFile = theirs;
  auto refused = Client::Dial(Context::Background(), cfg);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refusing to follow link " + theirs), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(dir_.read("victim"), "v\n");
}

TEST(JoinHostPortTest, Brackets) {
  EXPECT_EQ(JoinHostPort("10.0.0.1", 830), "10.0.0.1:830");
  EXPECT_EQ(JoinHostPort("::1", 830), "[::1]:830");
  EXPECT_EQ(JoinHostPort("router.example", 22), "router.example:22");
}

}  // namespace
}  // namespace nimbrook::sshx

namespace nimbrook::sshx {
namespace {

// An exec the server refused never ran; one that ran and failed is no error of the transport.
TEST_F(ClientTest, ExecTellsARefusedRequestFromAFailedCommand) {
  FakeRouterOptions o;
  o.RefuseExec = [](const std::string& cmd) { return cmd == "refused"; };
  o.Exec = [](const std::string&, const std::string&) { return ExecReply{"", "", 1, ""}; };
  auto r = start(o);
  ASSERT_TRUE(r);
  auto c = dial(*r);
  ASSERT_TRUE(c);
  auto refused = c->Exec(Context::Background(), "refused");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsExecNotStarted(refused.error())) << refused.error().message();
  auto c2 = dial(*r);
  ASSERT_TRUE(c2);
  auto ran = c2->Exec(Context::Background(), "false");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->ExitStatus, 1);
  (void)c2->Close();
  auto closed = c2->Exec(Context::Background(), "after close");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsExecNotStarted(closed.error())) << closed.error().message();
}

TEST_F(ClientTest, SignalReachesTheShell) {
  FakeRouterOptions o;
  auto got = std::make_shared<std::promise<std::string>>();
  auto seen = got->get_future();
  o.Cli.Serve = [got](fakerouter::ShellIO& io) {
    char buf[64];
    for (int i = 0; i < 100 && io.Signal().empty(); ++i) {
      if (io.Read(buf, sizeof buf, 50ms) == 0) io.Idle(50ms);
    }
    got->set_value(io.Signal());
  };
  auto r = start(o);
  ASSERT_TRUE(r);
  auto c = dial(*r);
  ASSERT_TRUE(c);
  auto sh = c->OpenShell(Context::Background(), PtyRequest{"xterm", 200, 0});
  ASSERT_TRUE(sh) << sh.error().message();
  ASSERT_TRUE((*sh)->SendSignal("KILL"));
  char buf[16];
  auto n =
      (*sh)->Read(Context::Background(), buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(n && *n == 0);  // the shell ended
  EXPECT_TRUE((*sh)->RemoteEnded());
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "KILL");
}

}  // namespace
}  // namespace nimbrook::sshx

namespace nimbrook::sshx {
namespace {

// A connection the router cut, torn down after another connection was opened in the meantime:
// the freed number is the new connection's by then, and the teardown must leave it alone.
TEST_F(ClientTest, ACutConnectionNeverActsOnANumberItNoLongerOwns) {
  std::latch release(1);
  FakeRouterOptions o;
  o.Exec = [&](const std::string& cmd, const std::string& in) -> ExecReply {
    if (cmd == "reset") return {.ResetConnection = true};
    if (cmd == "hang") release.wait();
    return {in, "", 0, ""};
  };
  Context::WithTimeout(Context::Background(), 1s).second();
  const size_t fds_before = openDescriptors();
  auto r = start(o);
  ASSERT_TRUE(r);
  const struct {
    const char* name;
    const char* command;
    base::Duration limit;  // of the caller's context: the cancel watcher shuts the socket
  } cases[] = {
      {"router resets the connection", "reset", 10s},
      {"cancel watcher shuts the socket down", "hang", 300ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto first = dial(*r);
    fdwatch::Watch watch;
    ASSERT_TRUE(first);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), k.limit);
    ASSERT_FALSE(first->Exec(ctx, k.command));
    cancel();
    auto second = dial(*r);
    ASSERT_TRUE(second);
    auto before = second->Exec(Context::Background(), "cat", "before");
    ASSERT_TRUE(before) << before.error().message();
    first.reset();
    auto after = second->Exec(Context::Background(), "cat", "after");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->Stdout, "after");
    second.reset();
    EXPECT_GT(watch.Closes(), 0);
    EXPECT_EQ(fdwatch::Describe(watch.Stale()), "");
  }
  release.count_down();
  r->Stop();
  // Each side's copies were closed too: by libssh where it held them, by us where it never did.
  EXPECT_EQ(openDescriptors(), fds_before);
}

}  // namespace
}  // namespace nimbrook::sshx
