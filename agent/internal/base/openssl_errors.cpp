/*
 * Collects and clears the calling thread's queued OpenSSL errors, joining their texts in the order
 * ERR_get_error yields them.
 */
#include "internal/base/openssl_errors.h"

#include <openssl/err.h>

namespace nimbrook::base {

std::string DrainOpenSSLErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace nimbrook::base
