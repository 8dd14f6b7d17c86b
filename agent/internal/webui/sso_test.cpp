/*
 * Table-driven tests for the agent's single-sign-on pieces: sign-in token checks, key-set parsing
 * and replacement, the session cookie and its form token, the return-address rule, the two
 * escapers and origin matching. Token cases run twice, once with tokens from the test signer and
 * once from python3-jwt run as a child process, so both writers must pass the same checks. All
 * time checks use the fixed instant kNow, and most cases match an expected error by substring or
 * prefix, so changing an error text means changing these tables.
 */
#include "internal/webui/sso.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/webui/test_util.h"
#include "testing/testutil/run_command.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::webui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The same instant twice: kNow goes to the verifiers and kNowSec into claims and session times, so
// both must change together or every expiry case shifts.
const base::WallTime kNow{std::chrono::seconds(1767225600)};
const int64_t kNowSec = 1767225600;

// Tokens from two signers: ours, and python3-jwt (a library we did not write).
std::string pyjwt(const std::string& pem, const json& header, const json& claims,
                  const std::string& dir) {
  // Each call overwrites k.pem in the shared temp dir. The script pops alg from the header and
  // signs HS256 with the literal 'secret', unrelated to any key-set key. It prints without a
  // newline because the output is returned as the token.
  std::string keyFile = dir + "/k.pem";
  std::ofstream(keyFile) << pem;
  std::string script =
      "import jwt,json,sys\n"
      "h=json.loads(sys.argv[2]); c=json.loads(sys.argv[3]); alg=h.pop('alg')\n"
      "key=open(sys.argv[1]).read() if alg=='RS256' else 'secret'\n"
      "print(jwt.encode(c,key,algorithm=alg,headers=h),end='')\n";
  auto r = testutil::RunCommand(
      {"/usr/bin/python3", "-c", script, keyFile, header.dump(), claims.dump()},
      testutil::Stderr::Inherit);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// The key set holds only "k1"; every case is verified for audience "agent-1", the origin below and
// kNow.
TEST(VerifySSOToken, Table) {
  testing::TestSigner signer;
  JWKSCache keys(nullptr);
  ASSERT_TRUE(keys.ReplaceFromDocument(signer.JWKS("k1")));
  testutil::TempDir dir;
  const std::string origin = "https://agent.example:8443";
  json good = {{"sub", "u1"},
               {"name", "Ann"},
               {"role", "admin"},
               {"org_id", "o1"},
               {"aud", "agent-1"},
               {"exp", kNowSec + 60},
               {"return_to", origin + "/sso/callback?next=%2Frouters"}};
  // A JSON merge patch, so a null value (as in "no audience" or "no return_to") removes the claim
  // rather than setting it to null.
  auto with = [&](json patch) {
    json c = good;
    c.merge_patch(patch);
    return c;
  };
  // Note "exp now" is rejected: a token whose exp equals now is already expired, unlike the
  // session cookie below, which still passes at exp == now. "other path" passes because only the
  // origin of return_to is compared, not its path.
  json rs = {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}};
  struct Case {
    std::string name;
    json header, claims;
    std::string wantErr;  // "" = accepted
  } cases[] = {
      {"good", rs, good, ""},
      {"aud list", rs, with({{"aud", {"x", "agent-1"}}}), ""},
      {"other path", rs, with({{"return_to", origin + "/elsewhere"}}), ""},
      {"HS256", {{"alg", "HS256"}, {"kid", "k1"}}, good, "unexpected alg \"HS256\""},
      {"no kid", {{"alg", "RS256"}}, good, "missing kid header"},
      {"kid 7", {{"alg", "RS256"}, {"kid", 7}}, good, "malformed kid header"},
      {"unknown kid", {{"alg", "RS256"}, {"kid", "k2"}}, good, "kid \"k2\" not in JWKS"},
      {"other audience", rs, with({{"aud", "agent-2"}}), "invalid audience"},
      {"no audience", rs, with({{"aud", nullptr}}), "invalid audience"},
      {"exp now", rs, with({{"exp", kNowSec}}), "token is expired"},
      {"nbf future", rs, with({{"nbf", kNowSec + 1}}), "not valid yet"},
      {"no return_to", rs, with({{"return_to", nullptr}}), "sso token missing return_to"},
      {"scheme", rs, with({{"return_to", "http://agent.example:8443/sso/callback"}}),
       "return_to origin mismatch"},
      {"port", rs, with({{"return_to", "https://agent.example/sso/callback"}}),
       "return_to origin mismatch"},
  };
  for (const auto& c : cases) {
    for (bool python : {false, true}) {
      // python3-jwt will not write a kid that is not a text.
      if (python && c.header.contains("kid") && !c.header["kid"].is_string()) continue;
      std::string tok = python ? pyjwt(signer.PrivatePEM(), c.header, c.claims, dir.path())
                               : signer.Token(c.header, c.claims);
      auto got = VerifySSOToken(tok, keys, "agent-1", origin, kNow);
      std::string label = c.name + (python ? " (python3-jwt)" : " (ours)");
      if (c.wantErr.empty()) {
        ASSERT_TRUE(got) << label << ": " << got.error().message();
        EXPECT_EQ(got->Sub, "u1");
        EXPECT_EQ(got->UserName, "Ann");
      } else {
        ASSERT_FALSE(got) << label;
        // Substring match, since the verifier may add context around the named error.
        EXPECT_NE(got.error().message().find(c.wantErr), std::string::npos)
            << label << ": " << got.error().message();
      }
    }
  }
  // A changed signature byte.
  std::string tok = signer.Token(rs, good);
  // Picks 'B' when the last character is 'A', so the signature text always changes.
  tok.back() = tok.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifySSOToken(tok, keys, "agent-1", origin, kNow));
  // A kid missing from the set must be recognisable as such, because that is the case in which
  // callbacks may ask AllowOnDemandRefresh for a refresh.
  EXPECT_TRUE(isKidMissError(VerifySSOToken(signer.Token({{"alg", "RS256"}, {"kid", "zz"}}, good),
                                            keys, "agent-1", origin, kNow)
                                 .error()));
}

TEST(JWKS, ParseRules) {
  testing::TestSigner signer;
  JWKSCache keys(nullptr);
  ASSERT_TRUE(keys.ReplaceFromDocument(signer.JWKS("k1")));
  EXPECT_TRUE(keys.Key("k1"));
  auto firstFetch = keys.FetchedAt();
  // A nullptr clock still gives a non-zero FetchedAt, from the system clock.
  EXPECT_NE(firstFetch, base::WallTime{});
  // Bad n text: the whole parse fails and the old keys stay.
  json bad = {
      {"keys", {signer.jwk("k2"), {{"kty", "RSA"}, {"kid", "k3"}, {"n", "a+b"}, {"e", "AQAB"}}}}};
  auto s = keys.ReplaceFromDocument(bad.dump());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("jwk \"k3\": bad n: ", 0), 0u) << s.error().message();
  EXPECT_TRUE(keys.Key("k1"));
  EXPECT_FALSE(keys.Key("k2"));
  // Only non-RSA keys: the set becomes empty.
  json okp = {{"keys", {{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "e1"}, {"x", "AAAA"}}}}};
  // Non-RSA entries are skipped without error, so a document with only such entries succeeds and
  // empties the set.
  ASSERT_TRUE(keys.ReplaceFromDocument(okp.dump()));
  EXPECT_FALSE(keys.Key("k1"));
  EXPECT_FALSE(keys.ReplaceFromDocument("not json"));
  // A body of blanks one byte longer than 1 << 20 is rejected as well.
  EXPECT_FALSE(keys.ReplaceFromDocument(std::string((1 << 20) + 1, ' ')));
}

// One unusable RSA entry (empty or missing n or e, a modulus of zero) fails only its own
// tokens; the other keys of the same reply are installed and verify theirs. An entry that
// makes no key at all is left out.
TEST(JWKS, UnusableEntrySkippedOthersVerify) {
  // Unlike the bad-text case above, these entries do not fail the document. Each case runs with
  // the bad entry first and last, so its position in the list must not matter.
  testing::TestSigner signer, other;
  const json good = signer.jwk("k1");
  struct Case {
    std::string name;
    json entry;
    bool stored;
  } cases[] = {
      {"empty n", {{"kty", "RSA"}, {"kid", "bad"}, {"n", ""}, {"e", "AQAB"}}, false},
      {"empty e", {{"kty", "RSA"}, {"kid", "bad"}, {"n", good["n"]}, {"e", ""}}, false},
      {"no n or e", {{"kty", "RSA"}, {"kid", "bad"}}, false},
      // OpenSSL makes a key of it, which verifies no signature.
      {"zero modulus", {{"kty", "RSA"}, {"kid", "bad"}, {"n", "AA"}, {"e", "AQAB"}}, true},
  };
  const json claims = {{"sub", "u1"},
                       {"aud", "agent-1"},
                       {"exp", kNowSec + 60},
                       {"return_to", "https://a.example/sso/callback"}};
  for (const auto& c : cases) {
    for (bool badFirst : {true, false}) {
      JWKSCache keys(nullptr);
      json doc = {{"keys", badFirst ? json{c.entry, good, other.jwk("k2")}
                                    : json{good, other.jwk("k2"), c.entry}}};
      auto s = keys.ReplaceFromDocument(doc.dump());
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
      // The replace counts as a fetch even though one entry was dropped.
      EXPECT_NE(keys.FetchedAt(), base::WallTime{}) << c.name;
      EXPECT_EQ(keys.Key("bad").has_value(), c.stored) << c.name;
      auto got = VerifySSOToken(signer.Token({{"alg", "RS256"}, {"kid", "k1"}}, claims), keys,
                                "agent-1", "https://a.example", kNow);
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      got = VerifySSOToken(other.Token({{"alg", "RS256"}, {"kid", "k2"}}, claims), keys, "agent-1",
                           "https://a.example", kNow);
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      got = VerifySSOToken(signer.Token({{"alg", "RS256"}, {"kid", "bad"}}, claims), keys,
                           "agent-1", "https://a.example", kNow);
      ASSERT_FALSE(got) << c.name;
      // A stored but useless key gives a signature failure; a skipped entry gives the kid-miss
      // error, which callers treat as a reason to refresh.
      EXPECT_NE(got.error().message().find(c.stored ? "token signature is invalid"
                                                    : "kid \"bad\" not in JWKS"),
                std::string::npos)
          << c.name << ": " << got.error().message();
    }
  }
}

TEST(SessionCookie, Table) {
  SessionSigner s("agent-token");
  // Issued 100 s before kNow and expiring exactly at kNow; the name with HTML characters must come
  // back unchanged.
  auto v = s.Sign("u1", "Ann <&>", "admin", "o1", kNowSec - 100, kNowSec);
  ASSERT_TRUE(v);
  auto ok = s.Verify(*v, kNow);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Name, "Ann <&>");
  EXPECT_EQ(ok->IssuedAt, kNowSec - 100);
  size_t dot = v->rfind('.');
  // A forged body that nobody signed, joined to the real signature.
  std::string otherBody = Base64URLEncode(R"({"sub":"u2","exp":99999999999})") + v->substr(dot);
  struct Case {
    std::string name, value;
    base::WallTime now;
    std::string wantErr;
  } cases[] = {
      {"exp == now", *v, kNow, ""},
      {"a second later", *v, kNow + 1s, "session expired"},
      {"other secret", *SessionSigner("other").Sign("u1", "", "", "", 0, kNowSec), kNow,
       "session signature mismatch"},
      {"changed body", otherBody, kNow, "session signature mismatch"},
      {"no dot", "abc", kNow, "malformed session cookie"},
      {"dot first", ".abc", kNow, "malformed session cookie"},
      {"dot last", "abc.", kNow, "malformed session cookie"},
      {"bad body", "a+b." + v->substr(dot + 1), kNow, "session body decode: "},
      {"bad sig", v->substr(0, dot) + ".a=", kNow, "session sig decode: "},
      // Issued while the host's clock ran ahead, then set back: a minute's skew is allowed.
      {"issued a minute ahead", *s.Sign("u1", "", "", "", kNowSec + 60, kNowSec + 43260), kNow, ""},
      {"issued further ahead", *s.Sign("u1", "", "", "", kNowSec + 61, kNowSec + 43261), kNow,
       "session issued in the future"},
      {"issued hours ahead", *s.Sign("u1", "", "", "", kNowSec + 7200, kNowSec + 50400), kNow,
       "session issued in the future"},
  };
  for (const auto& c : cases) {
    auto got = s.Verify(c.value, c.now);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // A prefix match: the decode errors carry the decoder's message after the expected text.
      EXPECT_EQ(got.error().message().rfind(c.wantErr, 0), 0u)
          << c.name << ": " << got.error().message();
    }
  }
  // The form token is bound to the session.
  SessionPayload a{.Sub = "u1", .IssuedAt = 1}, b{.Sub = "u1", .IssuedAt = 2};
  EXPECT_NE(s.CSRFToken(a), s.CSRFToken(b));
  EXPECT_EQ(s.CSRFToken(a), s.CSRFToken(a));
}

// "/" plus 1023 bytes (1024 in all) passes and one more byte fails. Protocol-relative "//", any
// backslash, blank, tab, newline and DEL are all rejected.
TEST(Next, SafeAgentRelative) {
  struct Case {
    std::string next;
    bool ok;
  } cases[] = {
      {"/routers?x=1", true},
      {"", false},
      {"routers", false},
      {"//evil", false},
      {"/\\evil", false},
      {"/\t/evil.example", false},
      {"/\\x", false},
      {"/a\\b", false},
      {"/a b", false},
      {"/a\x7f", false},
      {"/a\nb", false},
      {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeAgentRelativeNext(c.next), c.ok) << c.next;
}

// The query escaper leaves '/', ':' and non-ASCII bytes raw and writes blank as %20. The form
// escaper escapes all of those, writes blank as '+' and uses upper-case hex. '%' is always
// escaped, so "%25" becomes "%2525" rather than staying as it is.
TEST(Escapes, QueryAndForm) {
  struct Case {
    std::string in, query, form;
  } cases[] = {
      {"a&b=c?d#e f+g%h", "a%26b%3Dc%3Fd%23e%20f%2Bg%25h", "a%26b%3Dc%3Fd%23e+f%2Bg%25h"},
      {"/x:y/z", "/x:y/z", "%2Fx%3Ay%2Fz"},
      {"%25", "%2525", "%2525"},
      // Control bytes never stand raw in a query value (they would reach a header).
      {"a\r\nb", "a%0D%0Ab", "a%0D%0Ab"},
      {std::string("\0\x01\t\x1f\x7f", 5), "%00%01%09%1F%7F", "%00%01%09%1F%7F"},
      {"\x20\x7e", "%20~", "+~"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urlQueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(formEscape(c.in), c.form) << c.in;
  }
}

TEST(Origin, Matches) {
  // Scheme compares case-insensitively but host does not. An explicit :443 differs from no port,
  // and a control byte in the path fails the match.
  EXPECT_TRUE(originMatches("HTTPS://h:1/a", "https://h:1"));
  EXPECT_FALSE(originMatches("https://H:1/a", "https://h:1"));
  EXPECT_FALSE(originMatches("https://h:443/a", "https://h"));
  EXPECT_FALSE(originMatches("https://h/\x01", "https://h"));
}

}  // namespace
}  // namespace nimbrook::webui
