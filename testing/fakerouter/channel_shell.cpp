/*
 * Adapts a libssh server channel to the ShellIO interface that a scripted CLI runs against. It
 * provides timed reads, writes that loop until every byte is sent, polling of the session while
 * idle, and reports of closure and exit status. A channel callback stores the signal name the
 * client last sent. That name is kept under a mutex because libssh's callback sets it and the
 * shell loop reads it.
 */
#include "channel_shell.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <mutex>

namespace nimbrook::fakerouter {

namespace {

class ChannelShellIO final : public ShellIO {
 public:
  explicit ChannelShellIO(ssh_channel ch) : ch_(ch) {
    cb_.userdata = this;
    cb_.channel_signal_function = onSignal;
    ssh_callbacks_init(&cb_);
    ssh_add_channel_callbacks(ch_, &cb_);
  }
  // The callbacks point at this object, so they are removed before it is destroyed.
  ~ChannelShellIO() override { ssh_remove_channel_callbacks(ch_, &cb_); }

  // Returns the byte count, or -1 when the wait passed with the channel still open (nothing yet,
  // try again). It returns 0 at EOF, at close or on a read error.
  long Read(char* buf, size_t n, std::chrono::milliseconds wait) override {
    int rc = ssh_channel_read_timeout(ch_, buf, static_cast<uint32_t>(n), 0,
                                      static_cast<int>(wait.count()));
    if (rc > 0) return rc;
    if (rc == 0 && !ssh_channel_is_eof(ch_) && !ssh_channel_is_closed(ch_)) return -1;
    return 0;
  }
  void Write(std::string_view data) override {
    while (!data.empty()) {
      int rc = ssh_channel_write(ch_, data.data(), static_cast<uint32_t>(data.size()));
      if (rc <= 0) return;
      data.remove_prefix(static_cast<size_t>(rc));
    }
  }
  std::string Signal() override {
    std::lock_guard l(mu_);
    return signal_;
  }
  // Polls the channel's session with a temporary event for up to wait, so libssh handles incoming
  // packets (a signal request, a close) while the shell reads nothing.
  void Idle(std::chrono::milliseconds wait) override {
    ssh_event ev = ssh_event_new();
    if (ev == nullptr) return;
    ssh_session s = ssh_channel_get_session(ch_);
    if (ssh_event_add_session(ev, s) == SSH_OK) {
      ssh_event_dopoll(ev, static_cast<int>(wait.count()));
      ssh_event_remove_session(ev, s);
    }
    ssh_event_free(ev);
  }
  bool Gone() override {
    return ssh_channel_is_closed(ch_) != 0 || ssh_is_connected(ssh_channel_get_session(ch_)) == 0;
  }
  void ExitStatus(int status) override { ssh_channel_request_send_exit_status(ch_, status); }

 private:
  static void onSignal(ssh_session, ssh_channel, const char* signal, void* user) {
    auto* self = static_cast<ChannelShellIO*>(user);
    std::lock_guard l(self->mu_);
    self->signal_ = signal != nullptr ? signal : "?";
  }

  ssh_channel ch_;
  ssh_channel_callbacks_struct cb_{};
  std::mutex mu_;
  std::string signal_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<ShellIO> NewChannelShellIO(ssh_channel_struct* ch) {
  return std::make_unique<ChannelShellIO>(ch);
}

}  // namespace nimbrook::fakerouter
