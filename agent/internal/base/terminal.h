#pragma once

namespace nimbrook::base {

// Switches echo off on a terminal for its lifetime. While it is off, RestoreTerminals puts
// the terminal back, so a signal that ends the process cannot leave the operator's shell
// without echo. Does nothing when fd is not a terminal (active() is false then).
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  bool active_ = false;
};

// Puts back every terminal an EchoOff has changed; for the path that ends the process on a
// signal. Safe from any thread.
void RestoreTerminals();

}  // namespace nimbrook::base
