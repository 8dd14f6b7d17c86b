// Bootstrap enrolment: the token file, the token gate and the enrolment pages of an agent
// that has an installation id but no agent id and token yet.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/webui/internal.h"
#include "internal/webui/webui.h"

namespace nimbrook::webui {

using httpd::Request;
using httpd::Response;
using internal::Data;

namespace {

constexpr std::string_view kBootstrapCookie = "nimbrook_bootstrap";
constexpr size_t kTokenBytes = 32;
// A token file is the token byte for byte, but it also lands in a cookie and a URL: anything
// this large is not one.
constexpr size_t kMaxTokenFileBytes = 4096;

// Compiled once, at process start; never freed (no destructor races exiting threads).
const RE2* const kAgentIDRe =
    new RE2("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
const RE2* const kAgentTokenRe = new RE2(R"(^[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+$)");

Data boolData(bool b) { return Data(b ? Data::type::bool_true : Data::type::bool_false); }

// The token file's bytes, read from the directory found without following a link at its name;
// a missing file is an error whose IsNotExist() holds. Run as root, a file that is not root's
// or has another name besides (a hard link another user made to a file of theirs, or of root's)
// is refused: root would otherwise narrow its mode and hand out its content as the token. A
// reused file readable by more than its owner (and, for root's, the service's group) is
// narrowed.
Result<std::string> readTokenFile(const base::ResolvedPath& place, const base::Logger& log) {
  const std::string& path = place.path;
  if (!place.exists) return base::Fail(base::Error::FromErrno(ENOENT, "open " + path));
  // A link at the name is refused by the open itself (O_NOFOLLOW).
  base::UniqueFd fd(::openat(place.dir.get(), place.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return base::Failf("open {}: not a regular file", path);
  if (::geteuid() == 0) {
    if (st.st_uid != 0) {
      return base::Failf("{} belongs to uid {}, not to root: refusing to use it as root", path,
                         st.st_uid);
    }
    if (st.st_nlink > 1) {
      return base::Failf("{} has {} names (hard links): refusing to use it as root", path,
                         st.st_nlink);
    }
  }
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxTokenFileBytes) {
      return base::Failf("read {}: file larger than {} bytes", path, kMaxTokenFileBytes);
    }
  }
  // The service's group may read a token root keeps for it; nobody else but the owner may.
  const auto service = base::LookupAccount(base::kServiceAccount);
  const mode_t allowed =
      0600 | (st.st_uid == 0 && service && st.st_gid == service->second ? 0040 : 0);
  if (out.size() >= kTokenBytes && (st.st_mode & 0777 & ~allowed) != 0) {
    if (::fchmod(fd.get(), st.st_mode & allowed) == 0) {
      log.Warn(fmt::format("bootstrap token file was readable by other users; mode set to {:04o}",
                           st.st_mode & allowed),
               {{"path", path}, {"old_mode", fmt::format("{:04o}", st.st_mode & 07777)}});
    } else {
      log.Warn("bootstrap token file is readable by other users and its mode cannot be changed",
               {{"path", path}, {"err", base::Error::FromErrno(errno, "chmod " + path)}});
    }
  }
  return out;
}

// The token's directory, made when missing: run as root with the service account known, root's
// with the service's group reading (as the tools make directories), else private.
Result<base::OpenDir> tokenDir(const std::string& dir) {
  const auto forService = base::MadeForService();
  return base::OpenDirForWrite(dir, forService ? 0750 : 0700, forService);
}

}  // namespace

Result<std::string> LoadOrGenerateBootstrapToken(const std::string& path, const base::Logger& log) {
  const std::string dirPath = base::DirName(path);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // Whatever stands on the way is judged before anything is made: only a directory not there
  // yet (or a parent of it) means no token yet.
  std::optional<base::OpenDir> dir;
  if (auto found = base::ResolveForWrite(dirPath); !found && !found.error().IsNotExist()) {
    return base::Fail(base::wrap(found.error(), "read bootstrap token"));
  } else if (found && found->exists) {
    auto opened = tokenDir(dirPath);
    if (!opened) return base::Fail(base::wrap(opened.error(), "read bootstrap token"));
    dir = std::move(*opened);
    auto place = base::PlaceIn(*dir, name);
    if (!place) return base::Fail(base::wrap(place.error(), "read bootstrap token"));
    auto existing = readTokenFile(*place, log);
    if (existing && existing->size() >= kTokenBytes) return *existing;
    if (!existing && !existing.error().IsNotExist()) {
      return base::Fail(base::wrap(existing.error(), "read bootstrap token"));
    }
  }
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Failf("generate bootstrap token: random source failed");
  }
  std::string token =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  if (!dir) {
    auto made = tokenDir(dirPath);
    if (!made) return base::Fail(base::wrap(made.error(), "mkdir for bootstrap token"));
    dir = std::move(*made);
  }
  auto place = base::PlaceIn(*dir, name);
  if (!place) return base::Fail(base::wrap(place.error(), "write bootstrap token"));
  // A fresh file renamed into place: a symlink planted at the path is replaced, never followed.
  // Run as root, a new token goes to root with the service's group reading (the service serves
  // the page the token opens); a short file replaced stays whose it was.
  const auto forService = base::MadeForService();
  base::AtomicWriteOptions opts;
  opts.mode = forService ? 0640 : 0600;
  opts.made_owner = forService;
  opts.keep_owner = true;
  opts.keep_mode = true;
  opts.keep_mode_mask = 0640;
  if (auto s = base::WriteFileAtomicAt(*place, token, opts); !s) {
    const auto* stage = s.error().payload<base::AtomicWriteStage>();
    if (stage == nullptr || *stage != base::AtomicWriteStage::SyncDir) {
      return base::Fail(base::wrap(s.error(), "write bootstrap token"));
    }
  }
  return token;
}

Result<std::string> AwaitBootstrapToken(const base::Context& ctx, base::Clock& clock,
                                        const std::string& path, base::Duration period,
                                        const base::Logger& log) {
  std::string lastError;
  for (;;) {
    if (!clock.Sleep(ctx, period)) return base::Failf("bootstrap token: {}", "context canceled");
    auto token = LoadOrGenerateBootstrapToken(path, log);
    if (token) return token;
    // The same failure again (the disk still full) is not said again every period; its text
    // names a new temporary each time, so its cause is what is compared.
    const std::error_code code = token.error().code();
    const std::string cause = code ? code.message() : token.error().message();
    if (cause != lastError) {
      lastError = cause;
      log.Warn("bootstrap token still cannot be read or made; trying again",
               {{"err", token.error()}, {"retry_in", period}});
    }
  }
}

bool CompareBootstrapToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace internal {

bool isAgentIDShape(std::string_view s) { return RE2::FullMatch(s, *kAgentIDRe); }

bool isAgentTokenShape(std::string_view s) { return RE2::FullMatch(s, *kAgentTokenRe); }

httpd::Handler withNoReferrer(httpd::Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    res.Set("Referrer-Policy", "no-referrer");
    next(req, res);
  };
}

std::string bootstrapCSRF(std::string_view bootstrapToken) {
  return Base64URLEncode(hmacSHA256(bootstrapToken, "csrf"));
}

}  // namespace internal

httpd::Handler Manager::buildBootstrapRoutes() {
  auto mux = std::make_shared<httpd::Mux>();
  mux->Handle("/enrol", [this](Request& req, Response& res) {
    if (req.method == "GET") {
      handleEnrolForm(req, res);
    } else if (req.method == "POST") {
      handleEnrolSubmit(req, res);
    } else {
      httpd::PlainError(res, 405, "method not allowed");
    }
  });
  // The pages link their stylesheets and font under "/static/"; without them they would be
  // unstyled. The files are public and carry nothing of this agent.
  internal::registerStatic(*mux);
  mux->Handle("/", [](Request& req, Response& res) {
    if (req.path != "/") {
      httpd::PlainError(res, 404, "404 page not found");
      return;
    }
    const std::string t = req.Query("t");
    httpd::Redirect(req, res, t.empty() ? "/enrol" : "/enrol?t=" + urlQueryEscape(t), 302);
  });
  return internal::withNoReferrer(
      allowlistMiddleware([mux](Request& req, Response& res) { (*mux)(req, res); }));
}

bool Manager::checkOrSetBootstrapCookie(Response& res, const Request& req) const {
  if (auto c = req.Cookie(kBootstrapCookie); c && CompareBootstrapToken(*c, cfg_.BootstrapToken)) {
    return true;
  }
  const std::string t = req.Query("t");
  if (t.empty() || !CompareBootstrapToken(t, cfg_.BootstrapToken)) return false;
  res.Add("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kBootstrapCookie,
                                    cfg_.BootstrapToken));
  return true;
}

void Manager::handleEnrolForm(Request& req, Response& res) {
  if (checkOrSetBootstrapCookie(res, req)) {
    renderEnrolForm(res, "", false);
  } else {
    renderBootstrapHelp(res);
  }
}

void Manager::handleEnrolSubmit(Request& req, Response& res) {
  if (!checkOrSetBootstrapCookie(res, req)) {
    httpd::PlainError(res, 403, "Forbidden");
    return;
  }
  auto form = req.Form();
  if (!form) {
    renderEnrolForm(res, "bad form", false);
    return;
  }
  // Another page of the same site could post with the browser's bootstrap cookie; it cannot
  // know this value.
  const std::string want = internal::bootstrapCSRF(cfg_.BootstrapToken);
  const std::string_view got = form->Get("csrf");
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    httpd::PlainError(res, 403, "Forbidden");
    return;
  }
  const std::string_view agentID = base::TrimSpace(form->Get("agent_id"));
  if (!internal::isAgentIDShape(agentID)) {
    renderEnrolForm(
        res, "agent_id should be a UUID (copy it exactly from the portal claim response)", false);
    return;
  }
  const std::string_view agentToken = base::TrimSpace(form->Get("agent_token"));
  if (!internal::isAgentTokenShape(agentToken)) {
    renderEnrolForm(res,
                    "agent_token doesn't look like a JWT (3 base64-url segments separated by dots)",
                    false);
    return;
  }
  if (auto s = updateConfigYAMLWithEnrol(cfg_.ConfigFilePath, std::string(agentID),
                                         std::string(agentToken));
      !s) {
    clientLog(req).Error("enrol POST: config write failed",
                         {{"err", s.error()}, {"path", cfg_.ConfigFilePath}});
    renderEnrolForm(res, "failed to write config — check the agent log", false);
    return;
  }
  clientLog(req).Info("agent enrolled via web UI bootstrap",
                      {{"agent_id", agentID}, {"config_path", cfg_.ConfigFilePath}});
  renderEnrolForm(res, "", true);
}

void Manager::renderBootstrapHelp(Response& res) {
  Data d = internal::commonData("Bootstrap required", "", cfg_.AgentRuntime, cfg_.AgentVersion,
                                cfg_.CoreURL, nullptr);
  d.set("InstallationID", cfg_.InstallationID);
  d.set("HasInstallationID", boolData(!cfg_.InstallationID.empty()));
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.status = 200;
  if (auto r = internal::renderPage(res.body, "bootstrap_help.html", d); !r) {
    requestLog().Error("bootstrap_help render failed", {{"err", r.error()}});
  }
}

void Manager::renderEnrolForm(Response& res, const std::string& formError, bool saved) {
  Data d = internal::commonData("Enrol agent", "", cfg_.AgentRuntime, cfg_.AgentVersion,
                                cfg_.CoreURL, nullptr);
  d.set("InstallationID", cfg_.InstallationID);
  d.set("FormError", formError);
  d.set("HasFormError", boolData(!formError.empty()));
  d.set("Saved", boolData(saved));
  d.set("CSRF", internal::bootstrapCSRF(cfg_.BootstrapToken));
  // Only a web address becomes a link; anything else is shown as text.
  const std::string lower = base::ToLowerASCII(cfg_.CoreURL);
  d.set("HasCoreLink", boolData(lower.starts_with("https://") || lower.starts_with("http://")));
  internal::setPageSecurityHeaders(res);
  res.status = 200;
  if (auto r = internal::renderPage(res.body, "enrol.html", d); !r) {
    requestLog().Error("enrol template render failed", {{"err", r.error()}});
  }
}

}  // namespace nimbrook::webui
