#pragma once

// Ed25519 keys, key sets and capability tokens made by the tests themselves.

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/text.h"

namespace nimbrook::tunnel::testing {

struct EdKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string pub;  // the raw 32 bytes

  static EdKey New() {
    EdKey k;
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    size_t len = 32;
    k.pub.resize(len);
    EVP_PKEY_get_raw_public_key(k.key.get(), reinterpret_cast<unsigned char*>(k.pub.data()), &len);
    return k;
  }
  nlohmann::json JWK(const std::string& kid) const {
    return {{"kty", "OKP"},
            {"crv", "Ed25519"},
            {"use", "sig"},
            {"kid", kid},
            {"x", base::Base64URLEncode(pub)}};
  }
  // header.claims signed with this key, whatever the header claims.
  std::string Sign(const nlohmann::json& header, const nlohmann::json& claims) const {
    const std::string input =
        base::Base64URLEncode(header.dump()) + "." + base::Base64URLEncode(claims.dump());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    return input + "." + base::Base64URLEncode(sig);
  }
  // A good token for the agent: EdDSA, kid, org, exp a day from now (Unix seconds).
  std::string Token(const std::string& kid, const std::string& agentID, int64_t now) const {
    return Sign({{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kid}}, {{"org_id", "org-1"},
                                                                   {"agent_id", agentID},
                                                                   {"sub", "user-1"},
                                                                   {"jti", "j-1"},
                                                                   {"exp", now + 86400}});
  }
};

}  // namespace nimbrook::tunnel::testing
