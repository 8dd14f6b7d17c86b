/*
 * Checks PlanTyping, ParentsByIndent and LookUpEntry against small hand-written artifacts and a
 * sample running configuration. Each PlanTyping case pairs artifact text with the lines expected.
 * Every planned line is reduced to its text, wait, Ctrl-V flag, source line number and in-text
 * flag, so one vector comparison shows every difference at once. ParentsByIndent is checked on one
 * plan that mixes nested blocks with a banner. LookUpEntry is checked on a table of parent chains
 * and entries, then on the Numbered flag alone.
 */
#include "internal/drivers/iosxe/typing.h"

#include <gtest/gtest.h>

namespace nimbrook::iosxe {
namespace {

using W = TypedLine::Wait;

// A planned line in short: what is typed, how its wait ends, Ctrl-V, the artifact's line, in
// a text or not.
struct Typed {
  std::string text;
  W until;
  bool ctrlV;
  size_t number;
  bool inText;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of Typed, and the printer below lets a
  // failure show them.
  bool operator==(const Typed&) const = default;
};
// The text goes through gtest's string printer so blanks, quotes and control bytes show escaped;
// the wait is printed as its number.
std::ostream& operator<<(std::ostream& os, const Typed& t) {
  return os << "{" << testing::PrintToString(t.text) << ", " << int(t.until) << ", " << t.ctrlV
            << ", " << t.number << ", " << t.inText << "}";
}

// Indent is left out, so the table does not check how far a line was indented.
std::vector<Typed> shorten(const std::vector<PlannedLine>& plan) {
  std::vector<Typed> out;
  for (const auto& p : plan) {
    out.push_back({p.Line.Text, p.Line.Until, p.Line.CtrlV, p.Number, p.InText});
  }
  return out;
}

TEST(PlanTyping, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Typed> want;
  };
  // Traced examples: in "banner login ^Ca^b^C" the text a^b holds '^', so '#', the next free
  // delimiter, takes its place. An opening line that leaves its text open waits for kTextStart,
  // its text lines wait for kText, and the closing line waits for a prompt. Text lines are never
  // typed after Ctrl-V, and neither is a macro's opening line, while "mac name X" is typed as an
  // ordinary command line.
  const Case cases[] = {
      {"command lines trimmed, blank and '!' lines left out, CR LF line ends",
       "! managed\r\nrouter bgp 1\r\n  neighbor 10.0.0.2 description up?\r\n\r\n!\r\n",
       {{"router bgp 1", W::kPrompt, true, 2, false},
        {"neighbor 10.0.0.2 description up?", W::kPrompt, true, 3, false}}},
      {"a banner as printed",
       "banner motd ^C\n! kept\n\n  as is  \n^C\nend\n",
       {{"banner motd ^", W::kTextStart, true, 1, false},
        {"! kept", W::kText, false, 2, true},
        {"", W::kText, false, 3, true},
        {"  as is  ", W::kText, false, 4, true},
        {"^", W::kPrompt, false, 5, true},
        {"end", W::kPrompt, true, 6, false}}},
      {"a one-line banner, one line typed",
       "banner login ^CAuthorized users only^C\n",
       {{"banner login ^Authorized users only^", W::kPrompt, true, 1, false}}},
      {"a one-line banner whose text holds '^'",
       "banner login ^Ca^b^C\n",
       {{"banner login #a^b#", W::kPrompt, true, 1, false}}},
      {"an empty banner", "banner motd ##\n", {{"banner motd ^^", W::kPrompt, true, 1, false}}},
      {"text on the delimiters' lines, blanks kept",
       "banner exec ^C Welcome\nto R1\n  bye ^C \n",
       {{"banner exec ^ Welcome", W::kTextStart, true, 1, false},
        {"to R1", W::kText, false, 2, true},
        {"  bye ^", W::kPrompt, false, 3, true}}},
      {"pieces of only blanks on the delimiters' lines",
       "  banner login #   \nhi?\n  #\n",
       {{"banner login ^   ", W::kTextStart, true, 1, false},
        {"hi?", W::kText, false, 2, true},
        {"  ^", W::kPrompt, false, 3, true}}},
      {"ETX closed by a printed ^C",
       "banner exec \x03\nhi\n^C\n",
       {{"banner exec ^", W::kTextStart, true, 1, false},
        {"hi", W::kText, false, 2, true},
        {"^", W::kPrompt, false, 3, true}}},
      {"a banner without a kind, and with nothing after its kind",
       "banner %hi?%\nbanner motd\n",
       {{"banner ^hi?^", W::kPrompt, true, 1, false}, {"banner motd", W::kPrompt, true, 2, false}}},
      {"a line's messages, abbreviated",
       " VACANT-MESSAGE #x#\n busy-m $y$\n refuse-message ^Cz^C\n",
       {{"VACANT-MESSAGE ^x^", W::kPrompt, true, 1, false},
        {"busy-m ^y^", W::kPrompt, true, 2, false},
        {"refuse-message ^z^", W::kPrompt, true, 3, false}}},
      {"a macro, and words that open nothing",
       "macro name M\n  # vlan $V ?\n@\nmac name X\nmacro apply M\n",
       {{"macro name M", W::kTextStart, false, 1, false},
        {"  # vlan $V ?", W::kText, false, 2, true},
        {"@", W::kPrompt, false, 3, true},
        {"mac name X", W::kPrompt, true, 4, false},
        {"macro apply M", W::kPrompt, true, 5, false}}},
  };
  // SCOPED_TRACE tags each failure with its case name; a failed parse ends the whole test, since
  // ASSERT returns from the test body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanTyping(c.text);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(shorten(*plan), c.want);
  }
  // Every delimiter taken but the last of the list.
  std::string most(kTextDelimiters.substr(0, kTextDelimiters.size() - 1));
  // The opening line must then be typed with the last delimiter, the only one the text does not
  // hold.
  auto plan = PlanTyping("banner motd ^C\n" + most + "\n^C\n");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)[0].Line.Text, std::string("banner motd ") + kTextDelimiters.back());
}

TEST(PlanTyping, ParentsByIndent) {
  auto plan = PlanTyping(
      "router bgp 1\n address-family ipv4\n  neighbor 10.0.0.2 activate\n banner motd ^C\nx\n^C\n "
      "bgp log-neighbor-changes\nip access-list extended A\n 10 permit ip any any\n");
  ASSERT_TRUE(plan.has_value());
  using V = std::vector<std::string>;
  EXPECT_EQ(ParentsByIndent(*plan, 0), V{});
  EXPECT_EQ(ParentsByIndent(*plan, 2), (V{"router bgp 1", "address-family ipv4"}));
  EXPECT_EQ(ParentsByIndent(*plan, 6), V{"router bgp 1"});  // past the text's lines
  EXPECT_EQ(ParentsByIndent(*plan, 8), V{"ip access-list extended A"});
  EXPECT_EQ(ParentsByIndent(*plan, 99), V{});
}

TEST(LookUpEntry, Table) {
  // The sample mixes the header IOS prints before the configuration, '!' separators, two access
  // lists with numbered entries, nested BGP blocks and a top-level line that begins with a number.
  // Existing is matched on the entry's first word: under list A, "10 permit ... eq 80" finds the
  // line numbered 10. Only direct children of the last parent are searched, so "10 x", two levels
  // under router bgp 1, is not found from it.
  const std::string running =
      "Building configuration...\n\nCurrent configuration : 999 bytes\n!\n"
      "ip access-list extended A\n 10 permit tcp any any eq www\n 20 deny   ip any any\n"
      "ip access-list extended B\n 10 deny ip any any\n!\n"
      "router bgp 1\n address-family ipv4\n  neighbor 10.0.0.2 activate\n"
      " address-family ipv6\n  10 x\n"
      "10 top\nend\n";
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V parents;
    std::string entry;
    bool parentFound, exact;
    std::string existing;
  };
  const Case cases[] = {
      {"held", {"ip access-list extended A"}, "10 permit tcp any any eq www", true, true, ""},
      {"held, blanks aside",
       {"ip access-list  extended A"},
       " 20  deny ip any any ",
       true,
       true,
       ""},
      {"another entry under the number",
       {"ip access-list extended A"},
       "10 permit tcp any any eq 80",
       true,
       false,
       "10 permit tcp any any eq www"},
      {"under another parent",
       {"ip access-list extended B"},
       "10 permit tcp any any eq www",
       true,
       false,
       "10 deny ip any any"},
      {"no such number", {"ip access-list extended B"}, "30 permit ip any any", true, false, ""},
      {"no such parent", {"ip access-list extended C"}, "10 deny ip any any", false, false, ""},
      {"two levels deep", {"router bgp 1", "address-family ipv6"}, "10 y", true, false, "10 x"},
      {"only direct children", {"router bgp 1"}, "10 x", true, false, ""},
      {"the top level", {}, "10 other", true, false, "10 top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryLookup got = LookUpEntry(running, c.parents, c.entry);
    EXPECT_EQ(got.ParentFound, c.parentFound);
    EXPECT_EQ(got.Exact, c.exact);
    EXPECT_EQ(got.Existing, c.existing);
  }
  // Whether the entries there show their sequence numbers (older IOS prints none).
  EXPECT_TRUE(LookUpEntry(running, {"ip access-list extended B"}, "30 deny ip any any").Numbered);
  // Entries under list C carry no sequence numbers, so Numbered stays false even though the parent
  // is found.
  const EntryLookup bare = LookUpEntry("ip access-list extended C\n permit ip any any\n",
                                       {"ip access-list extended C"}, "10 permit ip any any");
  EXPECT_TRUE(bare.ParentFound);
  EXPECT_FALSE(bare.Numbered);
  // With empty text a named parent is not found, while an empty parent chain still counts as
  // found.
  EXPECT_FALSE(LookUpEntry("", {"x"}, "10 y").ParentFound);
  EXPECT_TRUE(LookUpEntry("", {}, "10 y").ParentFound);
}

}  // namespace
}  // namespace nimbrook::iosxe
