// The RouterOS API fake as a process, for clients we did not write and end-to-end runs:
//   nb_ros_fake [--port N] [--login plain|challenge] [--user U] [--password P]
//               [--cert FILE --key FILE] [--seed FILE] [--log FILE]
// Prints "listening <port>" once ready and serves until SIGTERM or SIGINT. --seed reads a
// JSON object of menu path to a list of rows; --log appends every sentence received as one
// JSON line {"word": ..., "args": [...]}.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/fakerouter/ros_fake.h"

int main(int argc, char** argv) {
  using nimbrook::fakerouter::RosFake;
  RosFake::Options o;
  std::string seed, logFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    std::string v = argv[i + 1];
    if (f == "--port") o.port = std::stoi(v);
    if (f == "--login")
      o.login = v == "challenge" ? RosFake::Login::Challenge : RosFake::Login::Plain;
    if (f == "--user") o.user = v;
    if (f == "--password") o.password = v;
    if (f == "--cert") o.cert_file = v;
    if (f == "--key") o.key_file = v;
    if (f == "--seed") seed = v;
    if (f == "--log") logFile = v;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = RosFake::Start(o);
  if (!fake) {
    std::cerr << fake.error().message() << "\n";
    return 1;
  }
  if (!seed.empty()) {
    std::ifstream in(seed);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::cerr << "seed file is not a JSON object\n";
      return 1;
    }
    for (const auto& [path, rows] : j.items()) {
      std::vector<RosFake::Row> rs;
      for (const auto& r : rows) {
        RosFake::Row row;
        for (const auto& [k, v] : r.items())
          row[k] = v.is_string() ? v.get<std::string>() : v.dump();
        rs.push_back(std::move(row));
      }
      (*fake)->Seed(path, std::move(rs));
    }
  }
  std::printf("listening %d\n", (*fake)->port());
  std::fflush(stdout);
  std::ofstream log;
  if (!logFile.empty()) log.open(logFile, std::ios::app);
  size_t logged = 0;
  timespec tick{0, 50 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (log.is_open()) {
      auto rec = (*fake)->Received();
      for (; logged < rec.size(); ++logged) {
        nlohmann::json line = {{"word", rec[logged].word}, {"args", rec[logged].args}};
        log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      }
      log.flush();
    }
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  return 0;
}
