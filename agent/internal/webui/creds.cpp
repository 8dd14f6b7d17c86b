#include <openssl/crypto.h>

#include "internal/auth/auth.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/webui/internal.h"
#include "internal/webui/webui.h"

namespace nimbrook::webui {

using httpd::Request;
using httpd::Response;
using internal::Data;

namespace {

constexpr int kFreshSessionAgeMin = 5;

std::string errorNotice(const std::string& code) {
  if (code == "load_failed") {
    return "Failed to load the existing auth file. Check the agent log for details.";
  }
  if (code == "username_required") return "Username is required.";
  if (code == "no_secret_provided") {
    return "Provide at least one of: password, SSH key file path, or API token.";
  }
  if (code == "save_failed") {
    return "Failed to write the auth file. Check the agent log for details.";
  }
  return "";
}

void redirectFormError(const Request& req, Response& res, const std::string& routerID,
                       const std::string& code) {
  httpd::Redirect(
      req, res,
      "/credentials?router_id=" + urlQueryEscape(routerID) + "&error=" + urlQueryEscape(code), 303);
}

Data boolData(bool b) { return Data(b ? Data::type::bool_true : Data::type::bool_false); }

}  // namespace

std::optional<RouterSummary> Manager::findRouter(const std::string& id) const {
  if (!cfg_.Routers) return std::nullopt;
  for (auto& r : cfg_.Routers()) {
    if (r.ID == id) return r;
  }
  return std::nullopt;
}

void Manager::handleRouterCredsForm(Request& req, Response& res) {
  const std::string routerID = req.Query("router_id");
  if (routerID.empty()) {
    httpd::PlainError(res, 400, "router_id query param required");
    return;
  }
  auto router = findRouter(routerID);
  if (!router) {
    httpd::PlainError(res, 404, "404 page not found");
    return;
  }
  auto store = auth::LoadPreferEncrypted(cfg_.AuthFilePath,
                                         auth::EncryptionKeyPath(cfg_.AuthFilePath), nullptr);
  const auth::RouterCredential* cred = store ? store->Find(routerID) : nullptr;
  const SessionPayload* s = SessionFromContext(req);

  Data d = internal::commonData("Edit credentials — " + router->Host, cfg_.AgentID,
                                cfg_.AgentRuntime, cfg_.AgentVersion, cfg_.CoreURL, s);
  Data r;
  r.set("ID", router->ID);
  r.set("Host", router->Host);
  r.set("Platform", router->Platform);
  d.set("Router", r);
  Data ex;
  ex.set("HasUsername", boolData(cred != nullptr && !cred->Username.empty()));
  ex.set("Username", cred != nullptr ? cred->Username : "");
  ex.set("HasPassword", boolData(cred != nullptr && !cred->Password.empty()));
  ex.set("HasSSHKeyFile", boolData(cred != nullptr && !cred->SSHKeyFile.empty()));
  ex.set("SSHKeyFile", cred != nullptr ? cred->SSHKeyFile : "");
  ex.set("HasAPIToken", boolData(cred != nullptr && !cred->APIToken.empty()));
  d.set("Existing", ex);
  d.set("FreshSessionAgeMin", std::to_string(kFreshSessionAgeMin));
  const std::string notice = errorNotice(req.Query("error"));
  d.set("ErrorText", notice);
  d.set("HasErrorText", boolData(!notice.empty()));
  d.set("FormSaved", boolData(req.Query("saved") == "1"));
  d.set("CSRF", s != nullptr ? signer_.CSRFToken(*s) : "");
  const std::string sealed = auth::EncryptedPath(cfg_.AuthFilePath);
  d.set("StoreFile", base::FileExists(sealed) ? sealed : cfg_.AuthFilePath);
  internal::setPageSecurityHeaders(res);
  res.status = 200;
  if (auto e = internal::renderedTemplates(res.body, internal::credsFormData{std::move(d)}); !e) {
    requestLog().Error("creds form render failed", {{"err", e.error()}});
  }
}

void Manager::handleRouterCredsSubmit(Request& req, Response& res) {
  auto form = req.Form();
  if (!form) {
    httpd::PlainError(res, 400, "bad form");
    return;
  }
  // A form from another site cannot know the session's token.
  const SessionPayload* s = SessionFromContext(req);
  const std::string want = s != nullptr ? signer_.CSRFToken(*s) : "";
  const std::string_view got = form->Get("csrf");
  if (want.empty() || got.size() != want.size() ||
      CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    httpd::PlainError(res, 403, "Forbidden");
    return;
  }
  const std::string routerID(form->Get("router_id"));
  if (routerID.empty()) {
    httpd::PlainError(res, 400, "router_id required");
    return;
  }
  auto router = findRouter(routerID);
  if (!router) {
    httpd::PlainError(res, 404, "404 page not found");
    return;
  }

  std::lock_guard credsLock(credsMu_);
  const std::string& path = cfg_.AuthFilePath;
  // Writers in other processes (the credential tool, sealing) take the same lock; this one
  // holds it from its read of the file to the rename, which asks no question in between.
  auto fileLock = auth::LockForWrite(path);
  if (!fileLock) {
    clientLog(req).Error("creds POST: auth file save failed",
                         {{"err", fileLock.error()}, {"path", path}});
    redirectFormError(req, res, routerID, "save_failed");
    return;
  }
  // With a sealed copy, that copy is the store: the plaintext file is neither read nor made.
  auto loaded = auth::LoadForEdit(path);
  if (!loaded) {
    const std::string sealed = auth::EncryptedPath(path);
    clientLog(req).Error(
        "creds POST: auth file load failed",
        {{"err", loaded.error()}, {"path", base::FileExists(sealed) ? sealed : path}});
    redirectFormError(req, res, routerID, "load_failed");
    return;
  }
  const std::string& storePath = loaded->path;
  auth::AuthFile* set = &loaded->set;
  auth::RouterCredential cred{
      .RouterID = routerID,
      .Username = std::string(base::TrimSpace(form->Get("username"))),
      .Password = std::string(form->Get("password")),
      .SSHKeyFile = std::string(base::TrimSpace(form->Get("ssh_key_file"))),
      .APIToken = std::string(form->Get("api_token")),
  };
  if (cred.Username.empty()) {
    redirectFormError(req, res, routerID, "username_required");
    return;
  }
  // The log says what this submit sets, not what the entry holds after the merge below.
  const bool setsPassword = !cred.Password.empty(), setsAPIToken = !cred.APIToken.empty();
  // Blank secret fields keep what is stored (the form never shows them).
  if (const auth::RouterCredential* old = set->Find(routerID)) {
    if (cred.Password.empty()) cred.Password = old->Password;
    if (cred.APIToken.empty()) cred.APIToken = old->APIToken;
  }
  if (cred.Password.empty() && cred.SSHKeyFile.empty() && cred.APIToken.empty()) {
    redirectFormError(req, res, routerID, "no_secret_provided");
    return;
  }
  const bool replaced = set->Upsert(cred);
  // The file stays whose it was, readable by whom it was (a group that read it still does).
  auto saved = auth::SaveEdited(*fileLock, *loaded, *set, {.keep_owner = true, .keep_mode = true});
  if (!saved) {
    clientLog(req).Error("creds POST: auth file save failed",
                         {{"err", saved.error()}, {"path", storePath}});
    redirectFormError(req, res, routerID, "save_failed");
    return;
  }
  clientLog(req).Info("router credentials updated via web UI",
                      {{"router_id", routerID},
                       {"router_host", router->Host},
                       {"replaced_existing", replaced},
                       {"sets_password", setsPassword},
                       {"sets_ssh_key_file", !cred.SSHKeyFile.empty()},
                       {"sets_api_token", setsAPIToken},
                       {"operator", s != nullptr ? s->Name : ""}});
  httpd::Redirect(req, res, "/credentials?router_id=" + urlQueryEscape(routerID) + "&saved=1", 303);
}

}  // namespace nimbrook::webui
