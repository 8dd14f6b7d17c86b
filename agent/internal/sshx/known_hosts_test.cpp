/*
 * Tests the known-hosts lookup over a table of small files, then name and line formatting along
 * with the listing of key types. The last test feeds a pattern built to make a backtracking
 * matcher slow. Hashed entries are made with the same HMAC-SHA1 scheme and a fixed salt, so each
 * hashed name is the same on every run.
 */
#include "internal/sshx/known_hosts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace nimbrook::sshx {
namespace {

const HostKey kKey{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKey1"};
const HostKey kOther{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIKey2"};
const HostKey kRSA{"ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABKey3"};

// Four output characters for each started group of three bytes, so 20 bytes give 28.
std::string b64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

// A hashed host name as OpenSSH writes it: |1|base64(salt)|base64(HMAC-SHA1(salt, name)).
std::string hashed(const std::string& name) {
  const unsigned char salt[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  return "|1|" + b64(salt, sizeof salt) + "|" + b64(mac, len);
}

TEST(KnownHostsTest, Lookup) {
  // Every case appends the key type and blob after its host field.
  const std::string ed = " " + kKey.Type + " " + kKey.Base64;
  // The cases pin the precedence: revoked beats known. A listed host with no matching key is
  // Changed, even when only another key type is listed. Lines the lookup cannot use leave the
  // result Unknown.
  const struct {
    const char* name;
    std::string file;
    std::string host;
    int port;
    HostKey key;
    // The hashed case "|1|@@@|###" fails because neither part has a length divisible by 4.
    // "r?.lab" fails because ? covers a single character.
    HostKeyMatch want;
  } cases[] = {
      {"plain name on port 22", "router1" + ed + " comment\n", "router1", 22, kKey,
       HostKeyMatch::Known},
      {"bracketed name and port", "[10.0.0.1]:830" + ed + "\n", "10.0.0.1", 830, kKey,
       HostKeyMatch::Known},
      {"plain name does not cover another port", "10.0.0.1" + ed + "\n", "10.0.0.1", 830, kKey,
       HostKeyMatch::Unknown},
      {"bracketed entry does not cover port 22", "[10.0.0.1]:830" + ed + "\n", "10.0.0.1", 22, kKey,
       HostKeyMatch::Unknown},
      {"IPv6 literal with port", "[2001:db8::1]:830" + ed + "\n", "2001:db8::1", 830, kKey,
       HostKeyMatch::Known},
      {"hashed entry", hashed("[10.0.0.1]:830") + ed + "\n", "10.0.0.1", 830, kKey,
       HostKeyMatch::Known},
      {"hashed entry for another host", hashed("[10.0.0.2]:830") + ed + "\n", "10.0.0.1", 830, kKey,
       HostKeyMatch::Unknown},
      {"hashed entry with another key", hashed("router1") + ed + "\n", "router1", 22, kOther,
       HostKeyMatch::Changed},
      {"comma list and case", "a.example,ROUTER1" + ed + "\n", "Router1", 22, kKey,
       HostKeyMatch::Known},
      {"wildcard", "*.lab.example" + ed + "\n", "r7.lab.example", 22, kKey, HostKeyMatch::Known},
      {"question mark", "r?.lab" + ed + "\n", "r12.lab", 22, kKey, HostKeyMatch::Unknown},
      {"negation wins", "!r7.lab.example,*.lab.example" + ed + "\n", "r7.lab.example", 22, kKey,
       HostKeyMatch::Unknown},
      {"same host, other key", "router1" + ed + "\n", "router1", 22, kOther, HostKeyMatch::Changed},
      {"same host, only another key type listed", "router1" + ed + "\n", "router1", 22, kRSA,
       HostKeyMatch::Changed},
      {"one of several keys", "router1" + ed + "\nrouter1 " + kOther.Type + " " + kOther.Base64,
       "router1", 22, kOther, HostKeyMatch::Known},
      {"revoked key", "@revoked router1" + ed + "\nrouter1" + ed + "\n", "router1", 22, kKey,
       HostKeyMatch::Revoked},
      {"cert-authority lines are not host keys", "@cert-authority router1" + ed + "\n", "router1",
       22, kKey, HostKeyMatch::Unknown},
      {"comments, blanks and broken lines skipped",
       "# router1" + ed + "\n\n   \nrouter1\nrouter1 ssh-ed25519\n\trouter1" + ed + "\n", "router1",
       22, kKey, HostKeyMatch::Known},
      {"empty file", "", "router1", 22, kKey, HostKeyMatch::Unknown},
      {"broken hash is no match", "|1|@@@|###" + ed + "\n", "router1", 22, kKey,
       HostKeyMatch::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupKnownHost(c.file, c.host, c.port, c.key), c.want);
  }
}

TEST(KnownHostsTest, NamesLinesAndTypes) {
  // Lower-cased on port 22; any other port takes the bracketed form, IPv6 literals included.
  EXPECT_EQ(KnownHostsName("Router1", 22), "router1");
  EXPECT_EQ(KnownHostsName("::1", 830), "[::1]:830");
  EXPECT_EQ(KnownHostsLine("10.0.0.1", 830, kKey),
            "[10.0.0.1]:830 " + kKey.Type + " " + kKey.Base64 + "\n");
  const std::string file =
      "[h]:830 ssh-rsa AAAA1\n[h]:830 ssh-ed25519 AAAA2\n[h]:830 ssh-rsa AAAA3\n"
      "@revoked [h]:830 ecdsa-sha2-nistp256 AAAA4\nh ecdsa-sha2-nistp256 AAAA5\n";
  // Only [h]:830 lines count here. The @revoked line is skipped for types, and the bare h line
  // files port 22. The result is ssh-rsa then ssh-ed25519, with the repeat dropped.
  EXPECT_EQ(KnownHostKeyTypes(file, "h", 830),
            (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
}

TEST(KnownHostsTest, HostilePatternsStayCheap) {
  // Many stars against a long name: linear matching keeps this instant.
  std::string pattern(5000, '*');
  pattern += "x";
  std::string file = pattern + " " + kKey.Type + " " + kKey.Base64 + "\n";
  // Each of the 5000 name characters fails against x and returns to the last star once, so the
  // work grows linearly. No name character is x, so the result is Unknown.
  EXPECT_EQ(LookupKnownHost(file, std::string(5000, 'a'), 22, kKey), HostKeyMatch::Unknown);
}

}  // namespace
}  // namespace nimbrook::sshx
