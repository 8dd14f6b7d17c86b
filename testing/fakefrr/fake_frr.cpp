#include "testing/fakefrr/fake_frr.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/text.h"

namespace nimbrook::fakefrr {

using sshcmd::Output;

namespace {

std::string unbase64(std::string_view in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

Output closedConnection() { return {"", base::Error("new ssh session: connection closed")}; }

}  // namespace

// ---- StepClock ----

base::WallTime StepClock::Now() const {
  return base::WallTime(std::chrono::seconds(1767225600)) +
         std::chrono::duration_cast<base::WallTime::duration>(at_);
}

base::MonoTime StepClock::Monotonic() const {
  return base::MonoTime(std::chrono::hours(1)) +
         std::chrono::duration_cast<base::MonoTime::duration>(at_);
}

bool StepClock::Sleep(const base::Context& ctx, base::Duration d) {
  waits.push_back(d);
  if (journal_ != nullptr) journal_->push_back("wait " + base::FormatDuration(d));
  if (ctx.Done()) return false;
  at_ += d;
  return true;
}

void StepClock::Advance(base::Duration d) { at_ += d; }

// ---- replies ----

Output ConnectionReset(std::string_view command) {
  Output o{
      "", base::Errorf("command {}: Socket error: Connection reset by peer", base::Quote(command))};
  o.Unfinished = true;
  return o;
}

Output AgentTimedOut(std::string_view command, std::string_view limit) {
  Output o{"", base::Errorf("command {} did not finish within {}", base::Quote(command), limit)};
  o.Unfinished = true;
  return o;
}

Output StoppedOnRouter(std::string_view command, std::string_view printed) {
  Output o{std::string(printed), base::Errorf("command {}: Process exited with status 124\n{}",
                                              base::Quote(command), printed)};
  o.ExitStatus = 124;
  return o;
}

std::string Unquote(std::string_view q) {
  if (q.size() < 2) return std::string(q);
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 4, "'\\''") == 0) {
      out.push_back('\'');
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- Runner ----

Output Runner::answer(Output o) {
  if (o.Unfinished && o.Err &&
      o.Err->message().find("did not finish within") == std::string::npos) {
    closed_ = true;
  }
  return o;
}

Output Runner::run(const base::Context& ctx, std::string_view cmd, size_t) {
  r_->cmds.emplace_back(cmd);
  r_->journal.emplace_back(cmd);
  r_->left.push_back(ctx.Remaining());
  // As a connection its context's end shut down: no new channel opens on it.
  if (closed_) return closedConnection();
  if (cmd.starts_with("umask 077; d=")) return {"/home/frr/.nimbrook", {}};
  if (cmd.starts_with("sudo vtysh -c ")) {
    std::string c = Unquote(cmd.substr(14));
    r_->vtyshCmds.push_back(c);
    auto& q = r_->vtysh[c];
    if (q.empty()) return {"", base::Errorf("command {}: unscripted", base::Quote(cmd))};
    Output o = q.front();
    if (q.size() > 1) q.pop_front();
    return answer(std::move(o));
  }
  if (const size_t at = cmd.find(" vtysh -f "); cmd.starts_with("sudo ") && at != cmd.npos) {
    r_->loadCmds.emplace_back(cmd);
    r_->loads.push_back(r_->files[Unquote(cmd.substr(at + 10))]);
    if (auto fn = std::exchange(r_->onLoad, nullptr)) {
      fn();
      if (auto e = ctx.Err()) {
        Output o{"", *e};
        o.Unfinished = true;
        return o;
      }
    }
    if (r_->loadReplies.empty()) return {"", {}, 0, false, 0};
    LoadReply l = std::move(r_->loadReplies.front());
    r_->loadReplies.pop_front();
    if (r_->clock != nullptr) r_->clock->Advance(l.Takes);
    return answer(std::move(l.Out));
  }
  if (cmd.starts_with("sudo rm -f ")) {
    r_->files.erase(Unquote(cmd.substr(11)));
    return {};
  }
  if (cmd.starts_with("sudo cat ")) {
    auto it = r_->files.find(Unquote(cmd.substr(9)));
    if (it == r_->files.end()) return {"cat: x: No such file or directory", base::Error("no file")};
    return {std::string(base::TrimSpace(it->second)), {}};
  }
  return {"", base::Error("unexpected command")};
}

Output Runner::runFor(const base::Context& ctx, std::string_view cmd, base::Duration limit,
                      size_t maxOutput) {
  r_->limits.emplace_back(cmd, limit);
  return run(ctx, cmd, maxOutput);
}

Output Runner::runWithStdin(const base::Context& ctx, std::string_view cmd, std::string_view in) {
  r_->cmds.emplace_back(cmd);
  r_->journal.emplace_back(cmd);
  r_->left.push_back(ctx.Remaining());
  if (closed_) return closedConnection();
  constexpr std::string_view pre = "umask 077; base64 -d | sudo tee ";
  if (r_->failUpload || !cmd.starts_with(pre)) return {"", base::Error("upload refused")};
  std::string_view rest = cmd.substr(pre.size());
  rest = rest.substr(0, rest.size() - std::string_view(" > /dev/null").size());
  r_->files[Unquote(rest)] = unbase64(in);
  return {};
}

base::Status Runner::Close() {
  closed_ = true;
  return {};
}

}  // namespace nimbrook::fakefrr
