#include "internal/drivers/sshcmd/sshcmd.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/drivers/dial_gate.h"

namespace nimbrook::sshcmd {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string exitText(const sshx::ExecResult& r) {
  if (r.ExitStatus) {
    std::string t = fmt::format("Process exited with status {}", *r.ExitStatus);
    if (!r.ExitSignal.empty()) t += fmt::format(" from signal {}", r.ExitSignal);
    return t;
  }
  if (!r.ExitSignal.empty()) return fmt::format("Process exited from signal {}", r.ExitSignal);
  return "remote command exited without exit status or exit signal";
}

// Trimmed without a second copy of what may be a very large reply; the spare capacity stays
// (readers that need padding past the end use it).
std::string trimInPlace(std::string s) {
  std::string_view t = base::TrimSpace(s);
  const size_t start = static_cast<size_t>(t.data() - s.data()), len = t.size();
  if (start > 0) s.erase(0, start);
  s.resize(len);
  return s;
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.push_back('\'');
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string TellStep(std::string_view message, std::string_view step, std::string* command) {
  constexpr std::string_view kOpen = "command \"";
  const size_t eol = std::min(message.find('\n'), message.size());
  const size_t at = message.substr(0, eol).find(kOpen);
  if (at == std::string_view::npos) return std::string(message);
  // The end of the quoted line: its first quote that no backslash escapes.
  size_t i = at + kOpen.size();
  while (i < eol && message[i] != '"') i += message[i] == '\\' ? 2 : 1;
  if (i >= eol) return std::string(message);
  if (command != nullptr) *command = std::string(message.substr(at + 8, i + 1 - (at + 8)));
  std::string out(message.substr(0, at));
  out += step;
  out += message.substr(i + 1);
  return out;
}

// ---- Runner ----

Result<std::string> Runner::privateDir(const Context& ctx) {
  if (dir_) return *dir_;
  // $HOME is the login's own, never outside input; everything else is fixed text.
  static constexpr char kScript[] =
      "umask 077; d=\"$HOME/.nimbrook\"; "
      "if [ -L \"$d\" ]; then echo \"$d is a symbolic link\" >&2; exit 1; fi; "
      "if [ ! -e \"$d\" ]; then mkdir \"$d\" || exit 1; fi; "
      "if [ ! -d \"$d\" ] || [ ! -O \"$d\" ]; then "
      "echo \"$d is not a directory owned by $(id -un)\" >&2; exit 1; fi; "
      "chmod 700 \"$d\" && printf '%s\\n' \"$d\"";
  Output out = run(ctx, kScript);
  if (!out.ok()) return Fail(base::wrap(*out.Err, "private directory on router"));
  const std::string& d = out.Text;
  if (d.empty() || d.front() != '/' || d.find('\n') != std::string::npos) {
    return base::Failf("private directory on router: unexpected path {}", base::Quote(d));
  }
  dir_ = d;
  return d;
}

Output Runner::readFile(const Context& ctx, std::string_view path, Privilege p) {
  return run(ctx, fmt::format("{}cat {}", p == Privilege::Sudo ? "sudo " : "", ShellQuote(path)));
}

Status Runner::writeFile(const Context& ctx, std::string_view path, std::string_view content,
                         Privilege p) {
  // Written under a name of its own, then renamed once whole: a write cut by a full disk, a
  // lost connection or a kill leaves no partial file under the name, and a failed one removes
  // what it wrote.
  const std::string tmp = ShellQuote(std::string(path) + ".tmp");
  const std::string cmd =
      p == Privilege::Sudo
          ? fmt::format(
                "umask 077; t={}; base64 -d | sudo tee \"$t\" > /dev/null && sudo mv -f -- \"$t\" "
                "{} || {{ sudo rm -f -- \"$t\"; exit 1; }}",
                tmp, ShellQuote(path))
          : fmt::format(
                "umask 077; t={}; base64 -d > \"$t\" && mv -f -- \"$t\" {} || "
                "{{ rm -f -- \"$t\"; exit 1; }}",
                tmp, ShellQuote(path));
  Output out = runWithStdin(ctx, cmd, base64(content));
  if (!out.ok()) return Fail(*out.Err);
  return {};
}

// ---- Conn ----

Conn::Conn(std::unique_ptr<sshx::Client> client, const Options& opts)
    : client_(std::move(client)), closer_(client_->GetCloser()), opts_(opts) {}

Conn::~Conn() = default;

Status Conn::Close() {
  // Only the socket is shut down here, whoever calls: the owner frees the client.
  return closer_->Close();
}

Output Conn::run(const Context& ctx, std::string_view command, size_t maxOutput) {
  return exec(ctx, command, {}, maxOutput, opts_.CommandLimit);
}

Output Conn::runWithStdin(const Context& ctx, std::string_view command, std::string_view input) {
  return exec(ctx, command, input, kMaxOutput, opts_.StdinLimit);
}

Output Conn::runWithStdinFor(const Context& ctx, std::string_view command, std::string_view input,
                             base::Duration limit) {
  return exec(ctx, command, input, kMaxOutput, limit);
}

Output Conn::runFor(const Context& ctx, std::string_view command, base::Duration limit,
                    size_t maxOutput) {
  return exec(ctx, command, {}, maxOutput, limit);
}

Output Conn::exec(const Context& ctx, std::string_view command, std::string_view input,
                  size_t maxOutput, base::Duration limit) {
  if (closer_->Closed()) return {"", Error("new ssh session: connection closed")};
  const auto called = std::chrono::steady_clock::now();
  std::optional<base::SteadyTime> started;
  auto r = client_->Exec(ctx, command, input, maxOutput, called + limit, &started);
  Output out = finish(ctx, command, limit, std::move(r));
  out.StartedWithin = started.value_or(std::chrono::steady_clock::now()) - called;
  return out;
}

Output Conn::finish(const Context& ctx, std::string_view command, base::Duration limit,
                    Result<sshx::ExecResult> r) {
  if (!r) {
    const Error& e = r.error();
    // No channel, no command. Anything later (an exec request whose answer was lost
    // included) may have started it.
    if (e.message().starts_with("new ssh session")) return {"", e};
    Output out;
    out.Unfinished = true;
    if (!ctx.Err() && e.Is(std::errc::timed_out) && !closer_->Closed()) {
      out.Err = base::Errorf("command {} did not finish within {}", base::Quote(command),
                             base::FormatDuration(limit));
    } else {
      out.Err = base::wrap(e, "command {}", base::Quote(command));
    }
    return out;
  }
  const bool success = r->ExitStatus == 0 && r->ExitSignal.empty();
  const size_t stdoutBytes = r->Stdout.size();
  if (success) return {trimInPlace(std::move(r->Stdout)), std::nullopt, stdoutBytes, false, 0};
  std::string joined = std::move(r->Stdout);
  joined.push_back('\n');
  joined += r->Stderr;
  std::string text(base::TrimSpace(joined));
  Error err(fmt::format("command {}: {}\n{}", base::Quote(command), exitText(*r), text));
  // A channel closed without exit status or signal says nothing of the command's end.
  const bool ended = r->ExitStatus.has_value() || !r->ExitSignal.empty();
  return {std::move(text), std::move(err), stdoutBytes, !ended, r->ExitStatus};
}

// ---- dials ----

Result<std::unique_ptr<Conn>> dial(const Context& ctx, sshx::ClientConfig cfg,
                                   const Options& opts) {
  drivers::DialGate& gate = opts.Gate != nullptr ? *opts.Gate : drivers::DefaultDialGate();
  cfg.Timeout = opts.ConnectTimeout;
  cfg.TrustOnFirstUse = opts.TrustOnFirstUse;
  cfg.KeyboardInteractive = false;
  // The wait for a slot ends with the caller's time-out: an abandoned operation never lingers
  // there.
  auto client =
      gate.Dial(ctx, cfg.Host, opts.RouterID, [&] { return sshx::Client::Dial(ctx, cfg); });
  if (!client) {
    return Fail(base::wrap(client.error(), "ssh dial {}", sshx::JoinHostPort(cfg.Host, cfg.Port)));
  }
  return std::make_unique<Conn>(std::move(*client), opts);
}

Result<std::unique_ptr<Conn>> dialPassword(const Context& ctx, const std::string& host, int port,
                                           const std::string& user, const std::string& password,
                                           const std::string& knownHosts, const Options& opts) {
  sshx::ClientConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.User = user;
  cfg.Password = password;
  cfg.KnownHostsFile = knownHosts;
  return dial(ctx, std::move(cfg), opts);
}

Result<std::unique_ptr<Conn>> dialKey(const Context& ctx, const std::string& host, int port,
                                      const std::string& user, std::string_view keyBytes,
                                      const std::string& knownHosts, const Options& opts) {
  auto key = sshx::ParsePrivateKey(keyBytes);
  if (!key) return Fail(base::wrap(key.error(), "parse private key"));
  sshx::ClientConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.User = user;
  cfg.Key = *key;
  cfg.KnownHostsFile = knownHosts;
  return dial(ctx, std::move(cfg), opts);
}

}  // namespace nimbrook::sshcmd
