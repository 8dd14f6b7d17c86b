// RouterOS API reply reading: a recorded print of one million route rows (about 200 MB) read
// from memory, and the same reply counted as it streams over a loopback socket. Report the
// throughput and, for the socket run, the peak resident size (run it alone with
// --benchmark_filter=Socket so the in-memory reply does not count).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/rosapi/rosapi.h"

namespace {

using namespace nimbrook::rosapi;

void word(std::string& out, std::string_view w) {
  encodeLength(out, w.size());
  out.append(w);
}

// One "!re" sentence shaped like a route row of "/routing/route/print".
void routeRow(std::string& out, int i) {
  char buf[64];
  word(out, "!re");
  snprintf(buf, sizeof buf, "=.id=*%X", i + 1);
  word(out, buf);
  snprintf(buf, sizeof buf, "=dst-address=%d.%d.%d.0/24", 10 + (i >> 16) % 200, (i >> 8) & 255,
           i & 255);
  word(out, buf);
  word(out, "=gateway=192.0.2.1");
  word(out, "=distance=20");
  word(out, "=scope=40");
  word(out, "=target-scope=10");
  word(out, "=bgp.session=nbrk-upstream-1");
  word(out, "=bgp.as-path=65001,65002,65003");
  word(out, "=contribution=active");
  word(out, "=active=true");
  out.push_back('\0');
}

std::string recordedReply(int rows) {
  std::string out;
  out.reserve(size_t(rows) * 230);
  for (int i = 0; i < rows; ++i) routeRow(out, i);
  word(out, "!done");
  out.push_back('\0');
  return out;
}

void BM_StreamReplyFromMemory(benchmark::State& state) {
  const std::string reply = recordedReply(int(state.range(0)));
  for (auto _ : state) {
    auto c = Client::ForConn(NewMemoryConn(reply));
    int64_t rows = 0;
    auto s = c->Stream(nimbrook::base::Context::Background(), "/routing/route/print", {},
                       [&](const Sentence& s) { rows += s.Tag == "!re"; });
    if (!s || rows != state.range(0)) state.SkipWithError("bad read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
  state.counters["reply_MB"] = double(reply.size()) / 1e6;
}
BENCHMARK(BM_StreamReplyFromMemory)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Row by row as the readers of operator tables take it: each row handed over as a map, one
// field of it kept.
void BM_PrintRowsFromMemory(benchmark::State& state) {
  const std::string reply = recordedReply(int(state.range(0)));
  for (auto _ : state) {
    auto c = Client::ForConn(NewMemoryConn(reply));
    std::vector<std::string> kept;
    auto s = c->PrintRows(nimbrook::base::Context::Background(), "/routing/route/print", {},
                          [&](Row&& r) {
                            kept.push_back(std::move(r["dst-address"]));
                            return KeptBytes(kept.back());
                          });
    if (!s || kept.size() != size_t(state.range(0))) state.SkipWithError("bad read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
}
BENCHMARK(BM_PrintRowsFromMemory)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_KeepReplyFromMemory(benchmark::State& state) {
  const std::string reply = recordedReply(int(state.range(0)));
  for (auto _ : state) {
    auto c = Client::ForConn(NewMemoryConn(reply));
    auto r = c->RunArgs("/routing/route/print");
    if (!r || r->size() != size_t(state.range(0)) + 1) state.SkipWithError("bad read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply.size()));
}
// Kept replies are configuration-sized (route tables stream): within the kept-reply bound.
BENCHMARK(BM_KeepReplyFromMemory)->Arg(10000)->Unit(benchmark::kMillisecond);

// A peer on a loopback socket: answers the login, then streams the print reply in chunks.
void BM_CountOverSocket(benchmark::State& state) {
  const int rows = int(state.range(0));
  for (auto _ : state) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    socklen_t len = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread peer([ls, rows] {
      int fd = accept(ls, nullptr, nullptr);
      char buf[4096];
      auto sendAll = [fd](const std::string& s) {
        for (size_t off = 0; off < s.size();) {
          ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += size_t(w);
        }
      };
      (void)!read(fd, buf, sizeof buf);  // the login
      std::string done;
      word(done, "!done");
      done.push_back('\0');
      sendAll(done);
      (void)!read(fd, buf, sizeof buf);  // the print
      std::string chunk;
      for (int i = 0; i < rows; ++i) {
        routeRow(chunk, i);
        if (chunk.size() > (1 << 20)) {
          sendAll(chunk);
          chunk.clear();
        }
      }
      sendAll(chunk + done);
      close(fd);
    });
    auto c = Client::Dial(nimbrook::base::Context::Background(), "127.0.0.1", ntohs(a.sin_port),
                          "admin", "pw");
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
    } else {
      auto n = (*c)->CountRows(nimbrook::base::Context::Background(), "/routing/route/print");
      if (!n || *n != rows) state.SkipWithError("bad count");
    }
    peer.join();
    close(ls);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CountOverSocket)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
