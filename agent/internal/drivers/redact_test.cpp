#include "internal/drivers/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrook::drivers {
namespace {

struct MaskCase {
  const char* in;
  const char* want;
};

// Masking a second time changes nothing: errors are masked again by each layer they cross.
void expectMasked(const MaskCase& c, BareValue bare = BareValue::ToBlank) {
  SCOPED_TRACE(c.in);
  const std::string once = RedactSecrets(c.in, bare);
  EXPECT_EQ(once, c.want);
  EXPECT_EQ(RedactSecrets(once, bare), once);
}

TEST(RedactSecrets, Table) {
  const MaskCase cases[] = {
      {"neighbor 10.0.0.1 password s3cret", "neighbor 10.0.0.1 password <redacted>"},
      {"neighbor 10.0.0.1 password 7 0822455D0A16", "neighbor 10.0.0.1 password 7 <redacted>"},
      // A quote after a bare value is part of it.
      {"'neighbor 10.0.0.1 password abc' failed", "'neighbor 10.0.0.1 password <redacted> failed"},
      {"enable SECRET hunter2 and Key k1", "enable SECRET <redacted> and Key <redacted>"},
      {"ospf authentication-key 0 abc", "ospf authentication-key 0 <redacted>"},
      {"no password here:", "no password <redacted>"},  // any word after it
      {"keyboard layout us", "keyboard layout us"},
      {"password", "password"},
      {"password \nnext", "password \nnext"},  // a value never starts on the next line
      {"failure: tcp-md5-key=s3cret is invalid", "failure: tcp-md5-key=<redacted> is invalid"},
      {"auth-key=abc,def name=x", "auth-key=<redacted> name=x"},
      {"auth_key=abc name=x", "auth_key=<redacted> name=x"},
      {"=password=\"two words\" x", "=password=<redacted> x"},
      {"secret = k2", "secret = <redacted>"},
      {R"(tcp-md5-key="a\"b c\\" name=x)", "tcp-md5-key=<redacted> name=x"},
      {"key=\"unterminated \\\" tail\nnext line", "key=<redacted>\nnext line"},
      {"hotkey=1 monkey=2", "hotkey=1 monkey=2"},
      {"", ""},
  };
  for (const auto& c : cases) expectMasked(c);
}

// Each platform's own line forms, with values holding the other kind of quote.
TEST(RedactSecrets, QuotesOfEveryKindAreMaskedWhole) {
  const MaskCase cases[] = {
      // RouterOS: attribute lines, API words, the export's quoted values and wrapped lines.
      {"tcp-md5-key=Ab'Tail9Secret", "tcp-md5-key=<redacted>"},
      {"/routing bgp connection add name=p1 remote.address=192.0.2.1 tcp-md5-key=Ab'Tail9Secret "
       "templates=default",
       "/routing bgp connection add name=p1 remote.address=192.0.2.1 tcp-md5-key=<redacted> "
       "templates=default"},
      {"tcp-md5-key=a\"b name=x", "tcp-md5-key=<redacted> name=x"},
      {R"(add tcp-md5-key="it's \"q\" x" name=x)", "add tcp-md5-key=<redacted> name=x"},
      {"=password=a'b\"c =name=x", "=password=<redacted> =name=x"},
      {"!trap =message=bad value: tcp-md5-key='q w' =x=1",
       "!trap =message=bad value: "
       "tcp-md5-key=<redacted> =x=1"},
      {"add tcp-md5-key=\"abc \\\r\n    def\" name=x", "add tcp-md5-key=<redacted> name=x"},
      {"add tcp-md5-key=abc\\\n    def name=x", "add tcp-md5-key=<redacted> name=x"},
      {"add name=p1 \\\n    tcp-md5-key=abc", "add name=p1 \\\n    tcp-md5-key=<redacted>"},
      // A command quoted inside an error keeps the error's own text.
      {R"(line "add tcp-md5-key=\"a \\\"b\\\" c\" name=x": failure)",
       R"(line "add tcp-md5-key=<redacted> name=x": failure)"},
      {R"(line "add tcp-md5-key=\"a b": failure)", R"(line "add tcp-md5-key=<redacted>": failure)"},
      // VyOS: single quotes, no escapes inside.
      {"set protocols bgp neighbor 192.0.2.1 password 'x y'",
       "set protocols bgp neighbor 192.0.2.1 password <redacted>"},
      {"set protocols bgp neighbor 192.0.2.1 password 'a\"b'",
       "set protocols bgp neighbor 192.0.2.1 password <redacted>"},
      {"[protocols bgp neighbor 192.0.2.1 password 'x y'] is not valid",
       "[protocols bgp neighbor 192.0.2.1 password <redacted>] is not valid"},
      {R"(password 'C:\' x)", "password <redacted> x"},
      {R"(set service x password 'it'\''s a' x)", "set service x password <redacted> x"},
      {"set system login user u authentication plaintext-password 'open\nset x",
       "set system login user u authentication plaintext-password <redacted>\nset x"},
      // FRR.
      {"neighbor 10.0.0.1 password abc'def", "neighbor 10.0.0.1 password <redacted>"},
      {"line 3: % Unknown command: neighbor 10.0.0.1 password s3 cr3t\n% Unknown",
       "line 3: % Unknown command: neighbor 10.0.0.1 password <redacted> cr3t\n% Unknown"},
      {" ip ospf message-digest-key 1 md5 K3y", " ip ospf message-digest-key 1 md5 <redacted>"},
      // IOS.
      {"neighbor 1.1.1.1 password 7 0822455D0A16", "neighbor 1.1.1.1 password 7 <redacted>"},
      {"username u secret 9 $9$abc", "username u secret 9 <redacted>"},
      {"enable secret level 15 5 $1$xy", "enable secret level 15 5 <redacted>"},
      {" key-string 7 060506324F41\r\n", " key-string 7 <redacted>\r\n"},
      {"crypto isakmp key Sh4'red address 10.0.0.2",
       "crypto isakmp key <redacted> address 10.0.0.2"},
      // Junos: set and curly forms, text escaped inside XML.
      {"set protocols bgp group G authentication-key \"$9$abc\"",
       "set protocols bgp group G authentication-key <redacted>"},
      {"set security ike policy P pre-shared-key ascii-text \"p s'k\"",
       "set security ike policy P pre-shared-key ascii-text <redacted>"},
      {"authentication-key \"$9$xyz\"; ## SECRET-DATA",
       "authentication-key <redacted>; ## "
       "SECRET-DATA"},
      {"echo authentication-key &quot;a b&quot; done", "echo authentication-key <redacted> done"},
      // An element's name is no statement: its attributes stay, a secret attribute is masked.
      {"<secret a=\"1\" password=\"x y\">s</secret >",
       "<secret a=\"1\" password=<redacted>>s</secret >"},
      // Not secrets: words that only hold one of the secret words.
      {"keyboard hotkey=1 keychain KC key-id 2", "keyboard hotkey=1 keychain KC key-id 2"},
      {"service password-encryption", "service password-encryption"},
      {"set x authentication-key-chain K", "set x authentication-key-chain K"},
      {"description \"secrets here\"", "description \"secrets here\""},
  };
  for (const auto& c : cases) expectMasked(c);
}

// IOS takes the rest of the line as a password or key, blanks and all; the line after it and a
// quoted value's end are as in every dialect.
TEST(RedactSecrets, IOSValuesRunToTheLineEnd) {
  const MaskCase cases[] = {
      {"username u password 0 my pass phrase\r\nend", "username u password 0 <redacted>\r\nend"},
      {"neighbor 1.1.1.1 password 7 0822455D0A16", "neighbor 1.1.1.1 password 7 <redacted>"},
      {"% Invalid input: neighbor 1.1.1.1 password a'b \"c d\nR1#",
       "% Invalid input: neighbor 1.1.1.1 password <redacted>\nR1#"},
      {"key-string 7 060506324F41", "key-string 7 <redacted>"},
      {"keychain KC key-id 2", "keychain KC key-id 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = RedactSecrets(c.in, BareValue::ToLineEnd);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(RedactSecrets(once, BareValue::ToLineEnd), once);
  }
}

// Every form a secret is written in, in each platform's line shape and with each kind of quote:
// the form stays, the value goes whole. The forms are listed here as the routers write them, not
// taken from the masker's own table.
TEST(RedactSecrets, FormWordsStayAndTheValueGoes) {
  const std::vector<std::string> forms = {"0",
                                          "5",
                                          "7",
                                          "8",
                                          "9",
                                          "10",  // encryption types (XR's "10" too)
                                          "level 15 5",
                                          "1 md5",
                                          "255 md5 7",
                                          "1 md5 encrypted",
                                          "1 sha1",  // level, key ids
                                          "md5",
                                          "MD5",
                                          "clear",
                                          "encrypted",
                                          "text clear",
                                          "hmac-md5 encrypted",
                                          "hmac-sha1",
                                          "hmac-sha2-256",
                                          "sha1",
                                          "sha256",
                                          "sha512",
                                          "1 sha384 7",
                                          "cmac-aes-128",
                                          "accept hmac-md5 encrypted",
                                          "1 type md5 value",
                                          "plaintext-password",
                                          "encrypted-password",
                                          "ascii-text",
                                          "hexadecimal",
                                          "password",
                                          "local 6",
                                          "remote",
                                          "config-key password-encrypt"};
  struct Value {
    const char* text;
    const char* secretPart;  // what must not survive
  };
  const Value values[] = {
      {"Hunter2c", "Hunter2c"},
      {R"("Hun ter\"2c")", "ter"},
      {"'Hun ter2c'", "ter2c"},
      {"&quot;Hun ter2c&quot;", "ter2c"},
  };
  struct Shape {
    const char* name;
    const char* prefix;  // up to and with the secret's word
    const char* suffix;
    BareValue bare;
  };
  const Shape shapes[] = {
      {"FRR vtysh refusal", "line 2: % Unknown command: isis password ", "\n% Unknown",
       BareValue::ToBlank},
      {"FRR running config", " area-password ", " authenticate snp validate\n!",
       BareValue::ToBlank},
      {"VyOS set", "set protocols isis domain-password ", "\nset protocols isis net x",
       BareValue::ToBlank},
      {"IOS line", "username u secret ", "\r\nR1#", BareValue::ToLineEnd},
      {"IOS refusal", "% Invalid input: neighbor 10.0.0.1 password ", "\nR1(config)#",
       BareValue::ToLineEnd},
  };
  for (const auto& shape : shapes) {
    for (const auto& form : forms) {
      for (const auto& v : values) {
        const std::string in = shape.prefix + form + " " + v.text + shape.suffix;
        SCOPED_TRACE(std::string(shape.name) + ": " + in);
        const std::string once = RedactSecrets(in, shape.bare);
        // IOS takes the rest of the line: the suffix here starts a line of its own.
        EXPECT_EQ(once, shape.prefix + form + " <redacted>" + shape.suffix);
        EXPECT_EQ(once.find(v.secretPart), std::string::npos);
        EXPECT_EQ(RedactSecrets(once, shape.bare), once);
      }
      // With nothing after it on its line, the form's last word is the value.
      if (shape.suffix[0] != '\n' && shape.suffix[0] != '\r') continue;
      const std::string in = shape.prefix + form + shape.suffix;
      SCOPED_TRACE(std::string(shape.name) + ": " + in);
      const size_t last = form.rfind(' ');
      const std::string kept = last == std::string::npos ? "" : form.substr(0, last + 1);
      const std::string once = RedactSecrets(in, shape.bare);
      EXPECT_EQ(once, shape.prefix + kept + "<redacted>" + shape.suffix);
      EXPECT_EQ(RedactSecrets(once, shape.bare), once);
    }
  }
  // RouterOS binds the value with "=": a form word there is the value, or its start.
  for (const auto& form : forms) {
    const std::string word = form.substr(0, form.find(' '));
    for (const std::string& value :
         {word, "\"" + form + " Hunter2c\"", "'" + form + " Hunter2c'"}) {
      const std::string in = "/routing bgp connection add name=p1 tcp-md5-key=" + value +
                             " templates=t\n=password=" + value + " =name=x";
      SCOPED_TRACE(in);
      const std::string once = RedactSecrets(in);
      EXPECT_EQ(once,
                "/routing bgp connection add name=p1 tcp-md5-key=<redacted> templates=t\n"
                "=password=<redacted> =name=x");
      EXPECT_EQ(RedactSecrets(once), once);
    }
  }
}

// Forms at their edges: where a form is the value, blocks of a configuration tree, words that are
// no form.
TEST(RedactSecrets, FormsAtTheirEdges) {
  const MaskCase cases[] = {
      {"isis password md5 Hunter2c", "isis password md5 <redacted>"},
      {"isis password md5", "isis password <redacted>"},
      {"isis password md5 \nnext", "isis password <redacted> \nnext"},
      {"password 7 \t\r\nnext", "password <redacted> \t\r\nnext"},
      {"secret level 15", "secret <redacted> 15"},
      {"password level x", "password <redacted> x"},  // "level" without its number is no form
      {"password 123 x", "password <redacted> x"},    // nor a long number before no hash
      {"key 1\n key-string 7 K", "key <redacted>\n key-string 7 <redacted>"},
      {"message-digest-key 255 md5", "message-digest-key <redacted> md5"},
      {"secret = md5 x", "secret = <redacted> x"},  // after "=", the value follows at once
      {"ip rip authentication string Hunter2c", "ip rip authentication string <redacted>"},
      {"ip rip authentication mode md5 auth-length rfc",
       "ip rip authentication mode md5 auth-length rfc"},
      {"password md5 \\\"Hun ter\\\" x", "password md5 <redacted> x"},
      // VyOS configuration tree: the form and the value on the block's first line.
      {"isis {\n    area-password {\n        plaintext-password Hunter2c\n    }\n}",
       "isis {\n    area-password {\n        plaintext-password <redacted>\n    }\n}"},
      {"interface eth1 {\n    password {\r\n        md5 \"Hun ter2c\"\r\n    }\n}",
       "interface eth1 {\n    password {\r\n        md5 <redacted>\r\n    }\n}"},
      {"password md5 {\n  clear Hunter2c\n}", "password md5 {\n  clear <redacted>\n}"},
      // A block of statements keeps its brace; the statements are searched as any text.
      {"key 1 {\n    secret \"$9$abc\"; ## SECRET-DATA\n}",
       "key 1 {\n    secret <redacted>; ## SECRET-DATA\n}"},
      {"password {\n  md5\n}", "password {\n  md5\n}"},
      {"password {", "password {"},
      {"password {x} y", "password <redacted> y"},
      // Words holding a form word are no form.
      {"password md5x Hunter2c", "password <redacted> Hunter2c"},
      {"password clear-text Hunter2c", "password <redacted> Hunter2c"},
  };
  for (const auto& c : cases) expectMasked(c);
}

// When the word taken for the value is itself a secret's word with a value of its own, that word
// stays and its value goes; otherwise the word is the value.
TEST(RedactSecrets, ASecretWordAfterTheFormsStartsItsOwnSecret) {
  const MaskCase cases[] = {
      {"set security authentication-key-chains key-chain KC key 0 secret \"$9$X\"",
       "set security authentication-key-chains key-chain KC key 0 secret <redacted>"},
      {"key chain KC key 1 key-string password 0822455D0A16",
       "key chain KC key 1 key-string password <redacted>"},
      // "key chain" names a key chain: the word after a secret's word is its value all the same.
      {"password key chain x", "password <redacted> chain x"},
      {"password password password Hunter2c", "password password password <redacted>"},
      {"key 0 secret {\n    md5 Hunter2c\n}", "key 0 secret {\n    md5 <redacted>\n}"},
      // Without a value of its own, the word is the value.
      {"password secret", "password <redacted>"},
      {"password secret \nnext", "password <redacted> \nnext"},
      {"password key {\n    secret Hunter2c\n}", "password <redacted> {\n    secret <redacted>\n}"},
      // A word of the family is a secret's word too; one that binds a value with "=" is one
      // value, and a name in capitals is no keyword.
      {"password my-key Hunter2c", "password my-key <redacted>"},
      {"password MY-KEY Hunter2c", "password <redacted> Hunter2c"},
      {"password key=Hunter2c x", "password <redacted> x"},
      {"password \"key Hunter2c\" x", "password <redacted> x"},
  };
  for (const auto& c : cases) expectMasked(c);
  // Where a value runs to the line's end, the words after it are the value.
  expectMasked({"key 0 secret Hunter2c", "key 0 <redacted>"}, BareValue::ToLineEnd);
}

// Running configuration as each platform prints it: the secrets go, and what only looks like one
// (BGP communities, community lists, route-map sets) stays readable.
TEST(RedactSecrets, IOSXERunningConfig) {
  const MaskCase cases[] = {
      {"username admin privilege 15 secret 9 $9$abcdefgh",
       "username admin privilege 15 secret 9 <redacted>"},
      {" neighbor 192.0.2.1 password 7 02050D480809", " neighbor 192.0.2.1 password 7 <redacted>"},
      {" ip ospf message-digest-key 1 md5 7 0822455D0A16",
       " ip ospf message-digest-key 1 md5 7 <redacted>"},
      {"ntp authentication-key 1 cmac-aes-128 K3yK3y",
       "ntp authentication-key 1 cmac-aes-128 <redacted>"},
      {"ntp authentication-key 2 md5 060506324F41 7", "ntp authentication-key 2 md5 <redacted>"},
      {"snmp-server community N3tw0rk RO 10", "snmp-server community <redacted> RO 10"},
      {"snmp-server community N3tw0rk view V RW", "snmp-server community <redacted> view V RW"},
      {"no snmp-server community N3tw0rk", "no snmp-server community <redacted>"},
      {"snmp-server host 10.0.0.1 version 2c N3tw0rk",
       "snmp-server host 10.0.0.1 version 2c <redacted>"},
      {"snmp-server host 10.0.0.1 vrf MGMT informs version 2c N3tw0rk udp-port 1162 bgp",
       "snmp-server host 10.0.0.1 vrf MGMT informs version 2c <redacted> udp-port 1162 bgp"},
      {"snmp-server host 10.0.0.1 N3tw0rk", "snmp-server host 10.0.0.1 <redacted>"},
      {"snmp-server user U G v3 auth sha Auth1Pass priv aes 128 Priv1Pass",
       "snmp-server user U G v3 auth sha <redacted> priv aes 128 <redacted>"},
      {"snmp-server user U G v3 auth md5 Auth1Pass priv 3des Priv1Pass",
       "snmp-server user U G v3 auth md5 <redacted> priv 3des <redacted>"},
      {" standby 1 authentication text Hsrp1", " standby 1 authentication text <redacted>"},
      {" standby 1 authentication md5 key-string 7 0822455D0A16 timeout 30",
       " standby 1 authentication md5 key-string 7 <redacted>"},
      {" vrrp 1 authentication text Vrrp1", " vrrp 1 authentication text <redacted>"},
      {" vrrp 1 authentication md5 key-string Vrrp1",
       " vrrp 1 authentication md5 key-string <redacted>"},
      {"tacacs server T\n key 7 0822455D0A16\n", "tacacs server T\n key 7 <redacted>\n"},
      // No secrets.
      {"snmp-server group G v3 priv read V", "snmp-server group G v3 priv read V"},
      {"snmp-server host 10.0.0.1", "snmp-server host 10.0.0.1"},
      {"snmp-server location rack 4", "snmp-server location rack 4"},
      {"ip community-list standard CL permit 65000:100",
       "ip community-list standard CL permit 65000:100"},
      {"ip bgp-community new-format", "ip bgp-community new-format"},
      {"route-map RM permit 10\n match community CL\n set community 65000:1 additive\n",
       "route-map RM permit 10\n match community CL\n set community 65000:1 additive\n"},
      {" neighbor 192.0.2.1 send-community both", " neighbor 192.0.2.1 send-community both"},
      {" ip ospf authentication message-digest", " ip ospf authentication message-digest"},
      // First-hop redundancy and NHRP plain authentication, Wi-Fi keys, OSPFv3 IPsec keys.
      {" standby 10 authentication Hsrp1", " standby 10 authentication <redacted>"},
      {" vrrp 2 authentication Vrrp1", " vrrp 2 authentication <redacted>"},
      {" ip nhrp authentication Nhrp1", " ip nhrp authentication <redacted>"},
      {" ipv6 nhrp authentication Nhrp1", " ipv6 nhrp authentication <redacted>"},
      {" wpa-psk ascii 7 0822455D0A16", " wpa-psk ascii 7 <redacted>"},
      {" ipv6 ospf authentication ipsec spi 256 sha1 7 0822455D0A16",
       " ipv6 ospf authentication ipsec spi 256 sha1 7 <redacted>"},
      {" area 0 authentication ipsec spi 300 md5 0123456789ABCDEF0123456789ABCDEF",
       " area 0 authentication ipsec spi 300 md5 <redacted>"},
      {" ospfv3 encryption ipsec spi 257 esp aes-cbc 128 7 K1 sha1 7 K2",
       " ospfv3 encryption ipsec spi 257 esp aes-cbc 128 7 <redacted>"},
      // Names that hold a secret's word, and the ways authentication is done, stay.
      {"route-map RM-KEY permit 10", "route-map RM-KEY permit 10"},
      {"ip prefix-list PL-PASSWORD seq 5 permit 10.0.0.0/8",
       "ip prefix-list PL-PASSWORD seq 5 permit 10.0.0.0/8"},
      {"crypto map CM-Secret 10 ipsec-isakmp", "crypto map CM-Secret 10 ipsec-isakmp"},
      {"snmp-server view V-COMMUNITY iso included", "snmp-server view V-COMMUNITY iso included"},
      {" standby 10 authentication md5 key-chain KC",
       " standby 10 authentication md5 key-chain KC"},
      {" vrrp 2 authentication md5 key-chain KC", " vrrp 2 authentication md5 key-chain KC"},
      {" ip nhrp network-id 1", " ip nhrp network-id 1"},
      {" ipv6 ospf authentication null", " ipv6 ospf authentication null"},
      // A list's or key chain's name, whatever it ends in, takes nothing after it.
      {"route-map nbrk-key permit 10", "route-map nbrk-key permit 10"},
      {"ip prefix-list nbrk-secret seq 5 permit 10.0.0.0/8",
       "ip prefix-list nbrk-secret seq 5 permit 10.0.0.0/8"},
      {"key chain nbrk-key\n key 1\n  key-string 7 0822455D0A16",
       "key chain nbrk-key\n key 1\n  key-string 7 <redacted>"},
      {" authentication periodic", " authentication periodic"},
  };
  for (const auto& c : cases) expectMasked(c, BareValue::ToLineEnd);
}

TEST(RedactSecrets, IOSXRRunningConfig) {
  const MaskCase cases[] = {
      {"username admin\n secret 10 $6$abc.def\n", "username admin\n secret 10 <redacted>\n"},
      {"  lsp-password accept hmac-md5 encrypted 0822455D0A16 level 2",
       "  lsp-password accept hmac-md5 encrypted <redacted> level 2"},
      {"  lsp-password hmac-md5 encrypted 0822455D0A16 level 2 send-only",
       "  lsp-password hmac-md5 encrypted <redacted> level 2 send-only"},
      {"   hello-password hmac-md5 encrypted 0822455D0A16",
       "   hello-password hmac-md5 encrypted <redacted>"},
      {"  key-string password 0822455D0A16", "  key-string password <redacted>"},
      {"  password encrypted 0822455D0A16", "  password encrypted <redacted>"},
      {"snmp-server community N3tw0rk RO SystemOwner",
       "snmp-server community <redacted> RO SystemOwner"},
      {"snmp-server community encrypted 0822455D0A16 RO",
       "snmp-server community encrypted <redacted> RO"},
      {"snmp-server user U G v3 auth sha encrypted 0822455D0A16 priv aes 128 encrypted 0922 "
       "SystemOwner",
       "snmp-server user U G v3 auth sha encrypted <redacted> priv aes 128 encrypted <redacted> "
       "SystemOwner"},
      {"snmp-server host 10.0.0.1 traps version 2c encrypted 0822455D0A16 udp-port 1162",
       "snmp-server host 10.0.0.1 traps version 2c encrypted <redacted> udp-port 1162"},
      // No secrets.
      {"community-set CS\n  65000:1\nend-set", "community-set CS\n  65000:1\nend-set"},
      {"route-policy RP\n  if community matches-any CS then\n    set community CS additive\n",
       "route-policy RP\n  if community matches-any CS then\n    set community CS additive\n"},
      {"snmp-server traps bgp", "snmp-server traps bgp"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, EOSRunningConfig) {
  const MaskCase cases[] = {
      {"username admin privilege 15 role network-admin secret sha512 $6$abc",
       "username admin privilege 15 role network-admin secret sha512 <redacted>"},
      {"   neighbor 192.0.2.1 password 7 AbCd+ef==", "   neighbor 192.0.2.1 password 7 <redacted>"},
      {"   ip ospf message-digest-key 1 sha384 7 AbCd+ef==",
       "   ip ospf message-digest-key 1 sha384 7 <redacted>"},
      {"   ip ospf authentication-key 7 AbCd+ef==", "   ip ospf authentication-key 7 <redacted>"},
      {"ntp authentication-key 1 sha1 7 AbCd+ef==", "ntp authentication-key 1 sha1 7 <redacted>"},
      {"snmp-server community N3tw0rk ro", "snmp-server community <redacted> ro"},
      {"snmp-server community N3tw0rk view V rw ACL",
       "snmp-server community <redacted> view V rw ACL"},
      {"snmp-server user U G v3 localized 800000 auth sha Auth1 priv aes Priv1",
       "snmp-server user U G v3 localized 800000 auth sha <redacted> priv aes <redacted>"},
      {"snmp-server user U G v3 auth sha512 Auth1 priv aes256 Priv1",
       "snmp-server user U G v3 auth sha512 <redacted> priv aes256 <redacted>"},
      {"snmp-server host 10.0.0.1 vrf MGMT version 2c N3tw0rk",
       "snmp-server host 10.0.0.1 vrf MGMT version 2c <redacted>"},
      {"   vrrp 1 peer authentication text Vrrp1", "   vrrp 1 peer authentication text <redacted>"},
      {"   vrrp 1 peer authentication ietf-md5 key-string 7 AbCd+ef==",
       "   vrrp 1 peer authentication ietf-md5 key-string 7 <redacted>"},
      // No secrets.
      {"ip community-list CL permit 65000:1", "ip community-list CL permit 65000:1"},
      {"route-map RM permit 10\n   match community CL\n   set community 65000:1 additive",
       "route-map RM permit 10\n   match community CL\n   set community 65000:1 additive"},
      {"   neighbor 192.0.2.1 send-community", "   neighbor 192.0.2.1 send-community"},
      {"snmp-server vrf MGMT", "snmp-server vrf MGMT"},
      // MACsec: the key's name and the key after its encryption type.
      {"mac security\n   profile P\n      key 1234abcd 7 AbCd+ef== fallback",
       "mac security\n   profile P\n      key <redacted> 7 <redacted> fallback"},
      {"   vrrp 1 peer authentication Vrrp1", "   vrrp 1 peer authentication <redacted>"},
      {"route-map RM-KEY permit 10", "route-map RM-KEY permit 10"},
      {"   ip ospf authentication message-digest", "   ip ospf authentication message-digest"},
      {"ip access-list ACL-PSK\n   10 permit ip any any",
       "ip access-list ACL-PSK\n   10 permit ip any any"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, JunosSetLines) {
  const MaskCase cases[] = {
      {"set system login user admin authentication encrypted-password \"$6$abc\"",
       "set system login user admin authentication encrypted-password <redacted>"},
      {"set protocols ospf area 0.0.0.0 interface ge-0/0/0.0 authentication md5 1 key \"$9$X\"",
       "set protocols ospf area 0.0.0.0 interface ge-0/0/0.0 authentication md5 1 key <redacted>"},
      {"set protocols isis interface ge-0/0/0.0 level 2 hello-authentication-key \"$9$X\"",
       "set protocols isis interface ge-0/0/0.0 level 2 hello-authentication-key <redacted>"},
      {"set protocols isis level 2 authentication-key \"$9$X\"",
       "set protocols isis level 2 authentication-key <redacted>"},
      {"set system ntp authentication-key 1 type md5 value \"$9$X\"",
       "set system ntp authentication-key 1 type md5 value <redacted>"},
      {"set system ntp authentication-key 2 type sha256 value \"$9$X\"",
       "set system ntp authentication-key 2 type sha256 value <redacted>"},
      {"set snmp community N3tw0rk authorization read-only",
       "set snmp community <redacted> authorization read-only"},
      {"set snmp community \"N3t w0rk\" clients 10.0.0.0/8",
       "set snmp community <redacted> clients 10.0.0.0/8"},
      {"delete snmp community N3tw0rk", "delete snmp community <redacted>"},
      // The v3 community's index is a word of the community family too.
      {"set snmp v3 snmp-community I community-name \"$9$X\"",
       "set snmp v3 snmp-community <redacted> community-name <redacted>"},
      {"set snmp v3 usm local-engine user U authentication-sha authentication-key \"$9$X\"",
       "set snmp v3 usm local-engine user U authentication-sha authentication-key <redacted>"},
      {"set snmp v3 usm local-engine user U privacy-aes128 privacy-key \"$9$Y\"",
       "set snmp v3 usm local-engine user U privacy-aes128 privacy-key <redacted>"},
      {"[edit snmp community N3tw0rk]\n  'authorization' is missing",
       "[edit snmp community <redacted>\n  'authorization' is missing"},
      // No secrets.
      {"set protocols isis level 2 authentication-type md5",
       "set protocols isis level 2 authentication-type md5"},
      {"set policy-options community C members 65000:1",
       "set policy-options community C members 65000:1"},
      {"set policy-options policy-statement P term T from community C",
       "set policy-options policy-statement P term T from community C"},
      {"set policy-options policy-statement P term T then community add C",
       "set policy-options policy-statement P term T then community add C"},
      {"[edit policy-options community C]", "[edit policy-options community C]"},
      {"set policy-options policy-statement EXPORT-KEY term T then accept",
       "set policy-options policy-statement EXPORT-KEY term T then accept"},
      // Trap groups are communities; archive sites and CHAP carry secrets by family.
      {"set snmp trap-group TG1 targets 10.0.0.1",
       "set snmp trap-group <redacted> targets 10.0.0.1"},
      {"set system archival configuration archive-sites \"scp://u@h/p\" password \"S3 c\"",
       "set system archival configuration archive-sites \"scp://u@h/p\" password <redacted>"},
      {"set access profile P client C chap-secret \"$9$X\"",
       "set access profile P client C chap-secret <redacted>"},
      {"set snmp v3 target-parameters TP parameters security-name U",
       "set snmp v3 target-parameters TP parameters security-name U"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, JunosConfigurationTree) {
  const MaskCase cases[] = {
      {R"(system {
    ntp {
        authentication-key 1 type md5 value "$9$X"; ## SECRET-DATA
    }
}
snmp {
    location "rack 4";
    community N3tw0rk {
        authorization read-only;
        clients {
            10.0.0.0/8;
        }
    }
    community Publ1c;
    v3 {
        snmp-community I {
            community-name "$9$Y"; ## SECRET-DATA
        }
    }
}
policy-options {
    community C members 65000:1;
    community D {
        members [ 65000:2 65000:3 ];
    }
    policy-statement P {
        term T {
            from community C;
            then {
                community add D;
            }
        }
    }
}
security {
    authentication-key-chains {
        key-chain KC {
            key 0 {
                secret "$9$Z"; ## SECRET-DATA
                start-time "2024-1-1.00:00:00 +0000";
            }
        }
    }
}
protocols {
    ospf {
        area 0.0.0.0 {
            interface ge-0/0/0.0 {
                authentication {
                    md5 1 key "$9$W"; ## SECRET-DATA
                }
            }
        }
    }
})",
       R"(system {
    ntp {
        authentication-key 1 type md5 value <redacted>; ## SECRET-DATA
    }
}
snmp {
    location "rack 4";
    community <redacted> {
        authorization read-only;
        clients {
            10.0.0.0/8;
        }
    }
    community <redacted>
    v3 {
        snmp-community <redacted> {
            community-name <redacted>; ## SECRET-DATA
        }
    }
}
policy-options {
    community C members 65000:1;
    community D {
        members [ 65000:2 65000:3 ];
    }
    policy-statement P {
        term T {
            from community C;
            then {
                community add D;
            }
        }
    }
}
security {
    authentication-key-chains {
        key-chain KC {
            key 0 {
                secret <redacted>; ## SECRET-DATA
                start-time "2024-1-1.00:00:00 +0000";
            }
        }
    }
}
protocols {
    ospf {
        area 0.0.0.0 {
            interface ge-0/0/0.0 {
                authentication {
                    md5 1 key <redacted>; ## SECRET-DATA
                }
            }
        }
    }
})"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, FRRRunningConfig) {
  const MaskCase cases[] = {
      {" neighbor 192.0.2.1 password S3cret", " neighbor 192.0.2.1 password <redacted>"},
      {" ip ospf message-digest-key 1 md5 K3y", " ip ospf message-digest-key 1 md5 <redacted>"},
      {" ip ospf authentication-key K3y", " ip ospf authentication-key <redacted>"},
      {" area-password clear S3cret authenticate snp validate",
       " area-password clear <redacted> authenticate snp validate"},
      {" isis password md5 S3cret", " isis password md5 <redacted>"},
      {"key chain KC\n key 1\n  key-string S3cret\n",
       "key chain KC\n key 1\n  key-string <redacted>\n"},
      {" ip rip authentication string S3cret", " ip rip authentication string <redacted>"},
      // No secrets.
      {"bgp community-list standard CL seq 5 permit 65000:1",
       "bgp community-list standard CL seq 5 permit 65000:1"},
      {"bgp large-community-list standard L seq 5 permit 65000:1:1",
       "bgp large-community-list standard L seq 5 permit 65000:1:1"},
      {"route-map RM permit 10\n match community CL\n set community 65000:1 additive\n",
       "route-map RM permit 10\n match community CL\n set community 65000:1 additive\n"},
      {" no neighbor 192.0.2.1 send-community", " no neighbor 192.0.2.1 send-community"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, VyOSConfiguration) {
  const MaskCase cases[] = {
      {"set protocols bgp neighbor 192.0.2.1 password 'S3cret'",
       "set protocols bgp neighbor 192.0.2.1 password <redacted>"},
      {"set service snmp community N3tw0rk authorization 'ro'",
       "set service snmp community <redacted> authorization 'ro'"},
      {"set service snmp community 'N3t w0rk' network '10.0.0.0/8'",
       "set service snmp community <redacted> network '10.0.0.0/8'"},
      {"set service snmp trap-target 10.0.0.1 community 'N3tw0rk'",
       "set service snmp trap-target 10.0.0.1 community <redacted>"},
      {"set service snmp v3 user U auth plaintext-password 'Auth1'",
       "set service snmp v3 user U auth plaintext-password <redacted>"},
      {"set service snmp v3 user U privacy encrypted-password 'Priv1'",
       "set service snmp v3 user U privacy encrypted-password <redacted>"},
      {"set interfaces wireless wlan0 security wpa passphrase 'S3cret pass'",
       "set interfaces wireless wlan0 security wpa passphrase <redacted>"},
      {"set high-availability vrrp group G authentication password 'Vrrp1'",
       "set high-availability vrrp group G authentication password <redacted>"},
      {"set service snmp v3 user U auth type 'sha'", "set service snmp v3 user U auth type 'sha'"},
      {"set policy community-list CL rule 10 regex '65000:1'",
       "set policy community-list CL rule 10 regex '65000:1'"},
      {"set policy route-map RM rule 10 set community add '65000:1'",
       "set policy route-map RM rule 10 set community add '65000:1'"},
      {"set policy route-map RM rule 10 match community community-list 'CL'",
       "set policy route-map RM rule 10 match community community-list 'CL'"},
      {R"(service {
    snmp {
        community N3tw0rk {
            authorization ro
        }
        trap-target 10.0.0.1 {
            community N3tw0rk
        }
    }
}
policy {
    route-map RM {
        rule 10 {
            set {
                community "65000:1 additive"
            }
        }
    }
})",
       R"(service {
    snmp {
        community <redacted> {
            authorization ro
        }
        trap-target 10.0.0.1 {
            community <redacted>
        }
    }
}
policy {
    route-map RM {
        rule 10 {
            set {
                community "65000:1 additive"
            }
        }
    }
})"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, RouterOSExport) {
  const MaskCase cases[] = {
      {"/snmp\nset enabled=yes trap-community=N3tw0rk trap-version=2",
       "/snmp\nset enabled=yes trap-community=<redacted> trap-version=2"},
      {"/snmp community\nset [ find default=yes ] name=N3tw0rk\nadd addresses=10.0.0.0/8 \\\n"
       "    name=\"Mon 1tor\" security=authorized authentication-password=Auth1pass "
       "encryption-password=Priv1pass\n/routing bgp connection\nadd name=peer1 remote.as=65001",
       "/snmp community\nset [ find default=yes ] name=<redacted>\nadd addresses=10.0.0.0/8 \\\n"
       "    name=<redacted> security=authorized authentication-password=<redacted> "
       "encryption-password=<redacted>\n/routing bgp connection\nadd name=peer1 remote.as=65001"},
      {"/snmp community set [ find name=public ] name=N3tw0rk",
       "/snmp community set [ find name=<redacted> ] name=<redacted>"},
      {"/snmp/community/add =name=N3tw0rk =addresses=10.0.0.0/8",
       "/snmp/community/add =name=<redacted> =addresses=10.0.0.0/8"},
      {"/interface wifi security add name=sec1 passphrase=\"S3cret pass\" "
       "authentication-types=wpa2-psk",
       "/interface wifi security add name=sec1 passphrase=<redacted> "
       "authentication-types=wpa2-psk"},
      {"/interface wireless security-profiles add name=p1 wpa2-pre-shared-key=S3cret",
       "/interface wireless security-profiles add name=p1 wpa2-pre-shared-key=<redacted>"},
      // A comment holding a secret after a secret's word, on a line masked by attribute already
      // (a restore point's line in the job log): the comment keeps its quotes.
      {"not restored: /routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> "
       "comment=\"nimbrook password Hunter2c peer\" templates=default",
       "not restored: /routing bgp connection add name=nbrk-p0 tcp-md5-key=<redacted> "
       "comment=\"nimbrook password <redacted> peer\" templates=default"},
      {"add name=nbrk-p0 comment=\"nimbrook key accounts\" disabled=no",
       "add name=nbrk-p0 comment=\"nimbrook key <redacted>\" disabled=no"},
      {R"(add comment="a \"b\" secret \"Hun ter\" c" name=x)",
       R"(add comment="a \"b\" secret <redacted> c" name=x)"},
      {R"(add comment="nimbrook secret Hun\"ter" name=x)",
       R"(add comment="nimbrook secret <redacted>" name=x)"},
      // A quote after the word starts a quoted value, as anywhere: unterminated, it runs on.
      {"add comment=\"nimbrook password \" name=x", "add comment=\"nimbrook password <redacted>"},
      {"x=\"never closed password \"w x\" y", "x=\"never closed password <redacted> y"},
      {"add comment=\"long secret \\\n    Hunter2c\" name=x",
       "add comment=\"long secret <redacted>\" name=x"},
      // No secrets.
      {"/routing filter rule add chain=out rule=\"set bgp-communities 65000:1; accept\"",
       "/routing filter rule add chain=out rule=\"set bgp-communities 65000:1; accept\""},
      {"/routing filter community-list add list=CL communities=65000:1",
       "/routing filter community-list add list=CL communities=65000:1"},
      {"/snmp community print", "/snmp community print"},
      // Secret words by family.
      {"/interface wireless security-profiles add name=p1 static-key-0=0123456789 "
       "static-key-1=Abc wpa-pre-shared-key=S3",
       "/interface wireless security-profiles add name=p1 static-key-0=<redacted> "
       "static-key-1=<redacted> wpa-pre-shared-key=<redacted>"},
      {"/interface wireless security-profiles add static-key-0=0123 static-algo-0=40bit-wep",
       "/interface wireless security-profiles add static-key-0=<redacted> static-algo-0=40bit-wep"},
  };
  for (const auto& c : cases) expectMasked(c);
}

TEST(RedactSecrets, JSONMembers) {
  const MaskCase cases[] = {
      {R"({"password": "S3 cret", "user": "u"})", R"({"password": <redacted>, "user": "u"})"},
      {R"({"tcp-md5-key":"S3\"cret","name":"p"})", R"({"tcp-md5-key":<redacted>,"name":"p"})"},
      {R"({"secret": 12345, "x": 1})", R"({"secret": <redacted>, "x": 1})"},
      {R"({"auth_password":null})", R"({"auth_password":<redacted>})"},
      {R"({"keys": [{"id": 1, "authentication-key": "S3"}], "key": {"name": "x"}})",
       R"({"keys": [{"id": 1, "authentication-key": <redacted>}], "key": {"name": "x"}})"},
      // JSON quoted inside a string.
      {R"(error: "{\"password\": \"S3 cret\", \"x\": 1}")",
       R"(error: "{\"password\": <redacted>, \"x\": 1}")"},
      // No secrets.
      {R"({"community": "65000:1", "name": "public", "passwords": "2"})",
       R"({"community": "65000:1", "name": "public", "passwords": "2"})"},
      // Members named in camel case, by family.
      {R"({"authKey": "S3", "sharedSecret": "S4 x", "privKey": 5, "AuthPassword": "S6"})",
       R"({"authKey": <redacted>, "sharedSecret": <redacted>, "privKey": <redacted>, )"
       R"("AuthPassword": <redacted>})"},
      {R"({"keyId": 1, "authKeyChain": "KC", "secretary": "s", "keyboard": "k"})",
       R"({"keyId": 1, "authKeyChain": "KC", "secretary": "s", "keyboard": "k"})"},
  };
  for (const auto& c : cases) expectMasked(c);
}

// XML text is read afresh after every tag: what an element held (an unclosed quote, an "snmp {"
// line) says nothing about the text after it, so a caller may mask whole elements afterwards.
TEST(RedactSecrets, XMLTextIsReadAfreshAfterEveryTag) {
  struct Case {
    const char* in;
    const char* xml;   // read as XML
    const char* text;  // read as plain text
  };
  const Case cases[] = {
      {"<a>x=\"</a> password Hun\"ter2c y", "<a>x=\"</a> password <redacted> y",
       "<a>x=\"</a> password <redacted>\"ter2c y"},
      {"snmp {\n<a/>\ncommunity C", "snmp {\n<a/>\ncommunity C",
       "snmp {\n<a/>\ncommunity <redacted>"},
      // A masked value is taken as masked, as in any text.
      {"<a>key 0 secret <redacted></a>", "<a>key 0 secret <redacted></a>",
       "<a>key 0 secret <redacted></a>"},
      // A masked value is no tag.
      {"<a>set snmp community C1 password <redacted> community C2</a>",
       "<a>set snmp community <redacted> password <redacted> community <redacted></a>",
       "<a>set snmp community <redacted> password <redacted> community <redacted>"},
      // A tag ends the address of an SNMP host: the element after it is no word of the line.
      {"snmp-server host <snmp><community>t <y }",
       "snmp-server host <snmp><community><redacted><y }",
       "snmp-server host <snmp><community>t <redacted> }"},
      // A "<" in XML text is markup: a bare value ends at the tag after it.
      {"<error-message>set snmp community C</error-message>",
       "<error-message>set snmp community <redacted></error-message>",
       "<error-message>set snmp community <redacted>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string xml = RedactSecrets(c.in, BareValue::ToBlank, Markup::kXml);
    EXPECT_EQ(xml, c.xml);
    EXPECT_EQ(RedactSecrets(xml, BareValue::ToBlank, Markup::kXml), xml);
    expectMasked({c.in, c.text});
  }
}

// A secret's word is a whole word of the family; a word that holds one inside it, or a name
// written as no router prints a keyword, is none.
// Masking by attribute asks the same rule: a name is a secret's by its family, after a path's
// last ".".
TEST(SecretName, TheFamilyRule) {
  for (const char* name : {"password", "Auth_Key", "tcp-md5-key", "ospf.key", "md5-key-string",
                           "key-string", "passphrase", "wpa-psk", "static-key-0", "sharedSecret",
                           "plain-text-password-value", "private-key"}) {
    EXPECT_TRUE(SecretName(name)) << name;
  }
  for (const char* name : {"public-key", "key-id", "keys", "passwords", "monkey", "key-chain",
                           "comment", "community", "value", "ospf.key-id", ""}) {
    EXPECT_FALSE(SecretName(name)) << name;
  }
}

TEST(RedactSecrets, SecretWordsByFamily) {
  const MaskCase cases[] = {
      {"tcp-md5-key=S3 x", "tcp-md5-key=<redacted> x"},
      {"wpa-psk ascii 7 0822", "wpa-psk ascii 7 <redacted>"},
      {"psk S3 x", "psk <redacted> x"},
      {"radius-server host 10.0.0.1 client-passphrase S3 x",
       "radius-server host 10.0.0.1 client-passphrase <redacted> x"},
      {"set x sharedSecret S3", "set x sharedSecret <redacted>"},
      {"set x md5Key S3", "set x md5Key <redacted>"},
      {"set x key2 S3", "set x key2 <redacted>"},
      {"PSK S3 x", "PSK <redacted> x"},
      {"md5-key-string S3 x", "md5-key-string <redacted> x"},
      // Inside an identifier, or a name chosen by the operator: no secret's word.
      {"route-map RM-KEY permit 10", "route-map RM-KEY permit 10"},
      {"route-map Rm-Key permit 10", "route-map Rm-Key permit 10"},
      {"policy AUTHKey x", "policy AUTHKey x"},
      {"mykey x hotkey y keyring z", "mykey x hotkey y keyring z"},
      {"key-chain KC key-id 2 key-string-x y", "key-chain KC key-id 2 key-string-x y"},
      {"a.key-chain x", "a.key-chain x"},
      // The same name bound with "=" or as a JSON member is no operand: its value goes.
      {"RM-KEY=S3 x", "RM-KEY=<redacted> x"},
      {"x_key=S3 y", "x_key=<redacted> y"},
  };
  for (const auto& c : cases) expectMasked(c);
}

// The name a list, policy or key chain keyword gives is a name, whatever it ends in; the keyword
// counts only right before it on its line.
TEST(RedactSecrets, NamesAfterListKeywordsStay) {
  const char* unchanged[] = {
      "route-map nbrk-key permit 10",
      "ip prefix-list nbrk-secret seq 5 permit 10.0.0.0/8",
      "ipv6 prefix-list nbrk-psk seq 5 permit 2001:db8::/32 le 48",
      " neighbor 10.0.0.1 route-map nbrk-key in",
      " match ip address prefix-list nbrk-password",
      "bgp community-list standard nbrk-key seq 5 permit 65000:1",
      "ip community-list expanded nbrk-secret permit _65000_",
      "bgp large-community-list standard nbrk-key seq 5 permit 65000:1:1",
      "bgp as-path access-list nbrk-key seq 5 permit _65000_",
      "ip as-path access-list nbrk-key permit _65000_",
      "set policy prefix-list pl-customer-key rule 10 action permit",
      "set policy route-map rm-key rule 10 action permit",
      "set policy community-list cl-secret rule 10 action permit",
      "set policy-options policy-statement export-key term T then accept",
      "route-policy rp-key\n  pass\nend-policy",
      "prefix-set ps-key\n  10.0.0.0/8\nend-set",
      "community-set cs-secret\n  65000:1\nend-set",
      "key chain kc-key\n key-chain kc-secret accept-lifetime",
      " standby 10 authentication md5 key-chain nbrk-key",
  };
  for (const char* in : unchanged) expectMasked({in, in});
  const MaskCase cases[] = {
      // The secrets inside a key chain go all the same.
      {"key chain nbrk-key\n key 1\n  key-string S3cret\n",
       "key chain nbrk-key\n key 1\n  key-string <redacted>\n"},
      // Only right before it on its line: the keyword of the line above, a word between, a secret
      // word that is no name.
      {"route-map\nkey S3 x", "route-map\nkey <redacted> x"},
      {"route-map RM permit 10 password S3", "route-map RM permit 10 password <redacted>"},
      {"route-map nbrk-key password S3", "route-map nbrk-key password <redacted>"},
      {"keychain nbrk-key S3", "keychain nbrk-key <redacted>"},
  };
  for (const auto& c : cases) expectMasked(c);
}

// Public keys stay; a secret's word written as an attribute's value is that value, never a word
// that takes the next one.
TEST(RedactSecrets, PublicKeysAndWordsAsValuesStay) {
  const MaskCase cases[] = {
      {"/interface wireguard peers add interface=wg1 "
       "public-key=\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\" "
       "preshared-key=\"Psk1\" allowed-address=10.0.0.2/32",
       "/interface wireguard peers add interface=wg1 "
       "public-key=\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\" "
       "preshared-key=<redacted> allowed-address=10.0.0.2/32"},
      {"/interface wireguard add listen-port=13231 name=wg1 private-key=\"Priv1=\"",
       "/interface wireguard add listen-port=13231 name=wg1 private-key=<redacted>"},
      {"/ip ipsec peer add address=10.0.0.2 auth-method=pre-shared-key secret=S3 name=p1",
       "/ip ipsec peer add address=10.0.0.2 auth-method=pre-shared-key secret=<redacted> name=p1"},
      {"/ip ipsec identity add auth-method=pre-shared-key peer=p1",
       "/ip ipsec identity add auth-method=pre-shared-key peer=p1"},
      {"/ip ipsec identity add auth-method=pre-shared-key\npassword S3",
       "/ip ipsec identity add auth-method=pre-shared-key\npassword <redacted>"},
      {"set interfaces wireguard wg0 peer P public-key "
       "'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg='",
       "set interfaces wireguard wg0 peer P public-key "
       "'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg='"},
      {"set interfaces wireguard wg0 private-key 'Priv1='",
       "set interfaces wireguard wg0 private-key <redacted>"},
      {R"({"public-key": "Pub1", "publicKey": "Pub2", "private-key": "Priv1"})",
       R"({"public-key": "Pub1", "publicKey": "Pub2", "private-key": <redacted>})"},
  };
  for (const auto& c : cases) expectMasked(c);
  const std::string xml = "<peer><public-key>Pub1</public-key><preshared-key>Psk1</preshared-key>";
  EXPECT_EQ(RedactSecrets(xml, BareValue::ToBlank, Markup::kXml),
            "<peer><public-key>Pub1</public-key><preshared-key><redacted></preshared-key>");
}

// A word whose last part is "value" after a secret's part names that secret's value.
TEST(RedactSecrets, ASecretsValueWord) {
  const MaskCase cases[] = {
      {"set system login user ops authentication plain-text-password-value \"S3 cret\"",
       "set system login user ops authentication plain-text-password-value <redacted>"},
      {"error: plain-text-password-value &quot;S3 cret&quot; is invalid",
       "error: plain-text-password-value <redacted> is invalid"},
      {R"({"passwordValue": "S3", "secret_value": 5})",
       R"({"passwordValue": <redacted>, "secret_value": <redacted>})"},
      // "value" alone, or after another word, names nothing.
      {"set system ntp authentication-key 1 type md5 value \"$9$X\"",
       "set system ntp authentication-key 1 type md5 value <redacted>"},
      {R"({"value": "v", "type-value": "t", "community-value": "c"})",
       R"({"value": "v", "type-value": "t", "community-value": "c"})"},
  };
  for (const auto& c : cases) expectMasked(c);
}

// A JSON document is read by its nesting: inside a member "snmp", the communities, whether named
// as a member's value, as a member of their own or by a key, on one line or across lines; BGP
// communities and the rest of the document stay.
TEST(RedactSecrets, JSONSnmpCommunitiesByTheirNesting) {
  const MaskCase cases[] = {
      // VyOS: a community is a member of "community"; a trap target's community a value.
      {R"({"service": {"snmp": {"community": {"N3tw0rk": {"authorization": "ro"}, "Publ1c": {}},)"
       R"( "trap-target": {"10.0.0.1": {"community": "Tr4p", "port": "162"}}}}})",
       R"({"service": {"snmp": {"community": {<redacted>: {"authorization": "ro"}, <redacted>: {}},)"
       R"( "trap-target": {"10.0.0.1": {"community": <redacted>, "port": "162"}}}}})"},
      {"{\n  \"service\": {\n    \"snmp\": {\n      \"community\": {\n        \"N3tw0rk\": {\n"
       "          \"authorization\": \"ro\",\n          \"network\": [\n"
       "            \"10.0.0.0/8\"\n          ]\n        }\n      },\n"
       "      \"location\": \"rack 4\"\n    }\n  }\n}\n",
       "{\n  \"service\": {\n    \"snmp\": {\n      \"community\": {\n        <redacted>: {\n"
       "          \"authorization\": \"ro\",\n          \"network\": [\n"
       "            \"10.0.0.0/8\"\n          ]\n        }\n      },\n"
       "      \"location\": \"rack 4\"\n    }\n  }\n}\n"},
      // SR Linux: "community" inside its SNMP tree, under a module prefix; the entries' names
      // stay.
      {R"({"srl_nokia-system:system": {"srl_nokia-snmp:snmp": {"community": "Publ1c", )"
       R"("access-group": [{"name": "ro", "community-entry": [{"name": "e1", )"
       R"("community": "$aes1$X="}]}]}}})",
       R"({"srl_nokia-system:system": {"srl_nokia-snmp:snmp": {"community": <redacted>, )"
       R"("access-group": [{"name": "ro", "community-entry": [{"name": "e1", )"
       R"("community": <redacted>}]}]}}})"},
      {"{\n  \"snmp\": {\n    \"community\":\n      \"Publ1c\",\n    \"network-instance\": [\n"
       "      {\n        \"name\": \"mgmt\"\n      }\n    ]\n  }\n}",
       "{\n  \"snmp\": {\n    \"community\":\n      <redacted>,\n    \"network-instance\": [\n"
       "      {\n        \"name\": \"mgmt\"\n      }\n    ]\n  }\n}"},
      // An object of one community: all of it goes, names and values.
      {R"({"snmp": {"community": {"name": "N3t", "authorization": "read-only"}}})",
       R"({"snmp": {"community": {<redacted>: <redacted>, <redacted>: <redacted>}}})"},
      // Communities by their key, in a list, and a list of them.
      {R"({"snmp": {"community": [{"name": "N3t", "authorization": "read-only", )"
       R"("clients": [{"name": "10.0.0.0/8"}]}], "trap-group": [{"name": "TG1"}], )"
       R"("v3": {"snmp-community": [{"community-index": "I", "community-name": "$9$Y"}]}}})",
       R"({"snmp": {"community": [{"name": <redacted>, "authorization": "read-only", )"
       R"("clients": [{"name": "10.0.0.0/8"}]}], "trap-group": [{"name": <redacted>}], )"
       R"("v3": {"snmp-community": [{"community-index": "I", "community-name": <redacted>}]}}})"},
      {R"({"snmp": {"community": ["C1", 12345, "C3"], "trap-community": null}})",
       R"({"snmp": {"community": [<redacted>, <redacted>, <redacted>], "trap-community": <redacted>}})"},
      // A value holding a secret's word goes whole; in another member's value the secret ends at
      // the closing quote, so the members after it read as before.
      {R"({"snmp": {"community": "password x"}})", R"({"snmp": {"community": <redacted>}})"},
      {R"({"snmp": {"location": "key a\"b 4", "community": "C"}})",
       R"({"snmp": {"location": "key <redacted> 4", "community": <redacted>}})"},
      {"{\"snmp\": {\"contact\": \"noc password x\",\n  \"community\": \"C\"}}",
       "{\"snmp\": {\"contact\": \"noc password <redacted>\",\n  \"community\": <redacted>}}"},
      // No secrets: BGP communities outside "snmp", before it opens and after it closes, and what
      // only looks like it.
      {R"({"community": "65000:1", "snmp": {"location": "rack 4"}, "policy": {"community": )"
       R"("65000:2", "community-list": {"CL": {"rule": {"10": {"regex": "65000:1"}}}}}})",
       R"({"community": "65000:1", "snmp": {"location": "rack 4"}, "policy": {"community": )"
       R"("65000:2", "community-list": {"CL": {"rule": {"10": {"regex": "65000:1"}}}}}})"},
      {R"({"routing-policy": {"community-set": [{"name": "cs1", "member": ["65000:1"]}]}})",
       R"({"routing-policy": {"community-set": [{"name": "cs1", "member": ["65000:1"]}]}})"},
      {R"({"snmp-server": {"community": "65000:1"}, "x": {"snmp": 1, "community": "65000:2"}})",
       R"({"snmp-server": {"community": "65000:1"}, "x": {"snmp": 1, "community": "65000:2"}})"},
      {"snmp {\n  \"community\": \"65000:1\"\n}", "snmp {\n  \"community\": \"65000:1\"\n}"},
  };
  for (const auto& c : cases) expectMasked(c);
  // In XML text, a document inside one element; the next tag starts afresh.
  const MaskCase xml[] = {
      {"<configuration-json>{\"snmp\": {\"community\": [{\"name\": \"N3t\"}]}}"
       "</configuration-json>",
       "<configuration-json>{\"snmp\": {\"community\": [{\"name\": <redacted>}]}}"
       "</configuration-json>"},
      {"<a>{\"snmp\": {</a><b>\"community\": \"65000:1\"</b>",
       "<a>{\"snmp\": {</a><b>\"community\": \"65000:1\"</b>"},
  };
  for (const auto& c : xml) {
    SCOPED_TRACE(c.in);
    const std::string once = RedactSecrets(c.in, BareValue::ToBlank, Markup::kXml);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(RedactSecrets(once, BareValue::ToBlank, Markup::kXml), once);
  }
}

// Junos XML: every element of the secret family, and the SNMP communities and trap groups by
// their key; a BGP community and the names around a secret stay.
TEST(RedactSecrets, JunosXMLElements) {
  const MaskCase cases[] = {
      {"<archive-sites><name>scp://u@h/p</name><password>S3 c</password></archive-sites>",
       "<archive-sites><name>scp://u@h/p</name><password><redacted></password></archive-sites>"},
      {"<client><name>C</name><chap-secret>$9$X</chap-secret></client>",
       "<client><name>C</name><chap-secret><redacted></chap-secret></client>"},
      {"<snmp><community><name>N3tw0rk</name><authorization>read-only</authorization>"
       "</community><trap-group><group-name>TG1</group-name><targets><name>10.0.0.1</name>"
       "</targets></trap-group><v3><snmp-community><community-index>I</community-index>"
       "<community-name>$9$Y</community-name></snmp-community></v3></snmp>",
       "<snmp><community><name><redacted></name><authorization>read-only</authorization>"
       "</community><trap-group><group-name><redacted></group-name><targets><name>10.0.0.1"
       "</name></targets></trap-group><v3><snmp-community><community-index>I</community-index>"
       "<community-name><redacted></community-name></snmp-community></v3></snmp>"},
      {"<junos:snmp>\n  <community>\n    <name>N3tw0rk</name>\n  </community>\n</junos:snmp>",
       "<junos:snmp>\n  <community>\n    <name><redacted></name>\n  </community>\n"
       "</junos:snmp>"},
      {"<ike><policy><name>IKE-KEY</name><pre-shared-key><ascii-text>$9$W</ascii-text>"
       "</pre-shared-key></policy></ike>",
       "<ike><policy><name>IKE-KEY</name><pre-shared-key><redacted></pre-shared-key></policy>"
       "</ike>"},
      {"<group><name>G</name><authentication-key>$9$Z</authentication-key></group>",
       "<group><name>G</name><authentication-key><redacted></authentication-key></group>"},
      {"<user><name>ops</name><authentication><plain-text-password-value>S3 c"
       "</plain-text-password-value></authentication></user>",
       "<user><name>ops</name><authentication><plain-text-password-value><redacted>"
       "</plain-text-password-value></authentication></user>"},
      // Junos login password rules: their options stay; anything else under them goes.
      {"<system><login><password><minimum-length>8</minimum-length><format>sha512</format>"
       "</password><user><name>u</name><authentication><encrypted-password>$6$x"
       "</encrypted-password></authentication></user></login></system>",
       "<system><login><password><minimum-length>8</minimum-length><format>sha512</format>"
       "</password><user><name>u</name><authentication><encrypted-password><redacted>"
       "</encrypted-password></authentication></user></login></system>"},
      {"<system><login><password>S3cret<other>x</other></password></login></system>",
       "<system><login><password><redacted><other><redacted></other></password></login>"
       "</system>"},
      {"<login><password><format>sha512</format></password></login>",
       "<login><password><redacted></password></login>"},
      // Unclosed, up to the next tag; a stray closing tag closes nothing.
      {"<secret>a</b>b<x/>", "<secret><redacted></b>b<x/>"},
      {"<snmp></community><community><name>N</name>",
       "<snmp></community><community><name><redacted></name>"},
      // No secrets.
      {"<policy-options><community><name>C</name><members>65000:1</members></community>"
       "<policy-statement><name>P</name><then><community><add/><community-name>C"
       "</community-name></community></then></policy-statement></policy-options>",
       "<policy-options><community><name>C</name><members>65000:1</members></community>"
       "<policy-statement><name>P</name><then><community><add/><community-name>C"
       "</community-name></community></then></policy-statement></policy-options>"},
      {"<snmp><location>rack 4</location><contact>noc</contact></snmp>",
       "<snmp><location>rack 4</location><contact>noc</contact></snmp>"},
      {"<key-chain><name>KC</name></key-chain><keyword>k</keyword><secrets>s</secrets>",
       "<key-chain><name>KC</name></key-chain><keyword>k</keyword><secrets>s</secrets>"},
      {"<!-- <password> --><x>a</x><![CDATA[<secret>]]>y",
       "<!-- <password> --><x>a</x><![CDATA[<secret>]]>y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = RedactSecrets(c.in, BareValue::ToBlank, Markup::kXml);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(RedactSecrets(once, BareValue::ToBlank, Markup::kXml), once);
  }
}

// A secret holding a quote, a backslash or markup, in every form a router writes or echoes it:
// nothing of it survives, in plain text and in XML text.
TEST(RedactSecrets, SecretsHoldingQuotesAndMarkup) {
  const std::string tail = "ZrTu8wSecretTail";
  const std::vector<std::string> inside = {"\"", "'", "\\", "&", "<", ">", "\"'", "\\\""};
  // Junos and a JSON string escape a quote and a backslash; XML escapes markup, once or twice.
  const auto backslashed = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  const auto xmlEscaped = [](const std::string& s, bool quotes) {
    std::string out;
    for (char c : s) {
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c == '"' && quotes) {
        out += "&quot;";
      } else {
        out += c;
      }
    }
    return out;
  };
  for (const std::string& in : inside) {
    const std::string secret = "Xq" + in + tail;
    const std::vector<std::string> lines = {
        // As Junos writes it, and as a text that substituted it unescaped reads.
        "set protocols bgp group G authentication-key \"" + backslashed(secret) + "\"",
        "set protocols bgp group G authentication-key \"" + secret + "\"",
        "set protocols bgp group G authentication-key \"" + secret + "\"; ## SECRET-DATA",
        "authentication-key \"" + secret + "\" is invalid",
        "neighbor 10.0.0.1 password " + secret,
        "{\"password\": \"" + backslashed(secret) + "\", \"x\": 1}",
        "set protocols bgp neighbor 10.0.0.1 password '" + secret + "'",
    };
    for (const std::string& line : lines) {
      const std::vector<std::pair<std::string, Markup>> texts = {
          {line, Markup::kNone},
          {"<error-message>" + xmlEscaped(line, false) + "</error-message>", Markup::kXml},
          {"<error-message>" + xmlEscaped(line, true) + "</error-message>", Markup::kXml},
          {"<error-message>" + xmlEscaped(xmlEscaped(line, false), false) + "</error-message>",
           Markup::kXml},
      };
      for (const auto& [text, markup] : texts) {
        SCOPED_TRACE(text);
        const std::string once = RedactSecrets(text, BareValue::ToBlank, markup);
        EXPECT_EQ(once.find(tail), std::string::npos) << once;
        EXPECT_NE(once.find("<redacted>"), std::string::npos) << once;
        EXPECT_EQ(RedactSecrets(once, BareValue::ToBlank, markup), once);
      }
    }
  }
  const MaskCase cases[] = {
      {R"(authentication-key "Xq"Zr Tu"; x)", "authentication-key <redacted>; x"},
      {R"(authentication-key "Xq"Zr"; x)", "authentication-key <redacted>; x"},
      {R"(authentication-key &quot;Xq\&quot;Zr&quot; x)", "authentication-key <redacted> x"},
      {R"(authentication-key &quot;Xq&quot;Zr&quot; x)", "authentication-key <redacted> x"},
      {"password 'it's' x", "password <redacted> x"},
      // A quote closed before a mark that ends a value closed it.
      {R"(secret "a"; "b")", R"(secret <redacted>; "b")"},
      {R"(x (password "a") y)", R"(x (password <redacted>) y)"},
  };
  for (const auto& c : cases) expectMasked(c);
}

// The modes callers mask in: plain text (FRR, VyOS, RouterOS, EOS, IOS XR, SR Linux), IOS's rest
// of the line, and XML text (Junos NETCONF replies).
enum Modes : unsigned { kPlain = 1, kIOS = 2, kXmlText = 4, kAll = 7 };

struct ModeCase {
  const char* in;
  const char* want;
  unsigned modes;
};

void expectMaskedIn(const ModeCase& c) {
  struct Mode {
    unsigned bit;
    BareValue bare;
    Markup markup;
  };
  constexpr Mode kModes[] = {{kPlain, BareValue::ToBlank, Markup::kNone},
                             {kIOS, BareValue::ToLineEnd, Markup::kNone},
                             {kXmlText, BareValue::ToBlank, Markup::kXml}};
  for (const Mode& m : kModes) {
    if ((c.modes & m.bit) == 0) continue;
    SCOPED_TRACE(std::string(c.in) + " (mode " + std::to_string(m.bit) + ")");
    const std::string once = RedactSecrets(c.in, m.bare, m.markup);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(RedactSecrets(once, m.bare, m.markup), once);
  }
}

// Secrets outside the word-and-value shape: MACsec keys after "cak", a password after a colon,
// HTTP credentials, VyOS paths written as lists, PEM private keys.
TEST(RedactSecrets, SecretsOfTheirOwnShape) {
  const ModeCase cases[] = {
      // MACsec: the key after "cak" in either order; the key's name stays.
      {"set security macsec connectivity-association CA1 pre-shared-key cak \"$9$MacsecCak\"",
       "set security macsec connectivity-association CA1 pre-shared-key cak <redacted>",
       kPlain | kXmlText},
      {"set security macsec connectivity-association CA1 pre-shared-key ckn abcd cak "
       "\"$9$MacsecCak\"",
       "set security macsec connectivity-association CA1 pre-shared-key ckn abcd cak <redacted>",
       kPlain | kXmlText},
      {"set security macsec connectivity-association CA1 pre-shared-key cak \"$9$MacsecCak\" ckn "
       "abcd",
       "set security macsec connectivity-association CA1 pre-shared-key cak <redacted> ckn abcd",
       kPlain | kXmlText},
      {"pre-shared-key {\n    ckn abcd;\n    cak \"$9$MacsecCak\"; ## SECRET-DATA\n}",
       "pre-shared-key {\n    ckn abcd;\n    cak <redacted>; ## SECRET-DATA\n}", kPlain | kXmlText},
      {R"({"cak": "MacsecCak", "ckn": "abcd"})", R"({"cak": <redacted>, "ckn": "abcd"})", kAll},
      // A password after a colon, when a value follows on its line; a prompt stays.
      {"password: YamlPw\nuser: u", "password: <redacted>\nuser: u", kAll},
      {"  - router_id: r1\n    password: \"Yaml Pw\"\n",
       "  - router_id: r1\n    password: <redacted>\n", kPlain | kXmlText},
      {"Password: ExecPw\r\nR1#", "Password: <redacted>\r\nR1#", kAll},
      {"Password: Exec Pw", "Password: <redacted>", kIOS},
      {"rpc error: code = InvalidArgument desc = bad value for password: \"SrlErrPw\" in x",
       "rpc error: code = InvalidArgument desc = bad value for password: <redacted> in x", kPlain},
      {"Password:", "Password:", kAll},
      {"Password: ", "Password: ", kAll},
      {"Password: \r\nR1>", "Password: \r\nR1>", kAll},
      {"Username: admin\nPassword:\n", "Username: admin\nPassword:\n", kAll},
      {"key: 1\nname: x", "key: 1\nname: x", kAll},
      {R"({"msg": "bad password: ", "x": 1})", R"({"msg": "bad password: ", "x": 1})", kAll},
      {R"({"msg": "password: S3 cr", "x": 1})", R"({"msg": "password: <redacted> cr", "x": 1})",
       kPlain | kXmlText},
      // HTTP credentials, as a header and as a JSON member; another header or scheme stays.
      {"> Authorization: Bearer eyJhbGciOi.eyJzdWIi.SflKxw\r\n> Accept: */*",
       "> Authorization: Bearer <redacted>\r\n> Accept: */*", kAll},
      {"authorization: basic YWRtaW46cGFzcw== x", "authorization: basic <redacted> x",
       kPlain | kXmlText},
      {R"({"Authorization": "Basic YWRtaW46cGFzcw==", "Accept": "*/*"})",
       R"({"Authorization": "Basic <redacted>", "Accept": "*/*"})", kAll},
      {"WWW-Authenticate: Basic realm=x\nset snmp community C authorization read-only",
       "WWW-Authenticate: Basic realm=x\nset snmp community <redacted> authorization read-only",
       kPlain},
      {"Authorization: Bearer", "Authorization: Bearer", kAll},
      // A proxy's credentials are the same.
      {"> Proxy-Authorization: Basic YWRtaW46cGFzcw==\r\n> Accept: */*",
       "> Proxy-Authorization: Basic <redacted>\r\n> Accept: */*", kAll},
      {"proxy-authorization: bearer eyJhbGciOi.eyJzdWIi x",
       "proxy-authorization: bearer <redacted> x", kPlain | kXmlText},
      {R"({"Proxy-Authorization": "Bearer eyJhbGciOi", "Accept": "*/*"})",
       R"({"Proxy-Authorization": "Bearer <redacted>", "Accept": "*/*"})", kAll},
      {R"(error: {\"proxy-authorization\": \"Basic YWRtaW46cGFzcw==\", \"x\": 1})",
       R"(error: {\"proxy-authorization\": \"Basic <redacted> \"x\": 1})", kAll},
      {"Proxy-Authorization: Basic", "Proxy-Authorization: Basic", kAll},
      // VyOS paths as lists: every secret of the list goes, past its forms.
      {R"({"op": "set", "path": ["system", "login", "user", "u", "authentication", )"
       R"("plaintext-password", "VyosApiPw"]})",
       R"({"op": "set", "path": ["system", "login", "user", "u", "authentication", )"
       R"("plaintext-password", <redacted>]})",
       kAll},
      {"Failed to set path ['protocols', 'bgp', 'neighbor', '10.0.0.1', 'password', 'X y']: x",
       "Failed to set path ['protocols', 'bgp', 'neighbor', '10.0.0.1', 'password', <redacted>]: "
       "x",
       kAll},
      {R"(["vpn", "ipsec", "authentication", "psk", "NAME", "secret", "X"])",
       R"(["vpn", "ipsec", "authentication", "psk", <redacted>, "secret", <redacted>])", kAll},
      {R"(["protocols", "isis", "area-password", "md5", "W"], ["x", "password", "secret", "X"])",
       R"(["protocols", "isis", "area-password", "md5", <redacted>], ["x", "password", "secret", )"
       R"(<redacted>])",
       kAll},
      {R"("error": "path [\"protocols\", \"bgp\", \"password\", \"X\"] is invalid")",
       R"("error": "path [\"protocols\", \"bgp\", \"password\", <redacted>] is invalid")", kAll},
      // An SNMP community as a path element, in a list that holds "snmp" before it.
      {R"({"op": "set", "path": ["service", "snmp", "community", "public", "authorization", )"
       R"("ro"]})",
       R"({"op": "set", "path": ["service", "snmp", "community", <redacted>, "authorization", )"
       R"("ro"]})",
       kAll},
      {"Failed to set path ['service', 'snmp', 'community', 'public', 'network', '10.0.0.0/8']: x",
       "Failed to set path ['service', 'snmp', 'community', <redacted>, 'network', '10.0.0.0/8']: "
       "x",
       kAll},
      {R"("error": "path [\"service\", \"snmp\", \"community\", \"public\"] is invalid")",
       R"("error": "path [\"service\", \"snmp\", \"community\", <redacted>] is invalid")", kAll},
      {R"(["service","snmp","trap-target","10.0.0.1","community","Tr4p","port","162"])",
       R"(["service","snmp","trap-target","10.0.0.1","community",<redacted>,"port","162"])", kAll},
      {R"(["service", "snmp", "community", "C1"], ["service", "snmp", "community", "C2"])",
       R"(["service", "snmp", "community", <redacted>], ["service", "snmp", "community", )"
       R"(<redacted>])",
       kAll},
      // A BGP community in a path stays, also after an SNMP path has closed.
      {R"(["policy", "route-map", "RM", "rule", "10", "set", "community", "65000:1"])",
       R"(["policy", "route-map", "RM", "rule", "10", "set", "community", "65000:1"])", kAll},
      {R"([["service", "snmp"], ["policy", "route-map", "RM", "rule", "10", "set", "community", )"
       R"("65000:1"]])",
       R"([["service", "snmp"], ["policy", "route-map", "RM", "rule", "10", "set", "community", )"
       R"("65000:1"]])",
       kAll},
      {R"(["service", "snmp-server", "community", "65000:1"], ["service", "snmp", "community"])",
       R"(["service", "snmp-server", "community", "65000:1"], ["service", "snmp", "community"])",
       kAll},
      {R"(["interfaces", "wireguard", "wg0", "peer", "P", "public-key", "K1="])",
       R"(["interfaces", "wireguard", "wg0", "peer", "P", "public-key", "K1="])", kAll},
      {R"(["policy", "route-map", "nbrk-key", "rule", "10"])",
       R"(["policy", "route-map", "nbrk-key", "rule", "10"])", kAll},
      {R"(["security", "key", "chain", "KC"], "a password", "b")",
       R"(["security", "key", "chain", "KC"], "a password", "b")", kAll},
      // PEM: private keys only, of every kind; without an end line, to the text's end.
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq3Ks==\n-----END RSA PRIVATE KEY-----\n",
       "-----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE KEY-----\n", kAll},
      {"loaded:\r\n-----BEGIN EC PRIVATE KEY-----\r\nMHcCAQEEI\r\n-----END EC PRIVATE KEY-----",
       "loaded:\r\n-----BEGIN EC PRIVATE KEY-----\r\n<redacted>\r\n-----END EC PRIVATE KEY-----",
       kAll},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJ\n-----END ENCRYPTED PRIVATE KEY-----",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\n<redacted>\n-----END ENCRYPTED PRIVATE KEY-----",
       kAll},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r\n-----END OPENSSH PRIVATE KEY-----",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n-----END OPENSSH PRIVATE KEY-----", kAll},
      {"-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\npassword x\n\nMIIE\n",
       "-----BEGIN PRIVATE KEY-----\n<redacted>\n", kAll},
      {R"({"key": "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", "x": 1})",
       R"({"key": <redacted>, "x": 1})", kAll},
      {R"({"pem": "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n", "x": 1})",
       R"({"pem": "-----BEGIN PRIVATE KEY-----\n<redacted>\n-----END PRIVATE KEY-----\n", "x": 1})",
       kAll},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
       "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"
       "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
       "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"
       "-----BEGIN RSA PRIVATE KEY-----\n<redacted>\n-----END RSA PRIVATE KEY-----",
       kAll},
      {"-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----", kAll},
  };
  for (const auto& c : cases) expectMaskedIn(c);
}

// Ids and names that only stand where a secret would: they stay, and only these; a number after
// "key" anywhere else may be an encryption type or an all-digit secret.
TEST(RedactSecrets, KeyIdsAndOptionNamesStay) {
  const ModeCase cases[] = {
      // NTP key ids.
      {"ntp server 10.0.0.1 key 1", "ntp server 10.0.0.1 key 1", kAll},
      {"ntp server vrf MGMT 10.0.0.1 key 12 prefer source Loopback0",
       "ntp server vrf MGMT 10.0.0.1 key 12 prefer source Loopback0", kAll},
      {"ntp peer 10.0.0.2 key 2", "ntp peer 10.0.0.2 key 2", kAll},
      {"ntp trusted-key 1", "ntp trusted-key 1", kAll},
      {"ntp trusted-key 1 - 5\nntp authentication-key 1 md5 K3y 7",
       "ntp trusted-key 1 - 5\nntp authentication-key 1 md5 <redacted>", kIOS},
      {"ntp trusted-key 1 - 5\nntp authentication-key 1 md5 K3y",
       "ntp trusted-key 1 - 5\nntp authentication-key 1 md5 <redacted>", kPlain},
      {"set system ntp server 10.0.0.1 key 1", "set system ntp server 10.0.0.1 key 1",
       kPlain | kXmlText},
      {"set system ntp trusted-key 1", "set system ntp trusted-key 1", kPlain | kXmlText},
      // A key chain's key ids, where the line above shows the chain.
      {"key chain KC\n key 1\n  key-string 7 0822455D0A16\n key 2\n  key-string 7 060506\n!\n",
       "key chain KC\n key 1\n  key-string 7 <redacted>\n key 2\n  key-string 7 <redacted>\n!\n",
       kPlain | kIOS},
      {"key chain KC\r\n key 1\r\n  key-string S3cret\r\n",
       "key chain KC\r\n key 1\r\n  key-string <redacted>\r\n", kPlain | kIOS},
      {"set security authentication-key-chains key-chain KC key 0 secret \"$9$X\"",
       "set security authentication-key-chains key-chain KC key 0 secret <redacted>",
       kPlain | kXmlText},
      // Crypto key operations that carry no secret.
      {"crypto key generate rsa modulus 2048", "crypto key generate rsa modulus 2048", kAll},
      {"crypto key generate rsa general-keys label R1 modulus 4096",
       "crypto key generate rsa general-keys label R1 modulus 4096", kPlain | kIOS},
      {"crypto key zeroize rsa R1", "crypto key zeroize rsa R1", kPlain | kIOS},
      // Junos login password rules.
      {"set system login password minimum-length 8", "set system login password minimum-length 8",
       kPlain | kXmlText},
      {"set system login password format sha512", "set system login password format sha512",
       kPlain | kXmlText},
      {"set system login password change-type character-sets",
       "set system login password change-type character-sets", kPlain | kXmlText},
      {"delete system login password maximum-lifetime",
       "delete system login password maximum-lifetime", kPlain | kXmlText},
      // IOS's message.
      {"% Password expiry warning", "% Password expiry warning", kAll},
      {"R1#show x\r\n% Password expiry warning\r\nR1#",
       "R1#show x\r\n% Password expiry warning\r\nR1#", kAll},
      // Everywhere else the number and the word after them stay masked.
      {"tacacs-server key 7 0822455D0A16", "tacacs-server key 7 <redacted>", kAll},
      {"crypto isakmp key 6 AbCdEf address 10.0.0.2", "crypto isakmp key 6 <redacted>", kIOS},
      {"crypto isakmp key 6 AbCdEf address 10.0.0.2",
       "crypto isakmp key 6 <redacted> address 10.0.0.2", kPlain},
      {"tacacs-server key 12345678", "tacacs-server key <redacted>", kAll},
      {"tacacs server T\n address ipv4 10.0.0.1\n key 12345678\n",
       "tacacs server T\n address ipv4 10.0.0.1\n key <redacted>\n", kPlain | kIOS},
      {"tacacs server T\n key 1\n", "tacacs server T\n key <redacted>\n", kPlain | kIOS},
      {" key 1", " key <redacted>", kAll},  // one line alone: its parent unknown
      {" key 1\n  key-string 7 K", " key <redacted>\n  key-string 7 <redacted>", kPlain | kIOS},
      {"key chain KC\n!\n key 1", "key chain KC\n!\n key <redacted>", kPlain | kIOS},
      {"key chain KC\n other\n  key 3", "key chain KC\n other\n  key <redacted>", kPlain | kIOS},
      {"key chain KC\n key 1 7 0822", "key chain KC\n key 1 7 <redacted>", kPlain},
      {"key chain KC\n key 1 S3cret", "key chain KC\n key 1 <redacted>", kPlain | kIOS},
      {"ntp key 1", "ntp key <redacted>", kAll},
      {"server 10.0.0.1 key 1", "server 10.0.0.1 key <redacted>", kAll},
      {"ntp server 10.0.0.1 key S3cret", "ntp server 10.0.0.1 key <redacted>", kPlain},
      {"crypto key import rsa R1 pem terminal PassPhr4se", "crypto key <redacted>", kAll},
      {"crypto key export rsa R1 pem terminal 3des PassPhr4se", "crypto key <redacted>", kAll},
      {"crypto key generate", "crypto key generate", kAll},
      {"set system login password S3cret", "set system login password <redacted>",
       kPlain | kXmlText},
      {"set system login user u password minimum-length",
       "set system login user u password <redacted>", kPlain | kXmlText},
      {"set protocols bgp group G password format", "set protocols bgp group G password <redacted>",
       kPlain | kXmlText},
      {"% Password expiry warning now", "% Password <redacted>", kIOS},
      {"x % Password expiry warning", "x % Password <redacted> warning", kPlain},
  };
  for (const auto& c : cases) expectMaskedIn(c);
}

}  // namespace
}  // namespace nimbrook::drivers
