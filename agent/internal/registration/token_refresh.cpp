/*
 * Decides when the agent's bearer token needs replacing and carries out one refresh pass.
 * tokenExpiry reads the JWT's exp claim through a base64url decoder built on OpenSSL's standard
 * base64. checkAndRefresh compares that expiry with the clock using saturating arithmetic, asks
 * the core for a new token and screens it against what the Authorization header can carry. It then
 * persists the token to the configuration file before swapping it into memory. A new core URL in
 * the answer is handled only after that swap, and only if it passes the start-up https check.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/client/json_decode.h"
#include "internal/httpc/httpc.h"
#include "internal/registration/registration.h"

namespace nimbrook::registration {

namespace {

// Unpadded base64url (RFC 4648 section 5). Line breaks are skipped; padding and characters
// outside the URL alphabet fail.
std::optional<std::string> decodeRawURL(std::string_view in) {
  // The URL alphabet is mapped to the standard one and padding is added afterwards, because
  // EVP_DecodeBlock accepts only padded standard base64.
  std::string std64;
  std64.reserve(in.size() + 3);
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '-') {
      std64 += '+';
    } else if (c == '_') {
      std64 += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      std64 += c;
    } else {
      return std::nullopt;
    }
  }
  const size_t rem = std64.size() % 4;
  // No byte count encodes to 4n+1 characters, so that length cannot be valid.
  if (rem == 1) return std::nullopt;
  const size_t pad = rem == 0 ? 0 : 4 - rem;
  std64.append(pad, '=');
  std::string out(std64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std64.data()), int(std64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts three bytes per four characters, padding included, so the added pad is
  // subtracted: "eyJ" becomes "eyJ=", decodes as 3 and keeps 2.
  out.resize(size_t(n) - pad);
  return out;
}

// a - b in nanoseconds, saturated to the range of Duration.
base::Duration saturatedSub(std::chrono::sys_seconds a, base::WallTime b) {
  using i128 = __int128;
  // a is in seconds and b in nanoseconds; the 128-bit product cannot overflow for any 64-bit
  // second count, so clamping alone handles extreme exp values.
  i128 d = i128(a.time_since_epoch().count()) * 1'000'000'000 - i128(b.time_since_epoch().count());
  constexpr i128 kMax = std::numeric_limits<int64_t>::max();
  constexpr i128 kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) d = kMax;
  if (d < kMin) d = kMin;
  return base::Duration(int64_t(d));
}

// Why a token cannot go into "Authorization: Bearer <token>" as it stands, or none.
std::optional<std::string> unsendableToken(std::string_view token) {
  // Checked in order: empty, over the byte limit, any control character (tab and DEL included),
  // then a space at either end.
  if (token.empty()) return "an empty agent token";
  if (token.size() > client::kMaxAgentTokenBytes) {
    return fmt::format("an agent token of {} bytes, more than the {} the agent sends", token.size(),
                       client::kMaxAgentTokenBytes);
  }
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f) {
      return fmt::format("an agent token holding the control character {:#04x}", c);
    }
  }
  if (token.front() == ' ' || token.back() == ' ') {
    return std::string("an agent token with blanks around it");
  }
  return std::nullopt;
}

// An https URL the client can use, checked as the configuration's core_url is at start: any
// other would be written to the file and stop the next start.
bool usableCoreURL(std::string_view url) {
  // The scheme is compared case-insensitively; substr is safe on URLs shorter than eight
  // characters.
  return base::ToLowerASCII(url.substr(0, 8)) == "https://" && httpc::CheckBaseURL(url);
}

constexpr const char* kRefreshFailedAction =
    "agent will retry next tick; if persistent, check that the agent's row hasn't been revoked "
    "or token_version mass-rotated";

}  // namespace

std::optional<std::chrono::sys_seconds> tokenExpiry(std::string_view token) {
  const size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = token.find('.', d1 + 1);
  // Exactly two dots are required: a third one also fails.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto payload = decodeRawURL(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return std::nullopt;
  // Parsing with exceptions off: bad JSON comes back as discarded instead of throwing.
  auto v = nlohmann::json::parse(*payload, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  int64_t exp = 0;
  client::internal::ObjectReader r(v, "claims");
  r.Int("exp", exp);
  // An exp of 0 counts as missing, so such a token is refreshed on every pass like a legacy token.
  if (!r.status() || exp == 0) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(exp));
}

void checkAndRefresh(const base::Context& ctx, config::Config& cfg, const std::string& configPath,
                     client::CoreClient& client, const base::Logger& logger,
                     base::Duration leadTime, const base::Clock& clock) {
  const auto expiry = tokenExpiry(cfg.agentToken());
  if (expiry) {
    // With the expiry 1000 s away and leadTime 600 s the pass only logs; once 600 s or less is
    // left, including a token already expired, it refreshes.
    const base::Duration left = saturatedSub(*expiry, clock.Now());
    if (left > leadTime) {
      logger.Debug("token-refresh: not yet due", {{"time_left", base::FormatDuration(left)},
                                                  {"lead_time", base::FormatDuration(leadTime)}});
      return;
    }
    logger.Info("token-refresh: refreshing", {{"time_left", base::FormatDuration(left)}});
  } else {
    logger.Info("token-refresh: refreshing legacy token (no exp claim) → new exp-bearing shape");
  }

  auto answer = client.RefreshToken(ctx, cfg.AgentID);
  if (!answer) {
    logger.Warn("token-refresh: failed",
                {{"err", answer.error()}, {"action", kRefreshFailedAction}});
    return;
  }
  // A token that cannot be sent would lock the agent out, of the refresh call too, from its
  // next request and after every restart: never store it.
  if (auto why = unsendableToken(answer->AgentToken)) {
    logger.Warn("token-refresh: failed",
                {{"err", "token refresh returned " + *why}, {"action", kRefreshFailedAction}});
    return;
  }
  // Writing the file first means a failed write leaves the old token both on disk and in memory,
  // so a restart uses the same token the process was using.
  if (auto st = config::PersistAgentToken(configPath, answer->AgentToken); !st) {
    logger.Error(
        "token-refresh: persisted-write failed; refusing to swap in-memory token to keep "
        "restart-safety",
        {{"err", st.error()},
         {"action",
          "agent retains the old token until next tick; investigate disk space + permissions on "
          "the config file"}});
    return;
  }
  cfg.setAgentToken(answer->AgentToken);
  client.SetAgentToken(answer->AgentToken);
  logger.Info("token-refresh: succeeded", {{"new_expiry_seconds", answer->ExpiresInSeconds}});

  const std::string& next = answer->APIBaseURL;
  const std::string current = cfg.coreURL();
  // An empty, unchanged or unusable URL is ignored without a record; the token swap above stands
  // either way.
  if (next.empty() || next == current || !usableCoreURL(next)) return;
  if (auto st = config::PersistCoreURL(configPath, next); !st) {
    logger.Warn("re-point: could not persist regional core_url; staying on current URL",
                {{"new_core_url", next}, {"err", st.error()}});
    return;
  }
  logger.Info("re-point: persisted regional core_url (takes effect on restart)",
              {{"old_core_url", current}, {"new_core_url", next}});
  // The record is updated only after the file write succeeds; the client keeps its old URL until
  // restart.
  cfg.setCoreURL(next);
}

}  // namespace nimbrook::registration
