/*
 * Tests the drivers' error and helper layer. It covers how a DriverError renders its text and
 * rides as a payload through base::wrap, and how a partial DriverResult attaches to a failure and
 * is read back with OutcomeOf. It also covers the texts of the unsupported and peer-not-present
 * errors, address comparison, reset-mode parsing, and when RestoreContext trades the caller's
 * context for a fresh one. Each test walks a table of cases.
 */
#include "internal/drivers/driver.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/drivers/normalize.h"
#include "internal/drivers/restore_context.h"

namespace nimbrook::drivers {
namespace {

// The detail is added in parentheses only when non-empty, and Retryable never shows in the text;
// an all-empty error still renders as ": " because category and message are always joined.
TEST(DriverError, TextHasDetailInParenthesesOnlyWhenSet) {
  struct Case {
    DriverError err;
    std::string want;
  } cases[] = {
      {{"commit_error", "commit failed", "", false}, "commit_error: commit failed"},
      {{"load_error", "load rejected", "syntax error at line 3", true},
       "load_error: load rejected (syntax error at line 3)"},
      {{"", "", "", false}, ": "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_EQ(c.err.ToError().message(), c.want);
  }
}

// base::wrap puts its own text before the wrapped message with ": ", yet the DriverError payload
// stays reachable, so Category and Retryable can be read after wrapping; a plain error holds no
// payload.
TEST(DriverError, TravelsAsPayloadThroughWrapping) {
  DriverError de{"connection_error", "dial failed", "refused", true};
  base::Status st = base::Fail(de);
  ASSERT_FALSE(st);
  base::Error wrapped = base::wrap(st.error(), "connect failed");
  EXPECT_EQ(wrapped.message(), "connect failed: connection_error: dial failed (refused)");
  const DriverError* found = wrapped.payload<DriverError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Category, "connection_error");
  EXPECT_TRUE(found->Retryable);
  EXPECT_EQ(base::Error("plain").payload<DriverError>(), nullptr);
}

// WithPartial adds a PartialResult payload to the error without changing its message, and
// OutcomeOf reads it back from a failed Result.
TEST(PartialResult, RidesOnTheErrorWithoutChangingIt) {
  DriverError de{"load_error", "load failed", "", false};
  DriverResult partial{.Status = kStatusFailed, .Logs = {"locked", "loaded"}, .Warnings = {"w"}};
  base::Result<DriverResult> r = base::Fail(WithPartial(de, partial));
  EXPECT_EQ(r.error().message(), "load_error: load failed");
  ASSERT_NE(r.error().payload<DriverError>(), nullptr);
  const DriverResult* got = OutcomeOf(r);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Logs, partial.Logs);
  EXPECT_EQ(got->Warnings, partial.Warnings);
  // Still found after a caller wraps it.
  EXPECT_NE(base::wrap(r.error(), "apply").payload<PartialResult>(), nullptr);

  // A failure without a partial gives nullptr, while a success gives its own value, so OutcomeOf
  // reaches the logs either way.
  EXPECT_EQ(OutcomeOf(base::Result<DriverResult>(base::Fail(de))), nullptr);
  base::Result<DriverResult> ok = DriverResult{.Success = true, .Logs = {"done"}};
  ASSERT_NE(OutcomeOf(ok), nullptr);
  EXPECT_EQ(OutcomeOf(ok)->Logs, std::vector<std::string>{"done"});
}

// ErrUnsupported leaves Detail empty and Retryable false, so its whole text is category and
// message.
TEST(ErrUnsupported, Text) {
  struct Case {
    std::string op, platform, want;
  } cases[] = {
      {"GetAdvertisedPrefixes", "demo",
       "unsupported: GetAdvertisedPrefixes is not implemented for platform demo"},
  };
  for (const auto& c : cases) {
    DriverError e = ErrUnsupported(c.op, c.platform);
    EXPECT_EQ(e.Category, "unsupported");
    EXPECT_EQ(e.Detail, "");
    EXPECT_FALSE(e.Retryable);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// A peer the router lacks is said as such: the operation is offered, so nothing may read as
// "not implemented"; the category stays what the core sorts by.
TEST(ErrPeerNotPresent, Text) {
  struct Case {
    std::string op, why, want;
  } cases[] = {
      {"GetNeighborDetail", "", "unsupported: GetNeighborDetail (peer not present)"},
      {"GetReceivedPrefixes", "no BGP session with 10.0.0.9",
       "unsupported: GetReceivedPrefixes (peer not present): no BGP session with 10.0.0.9"},
  };
  for (const auto& c : cases) {
    DriverError e = ErrPeerNotPresent(c.op, c.why);
    EXPECT_EQ(e.Category, "unsupported");
    EXPECT_FALSE(e.Retryable);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// Comparison is of parsed addresses: case and "::" compression do not matter. An IPv4-mapped IPv6
// form is not the plain IPv4, and a trailing NUL byte makes the text unequal. A non-address name
// still matches in another letter case.
TEST(SameAddress, ParsedNotText) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"2001:DB8::1", "2001:db8:0::1", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {"::ffff:10.0.0.1", "10.0.0.1", false},
      {std::string_view("10.0.0.1\0x", 10), "10.0.0.1", false},
      {"Router-A", "router-a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameAddress(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// Only the exact words "hard" and "soft" pass, in any letter case; a leading space or a longer
// word is refused, and the want field of refused cases is never read.
TEST(ParseResetMode, TakesHardAndSoftInAnyCaseAndRefusesTheRest) {
  struct Case {
    std::string mode;
    bool ok;
    ResetMode want;
  } cases[] = {
      {"hard", true, ResetMode::kHard},   {"HARD", true, ResetMode::kHard},
      {"soft", true, ResetMode::kSoft},   {"Soft", true, ResetMode::kSoft},
      {"", false, ResetMode::kHard},      {"soft-inbound", false, ResetMode::kHard},
      {" soft", false, ResetMode::kHard}, {"in", false, ResetMode::kHard},
  };
  for (const auto& c : cases) {
    auto got = ParseResetMode(c.mode, "frr");
    ASSERT_EQ(got.has_value(), c.ok) << c.mode;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.mode;
      continue;
    }
    // The refusal carries a DriverError, so callers sort it by category, and its message names the
    // platform and lists the accepted modes.
    const DriverError* de = got.error().payload<DriverError>();
    ASSERT_NE(de, nullptr) << c.mode;
    EXPECT_EQ(de->Category, "unsupported");
    EXPECT_EQ(got.error().message(),
              "unsupported: reset mode \"" + c.mode +
                  "\" is not supported for platform frr (modes: hard, soft)");
  }
}

// A restore runs under its caller's context only while that leaves the whole budget; a short
// one gets a fresh context of the budget, which the caller's end does not touch, and an ended
// one keeps its end unless the restore must run even then.
TEST(RestoreContext, FreshOnlyWhenTheCallerLeavesLessThanTheBudget) {
  using namespace std::chrono_literals;
  // With the 5min budget below, plenty (10min left) covers a whole restore and little (1s left)
  // does not.
  auto [plenty, c1] = base::Context::WithTimeout(base::Context::Background(), 10min);
  auto [little, c2] = base::Context::WithTimeout(base::Context::Background(), 1s);
  auto [ended, c3] = base::Context::WithCancel(base::Context::Background());
  // Cancelling at once makes ended Done before any case runs.
  c3();
  struct Case {
    const char* name;
    base::Context caller;
    bool evenWhenEnded;
    bool fresh;
    std::string noteEnd;
  } cases[] = {
      {"no deadline", base::Context::Background(), false, false, ""},
      {"plenty left", plenty, false, false, ""},
      {"too little left", little, false, true,
       " left is less than a whole restore; restoring under a fresh 5m0s context"},
      {"ended (shut-down)", ended, false, false, ""},
      {"ended, a failed apply's restore", ended, true, true,
       "operation ended mid-apply; restoring under a fresh 5m0s context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, little has 1s left, which is under 5min, so rc is fresh and its note ends
    // "restoring under a fresh 5m0s context"; ended without evenWhenEnded keeps the caller's ended
    // context.
    RestoreContext rc(c.caller, 5min, c.evenWhenEnded);
    EXPECT_EQ(rc.fresh(), c.fresh);
    EXPECT_TRUE(rc.Note().ends_with(c.noteEnd)) << rc.Note();
    // A fresh context is never Done; otherwise rc shares the caller's Done state.
    EXPECT_EQ(rc.ctx().Done(), c.caller.Done() && !c.fresh);
    if (c.fresh) {
      // More than 4min left shows the fresh context got the budget, not the caller's remaining 1s.
      EXPECT_GT(*rc.ctx().Remaining(), 4min);
    }
  }
  // TimeFor holds only when the time left covers the budget; an ended context fails even for a
  // zero budget.
  EXPECT_TRUE(TimeFor(plenty, 5min));
  EXPECT_FALSE(TimeFor(little, 5min));
  EXPECT_FALSE(TimeFor(ended, 0s));
  c1();
  c2();
}

}  // namespace
}  // namespace nimbrook::drivers
