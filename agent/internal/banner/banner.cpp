#include "internal/banner/banner.h"

namespace nimbrook::banner {

namespace {

// A rain cloud over a brook: the product's name in picture form.
constexpr std::string_view kLogo = R"(            .-~~~~~~~~~~-.
       .-~~(              )~~-.
      (     N I M B R O O K     )
       `-.__________________.-'
          /  /  /  /  /  /  /
   ~~~~~~~    ~~~~~~~    ~~~~~~~
 ~~~~    ~~~~~~~    ~~~~~~~    ~~~~
   ~~~~~~~    ~~~~~~~    ~~~~~~~
)";

constexpr std::string_view kNotice =
    "Router credentials stay on this host; the agent only ever calls out to the core.";

}  // namespace

std::string Text(std::string_view version) {
  std::string out;
  out.reserve(kLogo.size() + kNotice.size() + version.size() + 40);
  out += kLogo;
  out += "\nNimbrook Agent\nversion ";
  out += version;
  out += '\n';
  out += kNotice;
  out += '\n';
  return out;
}

}  // namespace nimbrook::banner
