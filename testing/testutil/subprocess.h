#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace nimbrook::testutil {

// Text split at newlines; a last line without one is kept.
inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// A program run the way an operator or a service manager runs it: standard output and error
// on pipes, standard input on /dev/null (never a terminal), or on a pipe the test writes
// answers into (pipedInput). Killed when dropped unfinished.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& args, const char* binary,
             const std::vector<std::string>& extraEnv = {}, bool pipedInput = false) {
    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    if (pipedInput && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // The environment the operator's shell might carry must not steer these runs.
      if (kv.starts_with("CORE_URL=") || kv.starts_with("WEB_UI_BIND=")) continue;
      env.push_back(kv);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // only its copy on 0 stays
      ::dup2(pipedInput ? in[0] : devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(binary, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pipedInput) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Subprocess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (in_ >= 0) ::close(in_);
  }

  bool started() const { return pid_ > 0; }
  // With pipedInput: writes text to the program's standard input; false when it could not.
  bool input(const std::string& text) {
    // A program that ended must fail the write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string_view left = text;
    while (in_ >= 0 && !left.empty()) {
      const ssize_t n = ::write(in_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      left.remove_prefix(static_cast<size_t>(n));
    }
    return in_ >= 0;
  }
  // Ends the program's standard input.
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads until standard output holds needle; false at the deadline or end of output.
  bool readUntil(const std::string& needle, std::chrono::steady_clock::time_point deadline) {
    while (outText_.find(needle) == std::string::npos) {
      if (!pump(deadline)) return false;
    }
    return true;
  }

  // Reads both streams to their end and reaps the process; the wait status, or nullopt when
  // the deadline passed first.
  std::optional<int> finish(std::chrono::steady_clock::time_point deadline) {
    while (out_ >= 0 || err_ >= 0) {
      if (!pump(deadline)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  // One round of reading whatever is there; false when nothing more can come before the
  // deadline.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) return false;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      int& fd = p.fd == out_ ? out_ : err_;
      std::string& text = p.fd == out_ ? outText_ : errText_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  std::string outText_;
  std::string errText_;
};

}  // namespace nimbrook::testutil
