#pragma once

// Test signer of sign-in tokens: an RSA key, its key-set document, RS256 tokens.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/webui/sso.h"

namespace nimbrook::webui::testing {

class TestSigner {
 public:
  TestSigner() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  std::string JWKS(const std::string& kid) const {
    nlohmann::json j;
    j["keys"] = nlohmann::json::array({jwk(kid)});
    return j.dump();
  }
  nlohmann::json jwk(const std::string& kid) const {
    return {{"kty", "RSA"},
            {"kid", kid},
            {"use", "sig"},
            {"alg", "RS256"},
            {"n", Base64URLEncode(bn(OSSL_PKEY_PARAM_RSA_N))},
            {"e", Base64URLEncode(bn(OSSL_PKEY_PARAM_RSA_E))}};
  }
  std::string PrivatePEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  // header and claims as given; signed RS256 unless alg is HS256 (then HMAC with "secret").
  std::string Token(const nlohmann::json& header, const nlohmann::json& claims) const {
    std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(claims.dump());
    std::string sig;
    if (header.value("alg", "") == "HS256") {
      sig = internal::hmacSHA256("secret", input);
    } else {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      size_t len = 0;
      EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get());
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
      sig.resize(len);
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size());
      sig.resize(len);
      EVP_MD_CTX_free(md);
    }
    return input + "." + Base64URLEncode(sig);
  }

 private:
  std::string bn(const char* name) const {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &v);
    std::string out(static_cast<size_t>(BN_num_bytes(v)), '\0');
    BN_bn2bin(v, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(v);
    return out;
  }
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace nimbrook::webui::testing
