/*
 * Lists the routers Core assigns to this agent and shows whether each has stored credentials,
 * then, unless only the status is wanted, asks for credentials router by router and writes the
 * auth file. Run binds real stdin, stdout and the account lookup, while internal::run does the
 * work against an Env so input, output and lookup can be swapped. promptCredentials and
 * promptPassword gather one router's answers, and every question checks in.answered(), so input
 * that ends midway fails before anything is saved. The file is loaded for edit without a lock,
 * changed in memory, checked by marshalling, and then saved under a write lock.
 */
#include "internal/configure/configure.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/terminal.h"
#include "internal/base/text.h"
#include "internal/client/core_client.h"

namespace nimbrook::configure {

// Templates the wizard prompt functions fill in; the choice form adds a slot for the list of
// options.
const wizard::PromptTexts kConfigureTexts = {
    .withDefault = "{} [{}]: ",
    .withoutDefault = "{}: ",
    .choice = "{} ({}) [{}]: ",
    .notAChoice = "  Unknown choice {}, using {}\n",
};

namespace {

// Lowercases only ASCII A to Z after trimming, so "  Yes " becomes "yes"; every other byte,
// including UTF-8, passes through unchanged.
std::string lowerTrim(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A port of 0 is displayed as 22, the SSH default; only the printed text uses this, and the
// router's value is left as it is.
int64_t shownPort(int64_t port) { return port == 0 ? 22 : port; }

// A found entry whose own Configured() is false is shown in the table as not configured.
bool configured(const auth::AuthFile& creds, const std::string& id) {
  const auth::RouterCredential* c = creds.Find(id);
  return c != nullptr && c->Configured();
}

// An answer the input ended before: nothing is written, and the error names the question.
base::Error missingAnswer(std::string_view question) {
  return base::Errorf("the input ended before the answer to {}; nothing was written",
                      base::Quote(base::TrimSpace(question)));
}

// Each box-drawing character is three UTF-8 bytes, so rule(n) is 3n bytes long; padRight therefore
// counts characters rather than bytes.
std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

}  // namespace

void printBanner(std::ostream& out) {
  // The width is 44 because the title line holds 44 characters between its ║ bars.
  const std::string bar = rule(44);
  out << "\n╔" << bar << "╗\n"
      << "║     Nimbrook Agent — Configure Routers     ║\n"
      << "╚" << bar << "╝\n\n";
}

// The inner block limits quiet to the hidden read. A hidden answer is returned untrimmed, because
// spaces may belong to the secret, and a newline is printed since the user's Enter was not echoed.
// If echo cannot be turned off, or input ended with nothing typed, the fallback read is echoed and
// trimmed.
std::string promptPassword(wizard::LineReader& in, std::ostream& out, std::string_view label) {
  out << label << ": " << std::flush;
  {
    base::EchoOff quiet(in.fd());
    if (quiet.active()) {
      std::string typed = in.ReadLine();
      // A line counts as given unless the input ended with nothing read; a last line without a
      // newline still counts.
      bool ok = !in.eof() || !typed.empty();
      out << "\n" << std::flush;
      if (ok) return typed;
    }
  }
  return std::string(base::TrimSpace(in.ReadLine()));
}

base::Result<auth::RouterCredential> promptCredentials(wizard::LineReader& in, std::ostream& out,
                                                       const std::string& routerID,
                                                       const std::string& platform) {
  // Only the VyOS driver logs in with an API token (its HTTP API).
  std::vector<std::string> methods = {"password", "ssh-key"};
  // The comparison ignores case, so "VyOS" is also offered api-token.
  if (wizard::EqualFold(platform, "vyos")) {
    methods.push_back("api-token");
  }
  std::string method =
      wizard::promptChoice(in, out, "  Auth method", methods, "password", kConfigureTexts);
  if (!in.answered()) return base::Fail(missingAnswer("Auth method"));
  auth::RouterCredential c;
  c.RouterID = routerID;
  // An API-token login takes no username, so Username stays empty for that method.
  if (method != "api-token") {
    c.Username = wizard::prompt(in, out, "  Username", "admin", kConfigureTexts);
    if (!in.answered()) return base::Fail(missingAnswer("Username"));
  }
  if (method == "password") {
    c.Password = promptPassword(in, out, "  Password");
    if (!in.answered()) return base::Fail(missingAnswer("Password"));
  } else if (method == "ssh-key") {
    c.SSHKeyFile =
        wizard::prompt(in, out, "  SSH private key path", "/root/.ssh/id_rsa", kConfigureTexts);
    if (!in.answered()) return base::Fail(missingAnswer("SSH private key path"));
  } else {
    c.APIToken = promptPassword(in, out, "  API token");
    if (!in.answered()) return base::Fail(missingAnswer("API token"));
  }
  return c;
}

// The second parameter is unnamed and ignored.
base::Status Run(const config::Config& cfg, const std::string&, bool statusOnly) {
  return internal::run(
      cfg, statusOnly,
      internal::Env{.in = STDIN_FILENO, .out = &std::cout, .lookup = wizard::LookupAccount});
}

namespace internal {

// Continuation bytes (10xxxxxx) are not counted, so rule(3) counts as 3 characters rather than 9.
// For example, "Router" at width 8 gets 2 spaces. Text already at or past the width is returned
// unchanged and never cut.
std::string padRight(std::string_view text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

base::Status run(const config::Config& cfg, bool statusOnly, const Env& env) {
  std::ostream& out = *env.out;
  // Core cannot be called without both the agent ID and its token.
  if (cfg.AgentID.empty() || cfg.AgentToken.empty()) {
    return base::Fail(base::Error(
        "agent is not yet claimed — run the setup wizard first and claim this agent in the "
        "Nimbrook UI"));
  }
  auto core =
      client::CoreClient::New(cfg.CoreURL, cfg.AgentToken, cfg.CertFile, cfg.KeyFile, cfg.CAFile);
  if (!core) return base::Fail(base::wrap(core.error(), "building Core client"));

  out << "Fetching router assignments from Core...\n" << std::flush;
  auto routers = (*core)->GetAssignedRouters(base::Context::Background(), cfg.AgentID);
  if (!routers) return base::Fail(base::wrap(routers.error(), "fetching routers from Core"));
  // An empty assignment list counts as success; no auth file is loaded or written.
  if (routers->empty()) {
    out << "No routers are assigned to this agent yet.\n"
        << "Assign routers via the Nimbrook UI → Routers → set agent field.\n";
    return base::Ok();
  }

  // The sealed copy when one exists (the agent prefers it, so a plaintext edit beside it would
  // never take effect), else the plaintext file. No lock while the questions are asked: the
  // save re-reads the file under the lock and refuses when another writer changed it.
  auto store = auth::LoadForEdit(cfg.AuthFile);
  if (!store) return base::Fail(base::wrap(store.error(), "loading auth file"));
  auth::AuthFile* creds = &store->set;

  printBanner(out);
  out << "  Core:      " << cfg.CoreURL << "\n"
      << "  Agent ID:  " << cfg.AgentID << "\n"
      << "  Auth file: " << store->path << "\n\n";
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                 std::string_view e) {
    out << "  " << padRight(a, 4) << "  " << padRight(b, 28) << "  " << padRight(c, 20) << "  "
        << padRight(d, 10) << "  " << e << "\n";
  };
  // The header's first cell, two spaces padded to 4 plus a gap, fills 6 columns, the same as "[1]
  // ", so the columns line up for indices below 10.
  row("  ", "Router", "Management IP", "Platform", "Status");
  row("  ", rule(28), rule(20), rule(10), rule(12));
  int index = 0;
  for (const auto& r : *routers) {
    out << "  [" << ++index << "]   " << padRight(r.Name, 28) << "  "
        << padRight(fmt::format("{}:{}", r.ManagementIP, shownPort(r.ManagementPort)), 20) << "  "
        << padRight(r.Platform, 10) << "  "
        << (configured(*creds, r.ID) ? "\033[32m✓ configured\033[0m"
                                     : "\033[31m✗ not configured\033[0m")
        << "\n";
  }
  out << "\n";
  // Status-only mode stops after the table and never reads input.
  if (statusOnly) return base::Ok();

  wizard::LineReader in(env.in);
  out << "Configure router credentials now? [Y/n]: " << std::flush;
  std::string first = lowerTrim(in.ReadLine());
  if (!in.answered()) return base::Fail(missingAnswer("Configure router credentials now?"));
  // Anything other than n or no, including an empty line, goes on, which makes Y the default.
  if (first == "n" || first == "no") {
    out << "Aborted.\n";
    return base::Ok();
  }
  out << "\n";

  bool changed = false;
  for (const auto& r : *routers) {
    out << fmt::format("─── {}  ({}:{}  {}) ───\n", r.Name, r.ManagementIP,
                       shownPort(r.ManagementPort), r.Platform);
    // An existing entry defaults to no: only y or yes leads to new prompts, and an empty line
    // keeps the stored credential.
    if (const auth::RouterCredential* have = creds->Find(r.ID)) {
      out << "  Already configured (username: " << have->Username
          << "). Update? [y/N]: " << std::flush;
      std::string answer = lowerTrim(in.ReadLine());
      if (!in.answered()) return base::Fail(missingAnswer("Update?"));
      if (answer != "y" && answer != "yes") {
        out << "\n";
        continue;
      }
    }
    auto cred = promptCredentials(in, out, r.ID, r.Platform);
    // A failure on any router aborts the whole run and discards earlier routers' answers, since
    // nothing has been saved yet.
    if (!cred) return base::Fail(cred.error());
    creds->Upsert(std::move(*cred));
    out << "\n";
    changed = true;
  }
  // Skipping every router leaves the file untouched.
  if (!changed) {
    out << "No changes made.\n";
    return base::Ok();
  }

  // The marshalled output is discarded; this only surfaces an encoding error before any directory
  // is created or lock is taken.
  if (auto m = auth::internal::marshalAuthFile(*creds); !m) {
    return base::Fail(base::wrap(m.error(), "marshalling auth file"));
  }
  // Run as root (only where root alone controls the files, which start-up has checked), the
  // credentials stay root's to write and go to the service account's group to read: the agent
  // can read them, the account cannot swap them, and a directory the tool makes is made the
  // same way. Run as anyone else, everything written is the runner's own.
  auth::SaveOptions opts{.keep_owner = true};
  std::optional<base::FileOwner> dirOwner;
  mode_t dirMode = 0700;
  // If the process runs as root but the service account is not found, the defaults stay: mode 0700
  // for the directory and no owner change.
  if (::geteuid() == 0) {
    if (const auto account = env.lookup ? env.lookup(wizard::kServiceAccount) : std::nullopt) {
      opts.owner = base::FileOwner{0, account->second};
      opts.mode = 0640;
      dirOwner = opts.owner;
      dirMode = 0750;
    }
  }
  // The directory is created before the lock is taken.
  const std::string dir = base::DirName(store->path);
  if (auto s = base::MkdirAll(dir, dirMode, dirOwner); !s) {
    return base::Fail(base::wrap(s.error(), "creating auth file directory"));
  }
  {
    // The lock is scoped to this block so it is released before the success message is printed.
    auto lock = auth::LockForWrite(cfg.AuthFile);
    if (!lock) return base::Fail(base::wrap(lock.error(), "writing auth file {}", store->path));
    if (auto s = auth::SaveEdited(*lock, *store, *creds, opts); !s) {
      return base::Fail(base::wrap(s.error(), "writing auth file {}", store->path));
    }
  }
  out << "✓ Auth file written: " << store->path << "\n\n"
      << "The running agent reads the new credentials at its next lookup; no restart is "
         "needed.\n\n";
  return base::Ok();
}

}  // namespace internal

}  // namespace nimbrook::configure
