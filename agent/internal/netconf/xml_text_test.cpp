#include "internal/netconf/xml_text.h"

#include <gtest/gtest.h>

namespace nimbrook::netconf {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitXMLBlocksTest, Cases) {
  const struct {
    const char* name;
    std::string text, tag;
    Strings want;
  } cases[] = {
      {"two blocks", "<a>1</a><b/><a x=\"y\">2</a>", "a", {"<a>1</a>", "<a x=\"y\">2</a>"}},
      // The prefix match opens a block at <interfaces>, which runs to the first </interface>.
      {"prefix match opens at a longer name",
       "<interfaces><interface><name>ge-0/0/0</name></interface>"
       "<interface><name>ge-0/0/1</name></interface></interfaces>",
       "interface",
       {"<interfaces><interface><name>ge-0/0/0</name></interface>",
        "<interface><name>ge-0/0/1</name></interface>"}},
      {"nested element stays inside", "<p><p>in</p>tail</p>", "p", {"<p><p>in</p>"}},
      {"missing close ends the search", "<a>1</a><a>2", "a", {"<a>1</a>"}},
      {"no blocks", "<b>1</b>", "a", {}},
      {"empty input", "", "a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitXMLBlocks(c.text, c.tag), c.want);
    EXPECT_EQ(SplitXMLBlocks(c.text, c.tag), c.want);
  }
  // The interface edge case: the first block's first name is the first interface's name.
  auto blocks = splitXMLBlocks("<interfaces><interface><name>xe-1</name></interface></interfaces>",
                               "interface");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(extractXMLValue(blocks[0], "name"), "xe-1");
}

TEST(ExtractTest, Values) {
  const std::string reply =
      "<bgp-peer><elapsed-time junos:seconds=\"93784\">1d 2:03:04</elapsed-time>"
      "<peer-as> 65001 </peer-as><flap-count>x</flap-count><count>-3</count>"
      "<big>99999999999999999999</big></bgp-peer>";
  // Attributes hide an element from extractXMLValue but not from the other two helpers.
  EXPECT_EQ(extractXMLValue(reply, "elapsed-time"), "");
  EXPECT_EQ(extractAllTagValues(reply, "elapsed-time"), Strings{"1d 2:03:04"});
  EXPECT_EQ(extractAttrValue(reply, "elapsed-time", "junos:seconds"), "93784");
  EXPECT_EQ(extractXMLValue(reply, "peer-as"), " 65001 ");  // untrimmed
  EXPECT_EQ(ExtractXMLValue(reply, "peer-as"), " 65001 ");
  EXPECT_EQ(extractXMLValue(reply, "missing"), "");
  EXPECT_EQ(extractXMLValue("<open>no close", "open"), "");

  const struct {
    const char* tag;
    int64_t want;
  } ints[] = {{"peer-as", 65001}, {"flap-count", 0}, {"count", -3}, {"big", 0}, {"none", 0}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(extractXMLInt(reply, c.tag), c.want);
  }
}

TEST(ExtractTest, AllTagValues) {
  const struct {
    const char* name;
    std::string text;
    Strings want;
  } cases[] = {
      {"plain and attributed",
       "<ifa-local>10.0.0.1/30</ifa-local><ifa-local x=\"1\">b</ifa-local>",
       {"10.0.0.1/30", "b"}},
      {"self-closing skipped", "<ifa-local/><ifa-local />", {}},
      {"longer name is not the element",
       "<ifa-local-x>no</ifa-local-x><ifa-local>yes</ifa-local>",
       {"yes"}},
      {"untrimmed", "<ifa-local>\n 2001:db8::1/64 \n</ifa-local>", {"\n 2001:db8::1/64 \n"}},
      {"tab and newline after the name",
       "<ifa-local\tk=\"v\">t</ifa-local><ifa-local\n>n</ifa-local>",
       {"t", "n"}},
      {"mark at the very end", "<ifa-local", {}},
      {"missing close", "<ifa-local>x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractAllTagValues(c.text, "ifa-local"), c.want);
  }
}

TEST(ExtractTest, AttrValue) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"found", "<t a=\"1\" b=\"2\">", "2"},
      {"only the first opening tag", "<t a=\"1\"><t b=\"2\">", ""},
      {"prefix match on the tag", "<tx b=\"3\">", "3"},
      {"no equals-quote", "<t b=3>", ""},
      {"unterminated value", "<t b=\"3>", ""},
      {"no closing bracket", "<t b=\"3\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractAttrValue(c.text, "t", "b"), c.want);
  }
}

TEST(TextHelpersTest, Normalise) {
  EXPECT_EQ(normalizeJunosPeerAddress(" 10.0.0.1+179 "), "10.0.0.1");
  EXPECT_EQ(normalizeJunosPeerAddress("2001:db8::1+50212"), "2001:db8::1");
  EXPECT_EQ(normalizeJunosPeerAddress("10.0.0.1"), "10.0.0.1");

  const struct {
    const char* name;
    const char* kind;
  } kinds[] = {{"ge-0/0/0.100", "subinterface"},
               {"ae0", "lag"},
               {"ae0.5", "subinterface"},
               {"lo0", "loopback"},
               {"fxp0", "mgmt"},
               {"ge-0/0/0", "physical"},
               {"xae1", "physical"},
               {"", "physical"}};
  for (const auto& k : kinds) EXPECT_EQ(junosInterfaceKind(k.name), k.kind) << k.name;

  EXPECT_EQ(collapse("  a \n\t b  c\n"), "a b c");
  EXPECT_EQ(collapse(" \n "), "");
  EXPECT_EQ(EscapeXMLText("a&b<c>d\"e"), "a&amp;b&lt;c&gt;d\"e");
  std::string out = "<x>";
  AppendEscapedXMLText(out, "&&a>");
  AppendEscapedXMLText(out, "");
  EXPECT_EQ(out, "<x>&amp;&amp;a&gt;");
}

}  // namespace
}  // namespace nimbrook::netconf
