/*
 * Turns echo off on a terminal and keeps its earlier settings in a single process-wide slot, so
 * that either the EchoOff destructor or RestoreTerminals on a signal path puts them back,
 * whichever runs first.
 */
#include "internal/base/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <optional>

namespace nimbrook::base {

namespace {

struct Saved {
  std::mutex mu;
  std::optional<std::pair<int, termios>> state;  // guarded by mu
};

Saved& saved() {
  static auto* s = new Saved;  // never destroyed: a signal may end the process at any time
  return *s;
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  termios before{};
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &before) != 0) return;
  termios quiet = before;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::lock_guard lock(saved().mu);
  // The lock is taken before the change, so a concurrent restore cannot run between changing the
  // terminal and recording its earlier state.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return;
  saved().state.emplace(fd, before);
  active_ = true;
}

EchoOff::~EchoOff() {
  if (active_) RestoreTerminals();
}

void RestoreTerminals() {
  std::lock_guard lock(saved().mu);
  if (!saved().state) return;
  ::tcsetattr(saved().state->first, TCSAFLUSH, &saved().state->second);
  // Cleared after restoring, so a later destructor or second restore does nothing.
  saved().state.reset();
}

}  // namespace nimbrook::base
