/*
 * Checks CompareEntries against pairs of entries in the forms the router prints and the forms
 * typed by hand, and checks AclKindOf against list-opening lines. Each case gives the list kind,
 * both texts and the expected verdict. The checks also require that a reason comes with an unknown
 * verdict and with no other.
 */
#include "internal/drivers/iosxe/acl_entry.h"

#include <gtest/gtest.h>

namespace nimbrook::iosxe {
namespace {

using M = EntryMatch;

// Cases are grouped by what the compare must see through: addresses, ports, protocols and ICMP
// messages, options, and forms it cannot read.
TEST(CompareEntries, PairsInIOSForms) {
  constexpr auto kExt = AclKind::kExtended, kStd = AclKind::kStandard;
  struct Case {
    AclKind kind;
    const char* running;  // as IOS prints it
    const char* typed;
    M want;
  };
  // Some pairs differ only by a name missing from the protocol's table, as "cmd" against "syslog"
  // under tcp; these must answer unknown, not differ.
  const Case cases[] = {
      // Addresses: masked by the wildcard, host and any in their long forms.
      {kExt, "10 permit ip 10.5.5.0 0.0.0.255 any", "10 permit ip 10.5.5.5 0.0.0.255 any",
       M::kSame},
      {kStd, "15 permit 10.5.5.0 0.0.0.255", "15 permit 10.5.5.5 0.0.0.255", M::kSame},
      {kStd, "20 permit 192.0.2.1", "20 permit host 192.0.2.1", M::kSame},
      {kStd, "20 permit 192.0.2.1", "20 permit 192.0.2.1 0.0.0.0", M::kSame},
      {kExt, "10 permit ip host 10.0.0.1 any", "10 permit ip 10.0.0.1 0.0.0.0 any", M::kSame},
      {kExt, "10 deny ip any any", "10 deny ip 0.0.0.0 255.255.255.255 any", M::kSame},
      {kExt, "10 permit ip 10.5.5.0 0.0.0.255 any", "10 permit ip 10.5.6.0 0.0.0.255 any",
       M::kDiffer},
      {kExt, "10 permit ip 10.5.5.0 0.0.0.255 any", "10 permit ip 10.5.5.0 0.0.1.255 any",
       M::kDiffer},
      {kStd, "20 permit 192.0.2.1", "20 permit any", M::kDiffer},
      // Ports by name, each protocol its own table.
      {kExt, "10 permit tcp any any eq www", "10 permit tcp any any eq 80", M::kSame},
      {kExt, "10 permit tcp any host 10.0.0.1 eq bgp", "10 permit tcp any host 10.0.0.1 eq 179",
       M::kSame},
      {kExt, "10 permit tcp any eq bgp any", "10 permit tcp any eq 179 any", M::kSame},
      {kExt, "10 permit tcp any any eq cmd", "10 permit tcp any any eq 514", M::kSame},
      {kExt, "10 permit udp any any eq syslog", "10 permit udp any any eq 514", M::kSame},
      {kExt, "10 permit tcp any any eq cmd", "10 permit tcp any any eq syslog", M::kUnknown},
      {kExt, "10 permit udp any any eq bootps", "10 permit udp any any eq 68", M::kDiffer},
      {kExt, "10 permit tcp any any range ftp-data ftp", "10 permit tcp any any range 20 21",
       M::kSame},
      {kExt, "10 permit tcp any any eq www 443", "10 permit tcp any any eq 80 443", M::kSame},
      {kExt, "10 permit tcp any any eq www", "10 permit tcp any any eq 8080", M::kDiffer},
      {kExt, "10 permit tcp any any gt 1023", "10 permit tcp any any lt 1023", M::kDiffer},
      // Protocols and ICMP messages.
      {kExt, "10 permit tcp any any", "10 permit 6 any any", M::kSame},
      {kExt, "10 permit ospf any any", "10 permit 89 any any", M::kSame},
      {kExt, "10 permit udp any any", "10 permit tcp any any", M::kDiffer},
      {kExt, "10 permit icmp any any echo-reply", "10 permit icmp any any 0", M::kSame},
      {kExt, "10 permit icmp any any port-unreachable", "10 permit 1 any any 3 3", M::kSame},
      {kExt, "10 permit icmp any any unreachable", "10 permit icmp any any 3 3", M::kDiffer},
      // Options.
      {kExt, "10 permit tcp any any established log", "10 PERMIT TCP ANY ANY ESTABLISHED LOG",
       M::kSame},
      {kExt, "10 permit ip any any log", "10 permit ip any any", M::kDiffer},
      {kExt, "10 permit ip any any dscp ef", "10 permit ip any any dscp 46", M::kUnknown},
      {kExt, "10 deny ip any any", "10 permit ip any any", M::kDiffer},
      {kExt, "10 remark edge", "10 remark Edge", M::kDiffer},
      {kExt, "10 remark edge  in", "10 remark edge in", M::kSame},
      // Forms the compare does not read.
      {kExt, "10 permit tcp any any eq www", "10 permit tcp any any eq web", M::kUnknown},
      {kExt, "10 permit ip any any", "10 permit vrrp any any", M::kUnknown},
      {kExt, "10 permit ip 10.0.0.1 any", "10 permit ip host 10.0.0.1 any", M::kUnknown},
      {kExt, "10 evaluate REFLECT", "10 evaluate REFLECT2", M::kUnknown},
      {AclKind::kNone, "10 permit ip any any", "10 permit ip any any log", M::kUnknown},
  };
  for (const auto& c : cases) {
    // Labels a failure with the pair under test, since the table has many cases.
    SCOPED_TRACE(std::string(c.running) + " | " + c.typed);
    const EntryCompare got = CompareEntries(c.kind, c.running, c.typed);
    // On a wrong verdict the reason is printed, which shows the word that could not be read.
    EXPECT_EQ(got.Match, c.want) << got.Why;
    // kDiffer and kSame carry no reason; only kUnknown explains itself.
    EXPECT_EQ(got.Why.empty(), c.want != M::kUnknown);
  }
  // What could not be read is named.
  EXPECT_EQ(
      CompareEntries(kExt, "10 permit tcp any any eq www", "10 permit tcp any any eq web").Why,
      "the artifact's entry: the port \"web\"");
}

// Only the last parent line decides, and keywords may come in any case and abbreviated.
TEST(AclKindOf, ListsByTheirOpeningLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AclKindOf(V{"ip access-list extended ACL-EDGE"}), AclKind::kExtended);
  EXPECT_EQ(AclKindOf(V{"IP ACCESS-LIST STANDARD A"}), AclKind::kStandard);
  // "access-l" and "ext" are accepted abbreviations of "access-list" and "extended".
  EXPECT_EQ(AclKindOf(V{"ip access-l ext A"}), AclKind::kExtended);
  // "ipv6" is no abbreviation of "ip", so IPv6 lists are compared as written.
  EXPECT_EQ(AclKindOf(V{"ipv6 access-list A"}), AclKind::kNone);
  // A list kind other than standard or extended falls back to compare as written.
  EXPECT_EQ(AclKindOf(V{"ip access-list role-based A"}), AclKind::kNone);
  // A non-list parent chain, even several lines deep, gives kNone.
  EXPECT_EQ(AclKindOf(V{"router bgp 1", "address-family ipv4"}), AclKind::kNone);
  // No parents at all gives kNone rather than an out-of-range read.
  EXPECT_EQ(AclKindOf(V{}), AclKind::kNone);
}

}  // namespace
}  // namespace nimbrook::iosxe
