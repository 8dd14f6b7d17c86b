// Connecting, one-shot exec commands and the interactive terminal.

#include "internal/netconf/session.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "internal/base/text.h"
#include "internal/drivers/iosxe/iosxe.h"
#include "internal/drivers/iosxe/parsers.h"
#include "internal/drivers/iosxe/terminal.h"

namespace nimbrook::iosxe {

namespace {

constexpr size_t kMaxKeyFile = 1 << 20;

std::optional<sshx::PrivateKey> readKey(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(kMaxKeyFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxKeyFile) return std::nullopt;
  auto key = sshx::ParsePrivateKey(text);
  if (!key) return std::nullopt;  // an unusable key is skipped; password methods may still pass
  return *key;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

void Driver::Guard::cancel() {
  std::lock_guard lock(mu);
  cancelled = true;
  if (closer) (void)closer->Close();
}

bool Driver::Guard::install(std::shared_ptr<sshx::Closer> c) {
  std::lock_guard lock(mu);
  closer = std::move(c);
  return !cancelled;
}

Driver::Armed::Armed(Driver* d, const base::Context& ctx) : d_(d) {
  auto g = std::make_shared<Guard>();
  if (d->sshClient_) g->closer = d->sshClient_->GetCloser();
  std::vector<std::function<void()>> closers{[g] { g->cancel(); }};
  if (d->ncSession_) {
    auto nc = d->ncSession_->GetCloser();
    closers.emplace_back([nc] { (void)nc->Close(); });
  }
  d->guard_ = g;
  watch_ = drivers::CloseOnCancel(ctx, std::move(closers));
}

Driver::Armed::~Armed() {
  watch_.Stop();
  d_->guard_.reset();
}

Driver::Driver(Options opts) : opts_(std::move(opts)) { InitPatterns(); }
Driver::~Driver() = default;

drivers::DialGate& Driver::gate() const {
  return opts_.Gate != nullptr ? *opts_.Gate : drivers::DefaultDialGate();
}

std::string Driver::transportName() const {
  if (useNCNative_) return "netconf-native";
  if (useNC_) return "netconf";
  return "ssh";
}

base::Status Driver::Connect(const base::Context& ctx, const drivers::Target& target,
                             const drivers::AuthProfile& auth) {
  target_ = target;
  auth_ = auth;
  useNC_ = target.Transport == "netconf" || target.Transport == "netconf-native";
  useNCNative_ = target.Transport == "netconf-native";
  if (!useNC_) return connectSSH(ctx);
  auto first = connectNetconf(ctx);
  if (first) return {};
  // One more dial after a pause; the pause ends early with the operation.
  std::string second;
  if (!clock().Sleep(ctx, opts_.T.NetconfRetry)) {
    second = ctx.Err().value_or(base::Error("context canceled")).message();
  } else if (auto again = connectNetconf(ctx); again) {
    return {};
  } else {
    second = again.error().message();
  }
  base::Error e(fmt::format("netconf connect: {} (retry: {})", first.error().message(), second));
  e.WithCode(first.error().code());
  return base::Fail(std::move(e));
}

base::Status Driver::connectSSH(const base::Context& ctx) {
  const int port = target_.Port == 0 ? 22 : static_cast<int>(target_.Port);
  sshx::ClientConfig cfg;
  cfg.Host = target_.Host;
  cfg.Port = port;
  cfg.User = auth_.Username;
  cfg.Key = readKey(auth_.SSHKeyFile);
  if (!auth_.Password.empty()) {
    cfg.Password = auth_.Password;
    cfg.KeyboardInteractive = true;
  }
  cfg.KnownHostsFile = auth_.SSHKnownHosts;
  cfg.TrustOnFirstUse = auth_.SSHTrustOnFirstUse;
  cfg.Timeout = opts_.T.Dial;

  // The wait for a slot ends with the operation: an abandoned one never lingers there.
  auto client = gate().Dial(ctx, target_.Host, target_.RouterID,
                            [&] { return sshx::Client::Dial(ctx, cfg); });
  if (!client) {
    return base::Fail(base::wrap(client.error(), "ssh connect to {}:{}", target_.Host, port));
  }
  if (guard_ && !guard_->install((*client)->GetCloser())) {
    (void)(*client)->Close();
    return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
  }
  sshClient_ = std::move(*client);
  return {};
}

base::Status Driver::reconnectSSH(const base::Context& ctx) {
  if (sshClient_) {
    (void)sshClient_->Close();
    sshClient_.reset();
  }
  if (auto e = ctx.Err()) return base::Fail(*e);  // never a new connection after the end
  return connectSSH(ctx);
}

ExecOutcome Driver::sshExecOnce(const base::Context& ctx, const std::string& command) {
  if (!sshClient_) return {"", base::Error("no ssh connection")};
  auto r = sshClient_->Exec(ctx, command);
  if (!r) return {"", r.error()};
  std::string out = trimmed(r->Stdout);
  std::optional<base::Error> err;
  if (r->ExitStatus && *r->ExitStatus != 0) {
    err = base::Errorf("command exited with status {}", *r->ExitStatus);
  } else if (!r->ExitSignal.empty()) {
    err = base::Errorf("command ended by signal {}", r->ExitSignal);
  }
  // Without an exit status the command ran: IOS sends none for many commands.
  if (err) {
    err->WithPayload(RouterAnswer{});
    return {trimmed(out + "\n" + r->Stderr), err};
  }
  return {std::move(out), std::nullopt};
}

ExecOutcome Driver::sshExec(const base::Context& ctx, const std::string& command) {
  if (sshClient_) {
    auto first = sshExecOnce(ctx, command);
    // A command the router may have run is never sent again ("clear ip bgp" twice resets twice).
    // One whose channel could not open on the last command's connection, which IOS closes
    // with its channel, is sent on a new one.
    if (!first.Err || !sshx::IsExecNotStarted(*first.Err) || ctx.Done()) {
      return noted(ctx, command, std::move(first), false);
    }
  }
  if (losses_ && losses_->drops >= kMaxDrops) {
    base::Error e = base::Errorf(
        "not redialling: the router dropped the connection of {} commands before any answer "
        "(the last: {})",
        losses_->drops, losses_->lastDrop ? losses_->lastDrop->message() : "");
    e.WithPayload(sshx::ExecNotStarted{});  // the command never went out
    noteLoss(e);
    return {"", e};
  }
  if (auto st = reconnectSSH(ctx); !st) {
    base::Error e = base::wrap(st.error(), "ssh reconnect");
    e.WithPayload(sshx::ExecNotStarted{});  // the command never went out
    noteLoss(e);
    return {"", e};
  }
  return noted(ctx, command, sshExecOnce(ctx, command), true);
}

ExecOutcome Driver::noted(const base::Context& ctx, const std::string& command, ExecOutcome o,
                          bool fresh) {
  if (!losses_) return o;
  if (!o.Err || IsRouterAnswer(*o.Err)) {
    losses_->heard.Answer();
    return o;
  }
  noteLoss(base::wrap(*o.Err, "ssh {}", base::Quote(command)));
  // The operation's end is no answer either, but nothing the router cut. On a connection of its
  // own, a channel that cannot open is lost like one cut mid-command.
  if (!ctx.Done() && (fresh || !sshx::IsExecNotStarted(*o.Err))) {
    losses_->drops++;
    losses_->lastDrop = *o.Err;
  }
  return o;
}

void Driver::noteLoss(const base::Error& e) {
  if (losses_) losses_->heard.Lost(e);
}

base::Duration Driver::lineTimeout(const std::string& line) const {
  if (line.find("write memory") != std::string::npos) return opts_.T.WriteMemory;
  if (line.find("configure replace") != std::string::npos) return opts_.T.ConfigureReplace;
  return opts_.T.Command;
}

std::pair<Transcript, std::optional<base::Error>> Driver::sshInteractive(
    const base::Context& ctx, const std::vector<std::string>& lines) {
  std::vector<TypedLine> typed;
  typed.reserve(lines.size());
  for (const auto& l : lines) typed.push_back(TypedLine{.Text = l});
  return sshInteractive(ctx, typed);
}

std::pair<Transcript, std::optional<base::Error>> Driver::sshInteractive(
    const base::Context& ctx, std::span<const TypedLine> lines, const LineCheck& stop) {
  Transcript tr;
  // The keys carry no control byte but the Ctrl-V a line asks for before each '?'.
  for (const auto& l : lines) {
    if (FirstControlLine(l.Text) != 0 || l.Text.find_first_of("\r\n") != std::string::npos) {
      return {tr, base::Errorf("cmd {}: holds a control character",
                               base::Quote(RedactSecrets(l.Text)))};
    }
  }
  if (auto st = reconnectSSH(ctx); !st) return {tr, base::wrap(st.error(), "ssh reconnect")};
  auto ch = sshClient_->NewSession(ctx);
  if (!ch) return {tr, base::wrap(ch.error(), "new session")};
  sshx::Channel& c = **ch;
  struct CloseChannel {
    sshx::Channel& c;
    ~CloseChannel() { (void)c.Close(); }
  } closeOnExit{c};
  if (auto st = c.RequestPty(ctx, sshx::PtyRequest{"xterm", 200, 0}); !st) {
    return {tr, base::wrap(st.error(), "request pty")};
  }
  if (auto st = c.RequestShell(ctx); !st) return {tr, base::wrap(st.error(), "start shell")};

  ReadFunc read = [&](char* buf, size_t n, base::SteadyTime deadline) {
    ReadOutcome o;
    auto r = c.Read(ctx, buf, n, deadline);
    if (r) {
      o.N = *r;
      return o;
    }
    if (!ctx.Done() && r.error().Is(std::errc::timed_out)) {
      o.TimedOut = true;
    } else {
      o.Err = r.error();
    }
    return o;
  };
  PromptTracker tracker;
  if (auto st = waitForXEPrompt(read, tr.All, opts_.T.InitialPrompt, tracker); !st) {
    return {tr, base::wrap(st.error(), "initial prompt")};
  }
  bool firstSetup = true;
  for (const char* setup : {"terminal length 0", "terminal width 512", "terminal no edit"}) {
    const size_t from = tr.All.size();
    if (auto st = c.Write(ctx, std::string(setup) + "\n"); !st) return {tr, st.error()};
    if (auto st = waitForXEPrompt(read, tr.All, opts_.T.Command, tracker); !st) {
      return {tr, st.error()};
    }
    // Whether the router echoes decides whether a line's echo can be asked for. An echo seen
    // but different may hold a log message that landed inside it: the line is typed once more.
    if (std::exchange(firstSetup, false)) {
      LineEcho e = EchoOf(std::string_view(tr.All).substr(from), setup, "");
      // A router that echoes nothing typed may still show the line's end: an empty echo.
      if (e.Seen && base::TrimSpace(e.Text).empty()) e.Seen = false;
      if (e.Seen && !e.Matches) {
        const std::string first = e.Text;
        const size_t again = tr.All.size();
        if (auto st = c.Write(ctx, std::string(setup) + "\n"); !st) return {tr, st.error()};
        if (auto st = waitForXEPrompt(read, tr.All, opts_.T.Command, tracker); !st) {
          return {tr, st.error()};
        }
        e = EchoOf(std::string_view(tr.All).substr(again), setup, "");
        if (e.Seen && base::TrimSpace(e.Text).empty()) e.Seen = false;
        if (!e.Matches || !e.Seen) {
          tr.EchoMismatch = fmt::format("{}, then {}", base::Quote(RedactSecrets(first)),
                                        e.Seen ? base::Quote(RedactSecrets(e.Text)) : "nothing");
        }
      }
      tr.Echoes = e.Seen && e.Matches;
    }
  }
  if (!tr.EchoMismatch.empty() && stop) {
    return {tr, base::Errorf("the router echoed {} for the line typed {}; no line's echo can be "
                             "checked, and none was typed",
                             tr.EchoMismatch, base::Quote("terminal length 0"))};
  }
  // The prompt the next line is typed at; none while the router reads a text.
  auto promptOf = [](const PromptTracker& t) {
    std::string p = StripANSI(t.CurrentLine());
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.pop_back();
    return p;
  };
  std::string prompt = promptOf(tracker);
  for (size_t i = 0; i < lines.size(); ++i) {
    const TypedLine& line = lines[i];
    const size_t from = tr.All.size();
    if (line.Until != TypedLine::Wait::kText) tracker.Typed(line.Text);
    tr.Prompts.push_back(prompt);
    auto st = c.Write(ctx, KeysOf(line) + "\n");
    bool atPrompt = false;
    if (st) {
      switch (line.Until) {
        case TypedLine::Wait::kPrompt:
          st = waitForXEPrompt(read, tr.All, lineTimeout(line.Text), tracker);
          atPrompt = st.has_value();
          break;
        case TypedLine::Wait::kTextStart: {
          auto end = waitForXEText(read, tr.All, opts_.T.Command, tracker, IsTextInvitation, true);
          if (!end) st = base::Fail(end.error());
          atPrompt = end && *end == WaitEnd::kPrompt;
          break;
        }
        case TypedLine::Wait::kText:
          // Until the whole echo came, a wrapped one included: the next line's keys must not
          // meet the rest of this one's echo.
          if (tr.Echoes) {
            std::string shown;
            auto whole = [&](std::string_view l) {
              std::string t = StripANSI(l);
              std::erase(t, '\r');
              shown += t;
              return !EchoGoesOn(line.Text, shown);
            };
            auto end = waitForXEText(read, tr.All, opts_.T.Command, tracker, whole, false);
            if (!end) st = base::Fail(end.error());
          }
          break;
      }
    }
    prompt = atPrompt ? promptOf(tracker) : std::string();
    tr.Outputs.push_back(tr.All.substr(from));
    tr.AtPrompt.push_back(atPrompt);
    if (!st) return {tr, base::wrap(st.error(), "cmd {}", base::Quote(RedactSecrets(line.Text)))};
    if (stop) {
      LineVerdict v = stop(i, tr, tracker);
      if (v.Err) return {tr, *v.Err};
      if (v.Done) break;
    }
  }
  // Leave politely; a shell that does not end is killed. Nothing read here joins the transcript.
  (void)c.Write(ctx, "exit\n");
  (void)c.SendEOF();
  const auto deadline = std::chrono::steady_clock::now() + opts_.T.ExitWait;
  char sink[kReadChunk];
  for (;;) {
    auto r = c.Read(ctx, sink, sizeof sink, deadline);
    if (r && *r > 0) continue;
    if (r) break;  // the shell ended
    if (!ctx.Done() && r.error().Is(std::errc::timed_out)) (void)c.SendSignal("KILL");
    break;
  }
  return {tr, std::nullopt};
}

base::Status Driver::Disconnect(const base::Context&) {
  std::vector<std::string> errs;
  if (sshClient_) {
    if (auto st = sshClient_->Close(); !st) errs.push_back(st.error().message());
    sshClient_.reset();
  }
  if (ncSession_) {
    if (auto st = ncSession_->Close(); !st) errs.push_back(st.error().message());
    ncSession_.reset();
  }
  if (errs.empty()) return {};
  std::string text = errs[0];
  for (size_t i = 1; i < errs.size(); ++i) text += "\n" + errs[i];
  return base::Fail(base::Error(text));
}

std::unique_ptr<drivers::Driver> New() { return std::make_unique<Driver>(); }

}  // namespace nimbrook::iosxe
