// What the auth service and a browser hand the tunnel: a key-set reply, a capability token,
// and the cookies and query of a request through the broker. None may crash or hang the
// readers. The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/tunnel/capability.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrook;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 3;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0: {
      auto keys = tunnel::parseEd25519JWKS(in);
      if (keys && keys->empty()) std::abort();  // an empty set is always an error
      break;
    }
    case 1: {
      static const auto v = tunnel::NewAuthJWKSVerifier("https://127.0.0.1:1/jwks.json");
      // No key is known, so nothing may verify.
      if (v->Verify(in, "agent-1")) std::abort();
      break;
    }
    default: {
      static const httpd::Handler h = tunnel::BuildHandler(
          nullptr, "agent-1", [](httpd::Request&, httpd::Response&) { std::abort(); });
      httpd::Request req;
      req.method = "GET";
      req.path = req.rawPath = in.size() % 2 ? "/__tunnel/establish" : "/status";
      req.rawQuery = in;
      req.headers.push_back({"Cookie", in});
      req.headers.push_back({"X-Nimbrook-Tunnel-Capability", in});
      httpd::Response res;
      h(req, res);
      if (res.status != 401) std::abort();
      tunnel::stripCookie(req, "nimbrook_tunnel_cap");
      for (const auto& [name, value] : req.Cookies()) {
        if (name == "nimbrook_tunnel_cap") std::abort();
      }
      break;
    }
  }
  return 0;
}
