// What a browser or a sign-in redirect hands the web UI: a sign-in token, a session cookie, a
// query or form body and a return address. None of them may crash or hang the readers. The
// first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/httpd/httpd.h"
#include "internal/webui/sso.h"

namespace {

const nimbrook::webui::JWKSCache& keys() {
  static nimbrook::webui::JWKSCache k(nullptr);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  const base::WallTime now{std::chrono::seconds(1767225600)};
  switch (which) {
    case 0:
      (void)webui::VerifySSOToken(in, keys(), "agent-1", "http://127.0.0.1:8080", now);
      break;
    case 1: {
      static const webui::SessionSigner signer("agent-token");
      auto s = signer.Verify(in, now);
      // Whatever verifies must have been signed by us: re-signing gives a valid cookie again.
      if (s) {
        auto again = signer.Sign(s->Sub, s->Name, s->Role, s->OrgID, s->IssuedAt, s->ExpiresAt);
        if (!again || !signer.Verify(*again, now)) std::abort();
      }
      break;
    }
    case 2: {
      (void)httpd::ParseQuery(in);
      httpd::Request req;
      req.method = "POST";
      req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      req.body = in;
      req.rawQuery = in;
      (void)req.Form();
      (void)req.Query("router_id");
      req.headers.push_back({"Cookie", in});
      (void)req.Cookie("nimbrook_session");
      break;
    }
    case 3: {
      auto enc = webui::Base64URLEncode(in);
      auto dec = webui::Base64URLDecode(enc);
      if (!dec || *dec != in) std::abort();
      (void)webui::Base64URLDecode(in);
      break;
    }
    default: {
      bool safe = webui::isSafeAgentRelativeNext(in);
      if (safe && (in.size() > 1024 || in[0] != '/' || in.find('\\') != std::string::npos)) {
        std::abort();
      }
      (void)webui::urlQueryEscape(in);
      (void)webui::formEscape(in);
      (void)httpd::CleanPath(in);
      (void)webui::originMatches(in, "http://h");
      break;
    }
  }
  return 0;
}
