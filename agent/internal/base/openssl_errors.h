#pragma once

#include <string>

namespace nimbrook::base {

// The calling thread's pending OpenSSL errors as one text ("; " between them), emptying the
// queue; empty when there were none.
std::string DrainOpenSSLErrors();

}  // namespace nimbrook::base
