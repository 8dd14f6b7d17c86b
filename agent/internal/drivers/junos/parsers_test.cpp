/*
 * Exercises the Junos driver's text readers through table-driven gtest cases. The deploy helpers
 * covered judge managed names, diffs, missing policies, commit history and clean-out deletes. The
 * other readers covered are a secret redactor, readers of set-format configuration, and XML
 * readers for state collection, discovery and routing-instance mapping. Inputs are string
 * literals, the shared kSetConfig fixture, or strings built by small lambdas, so each test stands
 * alone. The expectations pin down ordering, trimming, deduplication and what near-miss input must
 * yield, so a changed rule fails a named case.
 */
#include "internal/drivers/junos/parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbrook::junos {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// ---- deploy helpers ----

TEST(DeployHelpers, ManagedNames) {
  // Each row pairs a name with whether it counts as managed. A dash-ended prefix must sit at the
  // very start: "PFX-" alone qualifies, while "PFX" and "x-nbrk-a" do not. Case matters per
  // prefix: "nbrk-" and "NBRK-" match but "Nbrk-x" does not, and PEER-, COM- and CAT- match only
  // in upper case.
  struct Case {
    const char* name;
    bool managed;
  } cases[] = {
      {"PFX-", true},   {"PFX", false},   {"nbrk-x", true},  {"nbrk", false},     {"Nbrk-x", false},
      {"NBRK-x", true}, {"PEER-a", true}, {"peer-a", false}, {"COM-a", true},     {"com-a", false},
      {"CAT-", true},   {"CAT", false},   {"", false},       {"x-nbrk-a", false},
  };
  // The name is streamed into the failure message because every row shares this one assertion
  // line.
  for (const auto& c : cases) EXPECT_EQ(isManagedJunosName(c.name), c.managed) << c.name;
  // Managed and counted are separate questions: a COM- name is managed but not counted, while a
  // PEER- name is both.
  EXPECT_FALSE(isCountedManagedName("COM-a"));
  EXPECT_TRUE(isCountedManagedName("PEER-a"));
}

TEST(DeployHelpers, HasConfigChanges) {
  // Rows fix which diff text means a change. Blank text and an empty configuration-output wrapper
  // do not. A plus or minus marker counts alone or before a statement, even indented, but not
  // before an XML tag. set, delete, activate and deactivate count only as whole words, so "setx"
  // and "deleted x" do not. An [edit ...] header alone does not.
  struct Case {
    const char* text;
    bool change;
  } cases[] = {
      {"", false},
      {"\n \n\t\n", false},
      {"<configuration-output>\n</configuration-output>", false},
      {"+<foo/>\n-<bar>", false},
      {"-", true},
      {"+", true},
      {"  + set x", true},
      {"set x", true},
      {"setx", false},
      {"delete x", true},
      {"deleted x", false},
      {"deactivate x", true},
      {"activate x", true},
      {"[edit system]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasConfigChanges(c.text), c.change) << c.text;
}

// Surrounding blank text adds no lines, and empty text still counts as one. "a\nb\n" gives 2
// because its trailing newline opens no line, while the empty middle line of "a\n\nb" makes 3.
TEST(DeployHelpers, CountLines) {
  EXPECT_EQ(countLines(""), 1);
  EXPECT_EQ(countLines("  \n "), 1);
  EXPECT_EQ(countLines("a\nb\n"), 2);
  EXPECT_EQ(countLines("a\n\nb"), 3);
}

// missingPolicies takes set-format lines and a policy-options XML reply and returns the
// policy-statement names the lines define that the reply lacks. Only whole names of
// policy-statement elements count as present.
TEST(DeployHelpers, MissingPoliciesComparesWholeNames) {
  // Synthetic policy-options reply: names that begin with the wanted ones, a prefix list and a
  // community named exactly like wanted policies, a term named like one, and the controls.
  const std::string running =
      "<configuration><policy-options>"
      "<prefix-list><name>nbrk-pl-own-v4</name><prefix-list-item><name>10.0.0.0/8</name>"
      "</prefix-list-item></prefix-list>"
      "<prefix-list><name>nbrk-pl-same</name></prefix-list>"
      "<policy-statement>\n  <name>nbrk-in-transit</name><term><name>nbrk-term</name></term>"
      "</policy-statement>"
      "<policy-statement><name> PEER-IMPORT </name></policy-statement>"
      "<policy-statement junos:changed=\"changed\"><name>nbrk-out</name></policy-statement>"
      "<policy-statement><name>A&amp;B</name></policy-statement>"
      "<community><name>nbrk-comm</name><members>65000:1</members></community>"
      "</policy-options></configuration>";
  // Each row builds one set line for its name and expects exactly one missing entry or none. A
  // prefix of a present name, a same-named prefix list, community or inner term, and a cut-short
  // name like PEER-IMP are all reported missing.
  struct Case {
    const char* name;
    bool missing;
  } cases[] = {
      {"nbrk-in", true},       // only nbrk-in-transit holds it
      {"nbrk-pl-own", true},   // only a longer prefix list holds it
      {"nbrk-pl-same", true},  // a prefix list of that very name is no policy
      {"nbrk-comm", true},     // nor is a community
      {"nbrk-term", true},     // nor a term inside another policy
      {"PEER-IMP", true},
      {"PEER-IMPORT", false},  // the controls: whole names present,
                               // trimmed, attributes allowed
      {"nbrk-out", false},
      {"nbrk-in-transit", false},
      {"A&B", false},
  };
  for (const auto& c : cases) {
    // The built line ends in a newline, so the reader has to accept a terminated last line as well
    // as the unterminated one tested further down.
    const std::string line =
        std::string("set policy-options policy-statement ") + c.name + " then accept\n";
    EXPECT_EQ(missingPolicies(line, running).size(), c.missing ? 1u : 0u) << c.name;
  }
  // Only policy-statement names are listed, in reply order. Spaces are trimmed, an attribute on
  // the element is tolerated and &amp; is decoded to &. The term name inside nbrk-in-transit is
  // not listed.
  EXPECT_THAT(policyStatementNames(running),
              ElementsAre("nbrk-in-transit", "PEER-IMPORT", "nbrk-out", "A&B"));
  // A line with nothing after the keyword, or one starting with a space, defines no policy. X is
  // therefore not reported, even though the reply lacks it.
  EXPECT_THAT(missingPolicies("set policy-options policy-statement \n"
                              "set policy-options policy-statement\n"
                              " set policy-options policy-statement X then accept\n",
                              running),
              IsEmpty());
  // Names come back once per line in line order with repeats kept, so A appears three times. The
  // carriage return before B's newline is not part of its name, and the last line needs no
  // newline.
  EXPECT_THAT(missingPolicies("set policy-options policy-statement A term 1 then accept\n"
                              "set policy-options policy-statement B then accept\r\n"
                              "set policy-options policy-statement A term 2 then reject\n"
                              "set policy-options policy-statement A then accept",
                              running),
              ElementsAre("A", "B", "A", "A"));
  // Nothing read is nothing present, and a reply cut short keeps what came whole.
  EXPECT_THAT(missingPolicies("set policy-options policy-statement PEER-IMPORT then accept\n", ""),
              ElementsAre("PEER-IMPORT"));
  // A policy-statement whose name element is cut off mid-tag is dropped, while the complete X
  // before it survives.
  EXPECT_THAT(policyStatementNames("<policy-statement><name>X</name></policy-statement>"
                                   "<policy-statement><name>Y</na"),
              ElementsAre("X"));
}

// The objects a revert's clean-out would delete: children of policy-options of the five kinds,
// by their own managed name, whatever names the terms inside them mention.
TEST(DeployHelpers, ManagedPolicyObjects) {
  // The configuration sits inside rpc-reply and data with namespace attributes. The PFX-REF and
  // COM-REF references inside a term's from block, and the nbrk-t term name, must not surface as
  // objects of their own.
  const std::string reply =
      "<rpc-reply xmlns:junos=\"http://xml.juniper.net/junos/23.4R1/junos\"><data>"
      "<configuration junos:commit-seconds=\"1\"><policy-options>"
      "<prefix-list><name> PFX-A </name><prefix-list-item><name>10.0.0.0/8</name>"
      "</prefix-list-item></prefix-list>"
      "<policy-statement><name>PEER-IN</name><term><name>nbrk-t</name><from>"
      "<prefix-list><name>PFX-REF</name></prefix-list><community>COM-REF</community>"
      "</from></term></policy-statement>"
      "<policy-statement><name>OPERATOR</name></policy-statement>"
      "<route-filter-list><name>nbrk-rf</name></route-filter-list>"
      "<as-path-group><name>CAT-1</name></as-path-group>"
      "<as-path><name>nbrk-ap</name><path>65000</path></as-path>"
      "<community><name>COM-X</name><members>65000:1</members></community>"
      "</policy-options></configuration></data></rpc-reply>";
  // Entries are "kind name" strings in reply order, with names trimmed (" PFX-A " becomes
  // "PFX-A"). The as-path nbrk-ap is left out although its name is managed, as is the unmanaged
  // OPERATOR statement.
  EXPECT_THAT(
      managedPolicyObjects(reply),
      Optional(ElementsAre("prefix-list PFX-A", "policy-statement PEER-IN",
                           "route-filter-list nbrk-rf", "as-path-group CAT-1", "community COM-X")));
  // A reply with no policy-options at all is a definite empty answer, held in an engaged optional.
  EXPECT_THAT(managedPolicyObjects("<rpc-reply><data/></rpc-reply>"), Optional(IsEmpty()));
  // A policy-options block that opens but never closes gives nullopt, which keeps an unreadable
  // reply apart from one that has nothing managed in it.
  EXPECT_EQ(managedPolicyObjects("<rpc-reply><data><policy-options>"), std::nullopt);
  // Set lines are read for the same kinds. PEER-IN appears once despite two lines, and the quotes
  // around COM-X are stripped. The as-path line, OPERATOR, the delete line and the nameless
  // prefix-list line add nothing.
  EXPECT_THAT(artifactPolicyObjects("set policy-options policy-statement PEER-IN term a then "
                                    "accept\n"
                                    "set policy-options policy-statement PEER-IN then reject\n"
                                    "set policy-options community \"COM-X\" members 65000:1\n"
                                    "set policy-options as-path nbrk-ap 65000\n"
                                    "set policy-options policy-statement OPERATOR then accept\n"
                                    "delete policy-options prefix-list PFX-A\n"
                                    "set policy-options prefix-list\n"),
              ElementsAre("policy-statement PEER-IN", "community COM-X"));
}

TEST(DeployHelpers, CommitHistory) {
  // Builds one commit-history element. The comment element is written only when the comment is
  // non-empty, and extra XML goes after it so cases can add the router's commit-confirmed mark.
  // Every entry carries the same junos:seconds value, which the window-end checks add to.
  auto entry = [](int seq, const std::string& comment, const std::string& more = "") {
    return "<commit-history><sequence-number>" + std::to_string(seq) +
           "</sequence-number><user>admin</user><client>netconf</client>"
           "<date-time junos:seconds=\"1767225600\">2026-01-01 00:00:00 UTC</date-time>" +
           (comment.empty() ? "" : "<comment>" + comment + "</comment>") + more +
           "</commit-history>";
  };
  // pending and plain are both sequence 0 and differ only in their comment.
  const std::string pending = entry(0, "commit confirmed, rollback in 5mins");
  const std::string plain = entry(0, "");
  // The fields are the display name, the reply, whether any complete entry was read, whether the
  // newest entry is a pending commit confirmed, its window in minutes and whether the router's own
  // element marked it. The newest entry is picked by sequence number, not position. In "listed
  // oldest first" the sequence-0 entry comes last yet is the one judged, and in "confirmed since"
  // the older confirmed commit leaves nothing pending.
  struct Case {
    const char* name;
    std::string reply;
    bool entries;
    bool confirmed;   // the newest entry is a commit confirmed
    int64_t minutes;  // its window; 0: not given
    // Marked holds only when an element named exactly commit-confirmed is present. A comment
    // naming no minutes is not pending at all, while a mark without minutes is pending with a
    // window of 0.
    bool marked;
  } cases[] = {
      {"empty", "", false, false, 0, false},
      {"refusal text", "<rpc-error><error-message>denied</error-message></rpc-error>", false, false,
       0, false},
      {"newest pending", "<commit-information>" + pending + entry(1, "") + "</commit-information>",
       true, true, 5, false},
      {"listed oldest first", entry(1, "") + pending, true, true, 5, false},
      {"confirmed since", plain + entry(1, "commit confirmed, rollback in 5mins"), true, false, 0,
       false},
      {"spaced minutes", entry(0, "commit confirmed, rollback in 10 mins"), true, true, 10, false},
      {"no minutes", entry(0, "commit confirmed, rollback in mins"), true, false, 0, false},
      {"other comment", entry(0, "nbrk deploy"), true, false, 0, false},
      {"unclosed", "<commit-history><comment>commit confirmed, rollback in 5mins</comment>", false,
       false, 0, false},
      // The router's own mark, with or without words of its own.
      {"marked", entry(0, "", "<commit-confirmed/>"), true, true, 0, true},
      {"marked with its window",
       entry(0, "",
             "<commit-confirmed>rollback in 3 mins"
             "</commit-confirmed>"),
       true, true, 3, true},
      {"marked and commented",
       entry(0, "commit confirmed, rollback in 5mins", "<commit-confirmed/>"), true, true, 5, true},
      {"a longer element is no mark", entry(0, "", "<commit-confirmed-by>x</commit-confirmed-by>"),
       true, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommitHistory h = parseCommitHistory(c.reply);
    // HasEntries needs a complete commit-history element. The unclosed case carries confirmed text
    // yet reads as no entries, as does the rpc-error reply.
    EXPECT_EQ(h.HasEntries, c.entries);
    EXPECT_EQ(h.Pending.has_value(), c.confirmed);
    if (h.Pending) {
      EXPECT_EQ(h.Pending->Minutes, c.minutes);
      EXPECT_EQ(h.Pending->Marked, c.marked);
      // With a window, the end is CommittedAt plus minutes times sixty, so a 5-minute window adds
      // 300 seconds. With no minutes the end is 0, not the commit time.
      EXPECT_EQ(ConfirmWindowEnd(*h.Pending), c.minutes > 0 ? 1767225600 + c.minutes * 60 : 0);
    }
  }
  // Reads the pending entry alone to check the fields copied from it: user, client, the date-time
  // text verbatim, and its junos:seconds attribute as an integer.
  const auto p = parseCommitHistory(pending).Pending;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->User, "admin");
  EXPECT_EQ(p->Client, "netconf");
  EXPECT_EQ(p->DateTime, "2026-01-01 00:00:00 UTC");
  EXPECT_EQ(p->CommittedAt, 1767225600);
  // A zero commit time also gives 0 even with a 5-minute window, so an unknown time never yields a
  // window end of 300.
  EXPECT_EQ(ConfirmWindowEnd(PendingCommit{.CommittedAt = 0, .Minutes = 5}), 0);

  // The router's clock comes from the junos:seconds attribute of current-time's date-time. A
  // date-time without that attribute, or empty input, gives 0.
  EXPECT_EQ(parseRouterTime("<system-uptime-information><current-time><date-time "
                            "junos:seconds=\"1767225700\">2026-01-01 00:01:40 UTC</date-time>"
                            "</current-time></system-uptime-information>"),
            1767225700);
  EXPECT_EQ(parseRouterTime("<current-time><date-time>no seconds</date-time></current-time>"), 0);
  EXPECT_EQ(parseRouterTime(""), 0);
}

TEST(DeployHelpers, DeleteStatementsOrderAndRepeats) {
  // Empty input gives an empty string. Below, policy-statements are deleted before the
  // as-path-group even though the group comes first, and the repeated nbrk-1 is not collapsed,
  // giving one line per element.
  EXPECT_EQ(deleteStatementsFor(""), "");
  EXPECT_EQ(deleteStatementsFor("<as-path-group><name>CAT-1</name></as-path-group>"
                                "<policy-statement><name>nbrk-1</name></policy-statement>"
                                "<policy-statement><name>nbrk-1</name></policy-statement>"),
            "delete policy-options policy-statement nbrk-1\n"
            "delete policy-options policy-statement nbrk-1\n"
            "delete policy-options as-path-group CAT-1\n");
}

// ---- secrets ----

TEST(Redaction, SecretValuesAreMasked) {
  // Each row pairs raw text with its masked form. In statements, the value after a secret keyword
  // is replaced whole, quoted values with their quotes and escaped quotes, while later words like
  // port 1812 stay; an unquoted value also swallows a trailing semicolon. In XML, a secret
  // element's content is masked up to its closing tag, the next tag or the end, children included,
  // and a secret attribute's value is masked too.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"set protocols bgp group G authentication-key \"s3 cret\"",
       "set protocols bgp group G authentication-key <redacted>"},
      {"set protocols bgp group G authentication-key s3cret",
       "set protocols bgp group G authentication-key <redacted>"},
      {"set system login user u authentication encrypted-password \"$6$abc\"\nset x",
       "set system login user u authentication encrypted-password <redacted>\nset x"},
      {"set protocols ospf area 0 interface ge-0/0/0 authentication simple-password pw",
       "set protocols ospf area 0 interface ge-0/0/0 authentication simple-password <redacted>"},
      {"set system radius-server 10.0.0.1 secret \"r\\\"ad\" port 1812",
       "set system radius-server 10.0.0.1 secret <redacted> port 1812"},
      {"set security ike policy P pre-shared-key ascii-text \"psk\"",
       "set security ike policy P pre-shared-key ascii-text <redacted>"},
      {"set security ike policy P pre-shared-key hexadecimal abcd",
       "set security ike policy P pre-shared-key hexadecimal <redacted>"},
      {"authentication-key \"$9$xyz\"; ## SECRET-DATA",
       "authentication-key <redacted>; ## SECRET-DATA"},
      {"authentication-key $9$xyz; ## SECRET-DATA", "authentication-key <redacted> ## SECRET-DATA"},
      {"<authentication-key>$9$xyz</authentication-key>",
       "<authentication-key><redacted></authentication-key>"},
      {"<secret junos:secret=\"true\">abc</secret><x/>",
       "<secret junos:secret=<redacted>><redacted></secret><x/>"},
      {"<pre-shared-key><ascii-text>psk</ascii-text></pre-shared-key>",
       "<pre-shared-key><redacted></pre-shared-key>"},
      {"<encrypted-password>unterminated", "<encrypted-password><redacted>"},
      {"<simple-password>a b<x/>", "<simple-password><redacted><x/>"},
      // OSPF, IS-IS and SNMPv3 secrets; a key chain's key is masked with its children.
      {"<md5><name>1</name><key>$9$xyz</key></md5>",
       "<md5><name>1</name><key><redacted></key></md5>"},
      {"<level><name>2</name><hello-authentication-key>$9$a</hello-authentication-key></level>",
       "<level><name>2</name><hello-authentication-key><redacted></hello-authentication-key>"
       "</level>"},
      {"<authentication-sha><authentication-key>$9$a</authentication-key></authentication-sha>"
       "<privacy-aes128><privacy-key>$9$b</privacy-key></privacy-aes128>",
       "<authentication-sha><authentication-key><redacted></authentication-key>"
       "</authentication-sha><privacy-aes128><privacy-key><redacted></privacy-key>"
       "</privacy-aes128>"},
      {"<authentication-password>a b</authentication-password>"
       "<privacy-password>c</privacy-password>",
       "<authentication-password><redacted></authentication-password>"
       "<privacy-password><redacted></privacy-password>"},
      {"<key>\n<name>0</name>\n<secret>$9$c</secret>\n</key>", "<key><redacted></key>"},
      // A clear-text login password, as a statement, an element and echoed in an error.
      {"set system login user ops authentication plain-text-password-value \"S3 c\"",
       "set system login user ops authentication plain-text-password-value <redacted>"},
      {"<authentication><plain-text-password-value>S3 c</plain-text-password-value>"
       "</authentication>",
       "<authentication><plain-text-password-value><redacted></plain-text-password-value>"
       "</authentication>"},
      {"<error-message>plain-text-password-value &quot;S3 c&quot; is invalid</error-message>",
       "<error-message>plain-text-password-value <redacted> is invalid</error-message>"},
      // Communities in a JSON configuration, read by its nesting; a policy's name stays.
      {"<configuration-json>{\"configuration\": {\"snmp\": {\"community\": [{\"name\": "
       "\"N3t\", \"authorization\": \"read-only\"}]}}}</configuration-json>",
       "<configuration-json>{\"configuration\": {\"snmp\": {\"community\": [{\"name\": "
       "<redacted>, \"authorization\": \"read-only\"}]}}}</configuration-json>"},
      {"set policy-options policy-statement export-key term T then accept",
       "set policy-options policy-statement export-key term T then accept"},
      {"<key>a<key>b", "<key><redacted><key><redacted>"},
      // What an element held never changes how the text after it reads: masked whole, it leaves
      // the rest as it was.
      {"<key>x=\"</key> password Hun\"ter2c y", "<key><redacted></key> password <redacted> y"},
      {"<simple-password>a password b snmp c<x/>", "<simple-password><redacted><x/>"},
      {"<error-message>authentication-key 'a b' is invalid</error-message>",
       "<error-message>authentication-key <redacted> is invalid</error-message>"},
      {"echo authentication-key &quot;a b&quot; done", "echo authentication-key <redacted> done"},
      {"set x client-secret K", "set x client-secret <redacted>"},
      // Near misses stay as they are.
      {"<authentication-key/>", "<authentication-key/>"},
      {"<authentication-keys>v</authentication-keys>",
       "<authentication-keys>v</authentication-keys>"},
      {"set x authentication-key-chain K", "set x authentication-key-chain K"},
      {"<key-chain><name>KC</name></key-chain><keyword>k</keyword><key/>",
       "<key-chain><name>KC</name></key-chain><keyword>k</keyword><key/>"},
      {"set x secret", "set x secret"},
      {"description \"secrets here\"", "description \"secrets here\""},
      {"", ""},
  };
  // Rows also fix what must not change. A keyword inside a longer word (authentication-keys,
  // authentication-key-chain, export-key), a keyword with no value, an empty element and
  // description text pass through untouched. Masking one element never shifts how the text after
  // it is read.
  for (const auto& c : cases) {
    const std::string once = redactSecrets(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    // A second pass over masked text must change nothing, so the <redacted> left by one pass is
    // not masked again.
    EXPECT_EQ(redactSecrets(once), once) << c.in;
  }
}

// ---- set-format readers ----

// Synthetic: one line or more for each of the seventeen patterns, with near misses.
constexpr char kSetConfig[] =
    "set protocols bgp group CORE neighbor 10.0.0.2 description core\n"  // 1, 2
    "set protocols bgp group CORE neighbor 10.0.0.2 import P1\n"         // 1, 14
    "set protocols bgp group CORE import P1\n"                           // 15 (suppressed)
    "set protocols bgp group CORE import P2\n"                           // 15
    "set protocols bgp group CORE family inet unicast export P3\n"       // 15 with family
    "set protocols bgp group EDGE type external\n"                       // 2
    "set protocols bgp group EDGE neighbor 10.0.1.9 family inet6 unicast export P4\n"  // 14
    " set protocols bgp group HIDDEN neighbor 10.9.9.9\n"                       // not at line start
    "set firewall family inet filter F1 term a from protocol tcp\n"             // 3
    "set firewall family inet filter F1 term b then accept\n"                   // 3 again
    "set firewall family inet6 filter F6 term a then accept\n"                  // 3 (ipv6)
    "set interfaces ge-0/0/0 unit 0 family inet filter input-list [ F1 F2 ]\n"  // 5
    "set interfaces ge-0/0/1 unit 5 family inet6 filter output F6  \n"          // 4
    "set interfaces ge-0/0/1 unit 6 family inet filter output F6 extra\n"       // 4 near miss
    "set protocols ospf area 0.0.0.0 interface all\n"                           // 6
    "set protocols ospf3 area 0.0.0.0 interface ge-0/0/1.5\n"                   // 6 ospf3
    "set routing-instances V1 protocols isis interface ge-0/0/2.0\n"            // 6 instance
    "set policy-options community C1 members 65000:1\n"                         // 7, 12
    "set policy-options community C1 members no-export\n"                       // 7 canonical
    "set policy-options community \"C2\" members 65000:2\n"                     // 12 quoted
    "set policy-options as-path-group AG as-path a1 \"^65000 .*\"\n"            // 8, 13
    "set policy-options as-path-group AG as-path a2 \"^(1|2) \"x\"\" \n"        // 8 last quote
    "set policy-options as-path-group AG as-path a3 ^65001$\n"                  // 8 unquoted
    "set protocols mpls interface all\n"                                        // 9, 10
    "set protocols ldp interface ge-0/0/0.0\n"                                  // 9, 10
    "set protocols source-packet-routing srgb start-label 16000\n"              // 10
    "set protocols rsvp\n"                                                      // 10 near miss
    "set interfaces ge-0/0/3 unit 7 family mpls\n"                              // 11
    "set routing-options static route 0.0.0.0/0 next-hop 192.0.2.1\n"           // 16 address
    "set routing-options static route 10.1.0.0/16 next-hop ge-0/0/1.0\n"        // 16 interface
    "set routing-options rib inet6.0 static route ::/0 discard\n"               // 16 discard
    "set routing-instances V1 routing-options static route 10.2.0.0/16 reject\n"  // 16 vrf
    "set routing-options static route 10.3.0.1/16 next-hop 192.0.2.1\n"           // host bits
    "set routing-options static route 10.4.0.0/16 next-hop\n"                     // no next hop
    "set routing-options static route 0.0.0.0/0 next-hop 192.0.2.1\n"             // repeat
    "set routing-instances V1 instance-type vrf\n"                                // 17
    "set routing-instances V0 instance-type vrf\n"                                // 17
    "set routing-instances VR instance-type virtual-router\n";                    // 17 near miss

TEST(SetReaders, EveryPatternOnOneFixture) {
  const std::string t = kSetConfig;
  auto groups = ParseJunosBgpGroups(t);
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_THAT(groups["CORE"], ElementsAre("10.0.0.2"));
  EXPECT_THAT(groups["EDGE"], ElementsAre("10.0.1.9"));
  // The configured-neighbour list holds each neighbour once across all groups.
  EXPECT_THAT(ParseJunosBgpNeighborsConfigured(t), ElementsAre("10.0.0.2", "10.0.1.9"));

  // Filters appear once per name, F1 despite two term lines, with the family given as ipv4 or
  // ipv6. Bindings name the interface as interface.unit (ge-0/0/1.5), an input-list gives one
  // binding per filter, and an output line with a trailing extra word is dropped. The output
  // binding is expected first, though the input-list line comes earlier.
  auto fw = ParseJunosFirewall(t);
  EXPECT_EQ(drivers::Json(fw).dump(),
            R"({"policies":[{"name":"F1","family":"ipv4"},{"name":"F6","family":"ipv6"}],)"
            R"("bindings":[{"interface":"ge-0/0/1.5","direction":"out","policy":"F6"},)"
            R"({"interface":"ge-0/0/0.0","direction":"in","policy":"F1"},)"
            R"({"interface":"ge-0/0/0.0","direction":"in","policy":"F2"}]})");

  // One entry is expected per protocol and instance, ordered isis, ospf, ospfv3. ospf3 is reported
  // as ospfv3, the routing-instances line sets instance V1, and interface all adds no name.
  auto igp = ParseJunosIGP(t);
  ASSERT_EQ(igp.size(), 3u);
  EXPECT_EQ(drivers::Json(igp).dump(),
            R"([{"protocol":"isis","instance":"V1","interfaces":["ge-0/0/2.0"]},)"
            R"({"protocol":"ospf","instance":"","interfaces":[]},)"
            R"({"protocol":"ospfv3","instance":"","interfaces":["ge-0/0/1.5"]}])");

  // Protocols come back sorted, with source-packet-routing reported as segment-routing; the bare
  // rsvp line adds nothing. Interfaces come from named protocol interfaces and units with family
  // mpls, never the word all.
  auto mpls = ParseJunosMPLS(t);
  EXPECT_THAT(*mpls.Protocols, ElementsAre("ldp", "mpls", "segment-routing"));
  EXPECT_THAT(*mpls.Interfaces, ElementsAre("ge-0/0/0.0", "ge-0/0/3.7"));

  // Members keep text order, and no-export is expected in its numeric form. The quoted "C2" is
  // listed under its bare name.
  auto members = ParseJunosCommunityMembers(t);
  EXPECT_THAT(members["C1"], ElementsAre("65000:1", "65535:65281"));
  EXPECT_THAT(ParseJunosCommunityNames(t), ElementsAre("C1", "C2"));
  // Members come only from quoted regexes, read up to the last quote on the line so inner quotes
  // survive. The unquoted a3 line adds no member.
  auto paths = ParseJunosAsPathMembers(t);
  EXPECT_THAT(paths["AG"], ElementsAre("^65000 .*", "^(1|2) \"x\""));
  EXPECT_THAT(ParseJunosAsPathNames(t), ElementsAre("AG"));

  // Neighbour-level bindings come first, then group-level ones as group:NAME. CORE's import P1 is
  // suppressed because its neighbour already imports P1, while P2 and the family-qualified export
  // P3 stay.
  EXPECT_THAT(ParseJunosPolicyBindings(t),
              ElementsAre("10.0.0.2|import|P1", "10.0.1.9|export|P4", "group:CORE|import|P2",
                          "group:CORE|export|P3"));

  // Routes keep text order, with an empty vrf for the master table. The prefix with host bits set,
  // the route whose next-hop has no value and the repeated default route are all dropped. A next
  // hop is typed address or interface by its text, and discard or reject have an empty next hop.
  auto routes = ParseJunosStaticRoutes(t);
  EXPECT_EQ(drivers::Json(routes).dump(),
            R"([{"vrf":"","prefix":"0.0.0.0/0","type":"address","next_hop":"192.0.2.1"},)"
            R"({"vrf":"","prefix":"10.1.0.0/16","type":"interface","next_hop":"ge-0/0/1.0"},)"
            R"({"vrf":"","prefix":"::/0","type":"discard","next_hop":""},)"
            R"({"vrf":"V1","prefix":"10.2.0.0/16","type":"reject","next_hop":""}])");
  // Only instance-type vrf counts, so virtual-router does not, and the names come back sorted.
  EXPECT_THAT(ParseJunosVRFs(t), ElementsAre("V0", "V1"));
}

// Line-local patterns are matched line by line; over any text that must give what matching the
// whole text gives.
TEST(SetReaders, LineByLineMatchingAgreesWithTheWholeText) {
  // The texts stress line handling: blank lines, trailing spaces and tabs, a CRLF ending, an
  // unterminated quote running onto the next line, a last line without a newline, and keywords
  // glued to other text.
  for (const char* t : {
           kSetConfig,
           "",
           "set protocols bgp group A",
           "set interfaces a unit 0 family inet filter input F \n  \t\n\nset interfaces b unit 1 "
           "family inet6 filter output G\r\n",
           "set policy-options as-path-group G as-path a \"x\" \"y\"  \nset policy-options "
           "as-path-group G as-path b \"unterminated\n\"\n",
           "xset protocols bgp group A\n\nset protocols bgp group B neighbor\nset protocols bgp "
           "group C neighbor 1.1.1.1",
           "set firewall family inet6\nset firewall family inet filter F-1.x y",
       }) {
    // The helper only returns a boolean, so the text is streamed to show which input disagreed.
    EXPECT_TRUE(lineWiseMatchesAgree(t)) << t;
  }
}

TEST(SetReaders, EmptyTextGivesEmptyValues) {
  // Both empty and whitespace-only text must give empty results. The dumps show the firewall and
  // MPLS readers still emit both of their arrays, empty.
  for (const char* t : {"", "  \n\t"}) {
    EXPECT_THAT(ParseJunosBgpGroups(t), IsEmpty());
    EXPECT_THAT(ParseJunosPolicyBindings(t), IsEmpty());
    EXPECT_EQ(drivers::Json(ParseJunosFirewall(t)).dump(), R"({"policies":[],"bindings":[]})");
    EXPECT_EQ(drivers::Json(ParseJunosMPLS(t)).dump(), R"({"protocols":[],"interfaces":[]})");
    EXPECT_THAT(ParseJunosIGP(t), IsEmpty());
    EXPECT_THAT(ParseJunosCommunityNames(t), IsEmpty());
    EXPECT_THAT(ParseJunosStaticRoutes(t), IsEmpty());
  }
}

TEST(SetReaders, EdgeCasesWithNearMisses) {
  // Groups: a type line alone gives an empty list.
  auto g = ParseJunosBgpGroups(
      "set protocols bgp group CORE neighbor 10.0.0.2\nset protocols bgp group EDGE type "
      "external\n");
  EXPECT_THAT(g["CORE"], ElementsAre("10.0.0.2"));
  EXPECT_THAT(g["EDGE"], IsEmpty());
  // A group-level binding equal to a neighbour's is suppressed; another one is not.
  EXPECT_THAT(ParseJunosPolicyBindings("set protocols bgp group G neighbor 1.1.1.1 import P1\n"
                                       "set protocols bgp group G import P1\n"
                                       "set protocols bgp group G import P2\n"
                                       "set protocols bgp group H import P1\n"),
              ElementsAre("1.1.1.1|import|P1", "group:G|import|P2", "group:H|import|P1"));
  // ospf with interface all: no interfaces; with a named one: that one.
  EXPECT_EQ(drivers::Json(ParseJunosIGP("set protocols ospf area 0.0.0.0 interface all\n")).dump(),
            R"([{"protocol":"ospf","instance":"","interfaces":[]}])");
  // Unlike interface all in the case above, a named interface is listed.
  EXPECT_EQ(drivers::Json(ParseJunosIGP("set protocols ospf area 0.0.0.0 interface ge-1\n")).dump(),
            R"([{"protocol":"ospf","instance":"","interfaces":["ge-1"]}])");
  // Filter family: a filter named with a word boundary only.
  auto fw = ParseJunosFirewall(
      "set firewall family inet filter F1 term a\n"
      "set firewall family inet filter F1 term b\n");
  // Two term lines of one filter give one policy, not two.
  EXPECT_EQ(fw.Policies.size(), 1u);
}

// ---- XML readers of state collection ----

TEST(StateXML, PrefixEntries) {
  const char* reply =
      "<policy-options>"
      "<route-filter-list><name>RFL</name>"
      "<route-filter><address>10.0.0.0/8</address><orlonger/><upto>/24</upto></route-filter>"
      "<route-filter><address>10.1.0.0/16</address><prefix-length-range>/20-/24"
      "</prefix-length-range></route-filter>"
      "<route-filter><address>10.2.0.0/16</address><upto>/24</upto></route-filter>"
      "<route-filter><address>10.3.0.0/16</address><prefix-length-range>/20</prefix-length-range>"
      "</route-filter>"
      "<route-filter><address>bogus</address></route-filter>"
      "<route-filter><address>10.2.0.0/16</address><upto>/24</upto></route-filter>"
      "</route-filter-list>"
      "<prefix-list><name>PL</name><prefix-list-item><name>192.168.0.0/24</name>"
      "</prefix-list-item></prefix-list>"
      "<prefix-list><name>EMPTY</name></prefix-list>"
      "</policy-options>";
  auto m = ParseJunosPrefixEntries(reply);
  EXPECT_THAT(m["RFL"], ElementsAre("10.0.0.0/8|8|32", "10.1.0.0/16|20|24", "10.2.0.0/16|16|24",
                                    "10.3.0.0/16|16|16"));
  EXPECT_THAT(m["PL"], ElementsAre("192.168.0.0/24|24|24"));
  EXPECT_THAT(m["EMPTY"], IsEmpty());
  // A length needs a single slash before its digits, with spaces trimmed: " /24 " gives 24, while
  // "//24" and "x" give 0.
  EXPECT_EQ(junosLen(" /24 "), 24);
  EXPECT_EQ(junosLen("//24"), 0);
  EXPECT_EQ(junosLen("x"), 0);
}

TEST(StateXML, InterfaceConfigAndBundles) {
  const char* reply =
      "<configuration><interfaces>"
      "<interface><name>ge-0/0/0</name><description>up</description>"
      "<gigether-options><ieee-802.3ad><bundle>ae0</bundle></ieee-802.3ad></gigether-options>"
      "<unit><name>100</name><vlan-id>100</vlan-id></unit>"
      "<unit><name>0</name></unit></interface>"
      "<interface><name>ge-0/0/1</name><ether-options><ieee-802.3ad><bundle>ae0</bundle>"
      "</ieee-802.3ad></ether-options>"
      "<unit><name>5</name><description>five</description><vlan-id>x</vlan-id></unit>"
      "</interface></interfaces></configuration>";
  // Unit entries are keyed interface.unit and appear only when a description or VLAN id is set.
  // That leaves unit 0 and ge-0/0/1 itself absent, giving three entries. A non-numeric vlan-id
  // reads as 0 while the unit's description is kept.
  auto c = parseJunosInterfaceConfig(reply);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c["ge-0/0/0"], (junosIfConfig{"up", 0}));
  EXPECT_EQ(c["ge-0/0/0.100"], (junosIfConfig{"", 100}));
  EXPECT_EQ(c.count("ge-0/0/0.0"), 0u);
  EXPECT_EQ(c["ge-0/0/1.5"], (junosIfConfig{"five", 0}));
  // Membership is read from both gigether-options and ether-options, listed under the bundle in
  // interface order.
  auto b = parseJunosLAGMembers(reply);
  EXPECT_THAT(b["ae0"], ElementsAre("ge-0/0/0", "ge-0/0/1"));
  EXPECT_THAT(parseJunosInterfaceConfig(""), IsEmpty());
}

// ---- XML readers of discovery ----

TEST(DiscoveryXML, CommunityTypes) {
  // The order of checks: any member with two colons makes the whole set large, even after a word
  // prefix. Otherwise a member with a word before its colon makes it extended. Plain members or
  // none leave it standard.
  struct Case {
    std::vector<std::string> members;
    const char* type;
  } cases[] = {
      {{"65000:1"}, "standard"},
      {{"origin:65000:1"}, "large"},  // two colons decide first
      {{"origin:1"}, "extended"},
      {{"target:1:2"}, "large"},
      {{"target:1"}, "extended"},
      {{"65000:1", "1:2:3"}, "large"},
      {{"65000:1", "target:1"}, "extended"},
      {{}, "standard"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyCommunityType(c.members), c.type);
  // A community needs a non-empty member: the empty members element is skipped, the value is
  // trimmed, and NONE is not listed.
  auto list = parseCommunities(
      "<community><name>C1</name><members> 65000:1 </members><members></members></community>"
      "<community><name>NONE</name></community>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(*list[0].Members, ElementsAre("65000:1"));
}

TEST(DiscoveryXML, PrefixListsAndRouteFilters) {
  // EMPTY has no items and is not expected, while route-filter-list R is listed beside V6. V6
  // holds an IPv6 and an IPv4 prefix yet is expected to be ipv6.
  auto lists = parsePrefixLists(
      "<prefix-list><name>V6</name><prefix-list-item><name>2001:db8::/32</name>"
      "</prefix-list-item><prefix-list-item><name>10.0.0.0/8</name></prefix-list-item>"
      "</prefix-list>"
      "<prefix-list><name>EMPTY</name></prefix-list>"
      "<route-filter-list><name>R</name>"
      "<route-filter><address>10.0.0.0/8</address><upto>/24</upto></route-filter>"
      "<route-filter><address>10.1.0.0/16</address><upto>/30</upto>"
      "<prefix-length-range>/24-/28</prefix-length-range></route-filter>"
      "<route-filter><address>10.2.0.0/16</address><prefix-length-range>/24</prefix-length-range>"
      "</route-filter></route-filter-list>");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Family, "ipv6");
  EXPECT_EQ(lists[0].Entries->size(), 2u);
  const auto& e = *lists[1].Entries;
  ASSERT_EQ(e.size(), 3u);
  // upto alone gives GE 0 and LE from upto. A dashed prefix-length-range sets both bounds, and the
  // upto /30 next to it is not used.
  EXPECT_EQ(e[0].GE, 0);
  EXPECT_EQ(e[0].LE, 24);
  EXPECT_EQ(e[1].GE, 24);
  EXPECT_EQ(e[1].LE, 28);
  EXPECT_EQ(e[2].GE, 0);  // a range without a dash is ignored
  EXPECT_EQ(e[2].LE, 0);
}

TEST(DiscoveryXML, ASPaths) {
  // The as-path without a path and the group without members are left out, leaving A1 and G, with
  // G's member regexes in order.
  auto f = parseASPaths(
      "<policy-options><as-path><name>A1</name><path>^65000$</path></as-path>"
      "<as-path><name>NOPATH</name></as-path>"
      "<as-path-group><name>G</name><as-path><name>m1</name><path>^1</path></as-path>"
      "<as-path><name>m2</name><path>^2</path></as-path></as-path-group>"
      "<as-path-group><name>EMPTY</name></as-path-group></policy-options>");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Name, "A1");
  EXPECT_EQ(f[1].Name, "G");
  ASSERT_EQ(f[1].Entries->size(), 2u);
  EXPECT_EQ((*f[1].Entries)[1].Regex, "^2");
}

TEST(DiscoveryXML, PoliciesTermsAndThen) {
  // LP-ONLY's then holds no action and yields no term, while ACCEPT's yields one unnamed term. In
  // T, next term is reported as next-term and metric as med. The from block maps prefix-list,
  // protocol, route-filter address and community into match fields.
  auto p = parsePolicyStatements(
      "<policy-statement><name>LP-ONLY</name><then><local-preference>200</local-preference>"
      "</then></policy-statement>"
      "<policy-statement><name>ACCEPT</name><then><accept/></then></policy-statement>"
      "<policy-statement><name>T</name><term><name>t1</name><from>"
      "<prefix-list><name>PL1</name></prefix-list><protocol>bgp</protocol>"
      "<route-filter><address>10.0.0.0/8</address><exact/></route-filter>"
      "<community>C1</community></from><then><metric>10</metric><community><add/>"
      "<community-name>CX</community-name></community><next>term</next></then></term>"
      "<term><name>t2</name><then><reject/></then></term></policy-statement>");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_THAT(*p[0].Terms, IsEmpty());
  ASSERT_EQ(p[1].Terms->size(), 1u);
  EXPECT_EQ((*p[1].Terms)[0].Name, "");
  EXPECT_EQ((*p[1].Terms)[0].Action, "accept");
  ASSERT_EQ(p[2].Terms->size(), 2u);
  const auto& t1 = (*p[2].Terms)[0];
  EXPECT_EQ(t1.Name, "t1");
  EXPECT_EQ(t1.Action, "next-term");
  EXPECT_EQ(
      drivers::Json(t1.Match).dump(),
      R"({"community":"C1","prefix_list":"PL1","protocol":"bgp","route_filter":["10.0.0.0/8"]})");
  EXPECT_EQ(drivers::Json(t1.Set).dump(), R"({"community_add":"CX","med":10})");
  EXPECT_EQ((*p[2].Terms)[1].Action, "reject");
}

TEST(DiscoveryXML, RoutingOptionsDefaults) {
  auto d = parseRoutingOptionsDefaults(
      "<routing-options><generate><route><name>0.0.0.0/0</name></route></generate>"
      "<aggregate><route><name>::/0</name></route><route><name>10.0.0.0/8</name></route>"
      "</aggregate><static><route><name>0.0.0.0/0</name><discard/></route>"
      "<route><name>::/0</name><next-hop>x</next-hop></route></static></routing-options>");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Type, "generate");
  EXPECT_EQ(d[1].Family, "ipv6");
  EXPECT_EQ(d[1].Type, "aggregate");
  EXPECT_EQ(d[2].Type, "static_discard");
}

TEST(DiscoveryXML, BGPGroupsAndNeighbours) {
  // IBGP's neighbour with an empty name is dropped, so it counts 3 and five neighbours remain in
  // all. The first neighbour takes the group's import GI and local AS. It takes 100 from
  // prefix-limit over the accepted-prefix-limit of 50, and its authentication-key is only recorded
  // as present.
  auto [groups, neighbors] = parseBGPConfig(
      "<bgp><group><name>IBGP</name><type>internal</type><local-as><as-number>65000</as-number>"
      "</local-as><import>GI</import><graceful-restart/><family><inet><unicast/></inet></family>"
      "<neighbor><name>10.0.0.1</name><multihop></multihop><family><inet><unicast>"
      "<accepted-prefix-limit><maximum>50</maximum></accepted-prefix-limit>"
      "<prefix-limit><maximum>100</maximum></prefix-limit></unicast></inet></family>"
      "<authentication-key>x</authentication-key></neighbor>"
      "<neighbor><name>10.0.0.2</name><multihop/><import>NI</import><passive/></neighbor>"
      "<neighbor><name>10.0.0.3</name><multihop><no-nexthop-change/></multihop></neighbor>"
      "<neighbor><name></name></neighbor>"
      "</group>"
      "<group><name>EBGP</name><type>external</type><local-as><as-number>65000</as-number>"
      "</local-as><neighbor><name>192.0.2.1</name><peer-as>65100</peer-as><multihop><ttl>3</ttl>"
      "</multihop></neighbor><neighbor><name>192.0.2.2</name></neighbor></group></bgp>");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].LocalAS, 65000);
  EXPECT_EQ(groups[0].NeighborCount, 3);
  EXPECT_TRUE(groups[0].GracefulRestart);
  EXPECT_THAT(groups[0].ImportPolicies, ElementsAre("GI"));
  EXPECT_THAT(groups[0].AddressFamilies, ElementsAre("ipv4"));
  ASSERT_EQ(neighbors.size(), 5u);
  EXPECT_EQ(neighbors[0].PeerASN, 65000);  // internal group: its local AS
  EXPECT_EQ(neighbors[0].MaxPrefixV4, 100);
  EXPECT_TRUE(neighbors[0].AuthKeyPresent);
  EXPECT_EQ(neighbors[0].Multihop, 0);  // empty multihop value: none
  EXPECT_THAT(neighbors[0].ImportPolicies, ElementsAre("GI"));
  EXPECT_EQ(neighbors[1].Multihop, 0);  // self-closing: none
  EXPECT_THAT(neighbors[1].ImportPolicies, ElementsAre("NI"));
  EXPECT_TRUE(neighbors[1].Passive);
  EXPECT_EQ(neighbors[2].Multihop, 1);  // multihop without a ttl
  EXPECT_EQ(neighbors[3].PeerASN, 65100);
  EXPECT_EQ(neighbors[3].Multihop, 3);
  EXPECT_EQ(neighbors[4].PeerASN, 0);  // external group: no AS borrowed

  // AS numbers written in asdot are the same numbers.
  auto [dotGroups, dotted] = parseBGPConfig(
      "<bgp><group><name>E</name><type>external</type><local-as><as-number>1.0</as-number>"
      "</local-as><neighbor><name>192.0.2.9</name><peer-as>1.10</peer-as></neighbor></group>"
      "</bgp>");
  // asdot is high times 65536 plus low, so 1.0 gives 65536 and 1.10 gives 65546. The neighbour
  // also takes the group's local AS.
  ASSERT_EQ(dotGroups.size(), 1u);
  EXPECT_EQ(dotGroups[0].LocalAS, 65536);
  ASSERT_EQ(dotted.size(), 1u);
  EXPECT_EQ(dotted[0].PeerASN, 65546);
  EXPECT_EQ(dotted[0].LocalAS, 65536);
}

// A member without a peer-as of its own peers with the AS its group, the protocol or (inside
// its own AS) the instance names; 0 only where none does.
TEST(DiscoveryXML, MembersTakeTheirGroupsAS) {
  // Builds one neighbor element, adding a peer-as only when one is given.
  auto nb = [](std::string_view ip, std::string_view as = "") {
    std::string s = "<neighbor><name>" + std::string(ip) + "</name>";
    if (!as.empty()) s += "<peer-as>" + std::string(as) + "</peer-as>";
    return s + "</neighbor>";
  };
  struct Case {
    const char* name;
    std::string reply;
    int64_t instanceAS;
    std::vector<std::pair<std::string, int64_t>> want;
  };
  // Each case lists neighbours in reply order with the peer AS expected. A member's own peer-as
  // always wins. The group's peer-as applies to the others even when written between members, and
  // the group's asdot 1.10 becomes 65546.
  const Case cases[] = {
      {"group peer-as, own peer-as first",
       "<bgp><group><name>T</name><type>external</type>" + nb("192.0.2.1", "65200") +
           "<peer-as>65100</peer-as>" + nb("192.0.2.2") + "</group></bgp>",
       0,
       {{"192.0.2.1", 65200}, {"192.0.2.2", 65100}}},
      {"a sibling's peer-as is not the group's",
       "<bgp><group><name>T</name><type>external</type>" + nb("192.0.2.1", "65200") +
           nb("192.0.2.2") + "</group></bgp>",
       0,
       {{"192.0.2.1", 65200}, {"192.0.2.2", 0}}},
      {"protocol peer-as under a group without one; the group's wins",
       "<bgp><peer-as>65300</peer-as><group><name>A</name><type>external</type>" + nb("192.0.2.1") +
           "</group><group><name>B</name><peer-as>1.10</peer-as>" + nb("192.0.2.2") +
           "</group></bgp>",
       0,
       {{"192.0.2.1", 65300}, {"192.0.2.2", 65546}}},
      {"internal group without local-as: the instance's AS",
       "<bgp><group><name>I</name><type>internal</type>" + nb("10.0.0.1") + "</group></bgp>",
       65000,
       {{"10.0.0.1", 65000}}},
      {"internal group, instance AS not read",
       "<bgp><group><name>I</name><type>internal</type>" + nb("10.0.0.1") + "</group></bgp>",
       0,
       {{"10.0.0.1", 0}}},
      {"internal group's local-as before the instance's",
       "<bgp><group><name>I</name><type>internal</type><local-as><as-number>65001</as-number>"
       "</local-as>" +
           nb("10.0.0.1") + "</group></bgp>",
       65000,
       {{"10.0.0.1", 65001}}},
      {"external group never borrows the instance's AS",
       "<bgp><group><name>E</name><type>external</type>" + nb("192.0.2.1") + "</group></bgp>",
       65000,
       {{"192.0.2.1", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, int64_t>> got;
    // Only the neighbour half of the returned pair is compared here.
    for (const auto& n : parseBGPConfig(c.reply, c.instanceAS).second) {
      got.emplace_back(n.PeerIP, n.PeerASN);
    }
    EXPECT_EQ(got, c.want);
  }
  // The instance AS is read from an as-number child, trimmed, or from the autonomous-system text
  // itself in asdot. A reply without the element gives 0.
  EXPECT_EQ(parseInstanceAS("<routing-options><autonomous-system><as-number> 65000 </as-number>"
                            "<loops>2</loops></autonomous-system></routing-options>"),
            65000);
  EXPECT_EQ(parseInstanceAS("<routing-options><autonomous-system>1.10</autonomous-system>"
                            "</routing-options>"),
            65546);
  EXPECT_EQ(parseInstanceAS("<routing-options><router-id>1.1.1.1</router-id></routing-options>"),
            0);
}

TEST(DiscoveryXML, Interfaces) {
  // lo0, em0, fxp0 and dsc are left out by whole name, as dscx shows, and unit 8 without an
  // address is dropped. Unit 0 takes the interface's MTU and description, while unit 7's own
  // description wins. IPv6 addresses are kept apart from IPv4.
  auto ifs = parseInterfaces(
      "<interfaces>"
      "<interface><name>lo0</name><unit><name>0</name><family><inet><address><name>1.1.1.1/32"
      "</name></address></inet></family></unit></interface>"
      "<interface><name>em0</name><unit><name>0</name><address><name>1.1.1.2/32</name></address>"
      "</unit></interface>"
      "<interface><name>fxp0</name><unit><name>0</name><address><name>1.1.1.3/32</name>"
      "</address></unit></interface>"
      "<interface><name>dsc</name><unit><name>0</name><address><name>1.1.1.4/32</name>"
      "</address></unit></interface>"
      "<interface><name>dscx</name><mtu>9000</mtu><description>d</description><unit><name>0"
      "</name><address><name>10.0.0.1/30</name></address><address><name>2001:db8::1/64</name>"
      "</address></unit><unit><name>7</name><description>u7</description><address><name>"
      "10.0.7.1/30</name></address></unit><unit><name>8</name></unit></interface>"
      "<interface><name>irb</name><unit><name>10</name><address><name>10.10.0.1/24</name>"
      "</address></unit></interface>"
      "<interface><name>ae0</name><unit><name>0</name><address><name>10.20.0.1/30</name>"
      "</address></unit></interface>"
      "</interfaces>");
  ASSERT_EQ(ifs.size(), 4u);
  EXPECT_EQ(ifs[0].Name, "dscx.0");
  EXPECT_EQ(ifs[0].MTU, 9000);
  EXPECT_EQ(ifs[0].Description, "d");
  EXPECT_THAT(ifs[0].IPv6, ElementsAre("2001:db8::1/64"));
  EXPECT_EQ(ifs[1].Name, "dscx.7");
  EXPECT_EQ(ifs[1].Description, "u7");
  EXPECT_EQ(ifs[2].Name, "irb.10");
  EXPECT_EQ(ifs[3].Name, "ae0.0");
}

TEST(DiscoveryXML, SmallHelpers) {
  // Values are trimmed, empty ones are skipped, and a final element left unclosed is ignored.
  EXPECT_THAT(extractAllValues("<import> A </import><import></import><import>B</import><import>C",
                               "import"),
              ElementsAre("A", "B"));
  // The first block comes back whole, tags and attributes included, or as an empty string when it
  // never closes.
  EXPECT_EQ(extractFirstBlock("x<from a>1</from><from>2</from>", "from"), "<from a>1</from>");
  EXPECT_EQ(extractFirstBlock("<from>1", "from"), "");
  // Families come back as ipv4 then ipv6 whatever their order in the text. An attribute on inet
  // still counts, and inet6-vpn is not inet6.
  EXPECT_THAT(detectAddressFamilies("<inet6/><inet x=\"1\">"), ElementsAre("ipv4", "ipv6"));
  EXPECT_THAT(detectAddressFamilies("<inet6-vpn/>"), IsEmpty());
}

// A route table's instance: an instance's tables carry its name before the family's table;
// names are whole (master2's tables are not the master's, an instance named "inet" does not
// take the master's inet.0).
TEST(JunosInstancesTest, TableInstance) {
  // A table whose leading name is not in this set falls back to master, as CUSTX and OTHER show.
  // Surrounding spaces are trimmed, and an empty name is master too.
  const std::set<std::string> instances = {"CUST", "inet", "master2", "CUST-B"};
  struct Case {
    std::string table, want;
  } cases[] = {
      {"inet.0", "master"},
      {"inet6.0", "master"},
      {"inet.3", "master"},
      {"bgp.l3vpn.0", "master"},
      {"CUST.inet.0", "CUST"},
      {"CUST.inet6.0", "CUST"},
      {"CUST-B.inet.0", "CUST-B"},
      {"master2.inet.0", "master2"},
      {"inet.inet.0", "inet"},
      {" CUST.inet.0 ", "CUST"},
      {"CUSTX.inet.0", "master"},
      {"OTHER.inet.0", "master"},
      {"", "master"},
  };
  // The first four rows show a plain family table reads as master, even inet.0 while an instance
  // named inet exists. Only a known name before a full table such as inet.0 marks an instance.
  for (const auto& c : cases) EXPECT_EQ(TableInstance(c.table, instances), c.want) << c.table;
  // A route reply: only the master's tables count, repeats dropped; a reply without tables is
  // read whole.
  const std::string reply =
      "<route-information><route-table><table-name>inet.0</table-name><rt><rt-destination>"
      "10.0.0.0/8</rt-destination></rt></route-table><route-table><table-name>CUST.inet.0"
      "</table-name><rt><rt-destination>10.1.0.0/16</rt-destination></rt></route-table>"
      "<route-table><table-name>inet.3</table-name><rt><rt-destination>10.0.0.0/8"
      "</rt-destination></rt><rt><rt-destination>10.2.0.0/16</rt-destination></rt></route-table>"
      "</route-information>";
  EXPECT_THAT(MasterRouteDestinations(reply, instances), ElementsAre("10.0.0.0/8", "10.2.0.0/16"));
  EXPECT_THAT(
      MasterRouteDestinations("<rt><rt-destination>10.3.0.0/16</rt-destination></rt>", instances),
      ElementsAre("10.3.0.0/16"));
}

TEST(JunosInstancesTest, SummaryRowsNameTheirInstanceByTheirTables) {
  // Each bgp-peer gives one row. The address loses its +179 suffix, and the uptime is the
  // junos:seconds attribute. The instance is named through the bgp-rib table and the given
  // instance set.
  const std::string reply =
      "<bgp-information><bgp-peer><peer-address>10.0.0.2</peer-address><elapsed-time "
      "junos:seconds=\"300\">5:00</elapsed-time><bgp-rib><name>CUST.inet.0</name></bgp-rib>"
      "</bgp-peer><bgp-peer><peer-address>10.0.0.2+179</peer-address><elapsed-time "
      "junos:seconds=\"60\">1:00</elapsed-time><bgp-rib><name>inet.0</name></bgp-rib></bgp-peer>"
      "<bgp-peer><peer-address>10.0.0.5</peer-address><elapsed-time junos:seconds=\"40\">0:40"
      "</elapsed-time></bgp-peer></bgp-information>";
  EXPECT_THAT(
      ParseSummaryUptimes(reply, {"CUST"}),
      ElementsAre(SummaryUptime{"10.0.0.2", "CUST", 300}, SummaryUptime{"10.0.0.2", "master", 60},
                  SummaryUptime{"10.0.0.5", std::nullopt, 40}));
}

}  // namespace
}  // namespace nimbrook::junos
