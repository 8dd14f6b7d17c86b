// The one-pass token walk against the tree walk it replaced: the same events, in the same
// order, for the reply fixtures, the fuzz corpora, generated replies, every cut of them and
// seeded mutations of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/drivers/iosxr/observed.h"
#include "internal/drivers/iosxr/xml_walk_reference.h"

namespace nimbrook::iosxr {
namespace {

using namespace std::string_literals;
using reference::Agreement;

// The first difference between the walks, for a failure message.
std::string difference(std::string_view reply) {
  const auto a = reference::Record(reply, reference::xrTokenWalk);
  const auto b = reference::Record(reply, xrTokenWalk);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto at = [&](const reference::Events& e) {
    return i < e.size() ? testing::PrintToString(e[i]) : std::string("(end)");
  };
  return "event " + std::to_string(i) + ": old " + at(a) + ", new " + at(b) + " in " +
         testing::PrintToString(std::string(reply));
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Replies built from every construct the parser knows, well-formed and otherwise.
std::vector<std::string> generated() {
  std::vector<std::string> out = {
      "",
      "\xEF\xBB\xBF<data><n>bom</n></data>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE data [<!ENTITY x \"y\"> <!-- c --> "
      "<?pi ?> <![IGNORE[ <![ x ]]> ]]> ]>\n<data>&x;</data>",
      "<rpc-reply xmlns:nc=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id='1'><nc:data>"
      "<a:interface-name xmlns:a=\"u\">Gi0/0/0/1</a:interface-name></nc:data></rpc-reply>",
      "<r>\r\n  <v>a\rb\r\nc&amp;d&lt;&gt;&apos;&quot;&#65;&#x42;&#x10348;&#xE9;&#233;&#x7ff;"
      "&#4294967362;&#x;&#;&#12a;&#Xab;&bogus;&amp&am;&ap;&apo;&g;&gt&l;&q;&quo;&</v>  </r>",
      "<r><v>before&#0;after</v><v>&#x0;</v><v>x&#0</v></r>",
      "<r><![CDATA[ <not/> &amp; \r\n\r]]] ]]><w/>tail</r>",
      "<r><v><![CDATA[a\r\nb\r\nc\rd\r\n",
      "<r><!-- a -- b --><!----><v>x</v><?pi data?><?x?></r>",
      "<r a='1' b = \"2\" c='>' d=\"'\"><v x='&amp;'/><w\t\ny='1'\n/></r>",
      "<r><v>1</v  ><w>2</w\n></r>",
      "<r><v>1</v x></r>",
      "<r><v>1</vv></r>",
      "<r><v>1</></r>",
      "</r>",
      "<r><v a=1/></r>",
      "<r><v a='1'b='2'/></r>",
      "<r><v a></v></r>",
      "<r><v/ ></r>",
      "<r><v a='1></r>",
      "<r><1v/></r>",
      "<r><!DOCTYPE x></r>",
      "<r><!x></r>",
      "<r><!-x--></r>",
      "<r><![CDAT[x]]></r>",
      "<r><?"
      "?></r>",
      "<r><?x",
      "text before<r>in</r>text after<s/>more",
      "<a/><b>two roots</b>",
      "<r><v>1</v>\0<w>2</w></r>"s,
      "<r\0>"s,
      "<r><v>x</v><",
      "<r><v>x</v></r><",
      "<r>" + std::string(3000, ' ') + "</r>",
      "<é:ñ xmlns:é='u'>ü</é:ñ>",
  };
  // A nested reply of the static-routes shape, with some of everything in its values.
  std::string s =
      "<rpc-reply message-id=\"101\"><data><router-static xmlns=\"http://cisco.com/ns/yang/"
      "Cisco-IOS-XR-ip-static-cfg\"><default-vrf><address-family><vrfipv4><vrf-unicast>"
      "<vrf-prefixes>\n";
  for (int i = 0; i < 12; ++i) {
    s += "<vrf-prefix><prefix>10." + std::to_string(i) +
         ".0.0</prefix><prefix-length>16</prefix-length><vrf-route><vrf-next-hop-table>";
    if (i % 3 == 0) {
      s += "<vrf-next-hop-interface-name><interface-name>Null0</interface-name>"
           "</vrf-next-hop-interface-name>";
    } else {
      s += "<vrf-next-hop-next-hop-address><next-hop-address> 192.168." + std::to_string(i) +
           ".1&#x20;</next-hop-address></vrf-next-hop-next-hop-address>";
    }
    s += "</vrf-next-hop-table></vrf-route></vrf-prefix>\r\n";
  }
  s += "</vrf-prefixes></vrf-unicast></vrfipv4></address-family></default-vrf>"
       "<vrfs><vrf><vrf-name>RED &amp; BLUE</vrf-name></vrf></vrfs></router-static></data>"
       "</rpc-reply>";
  out.push_back(s);
  return out;
}

// The replies the readers are written for, and every cut of them: the very same events.
TEST(TokenWalkDifferentialTest, FixturesAndCorporaAndEveryCutOfThem) {
  std::vector<std::string> inputs;
  for (const char* dir : {NB_IOSXR_FIXTURES, NB_FUZZ_DIR "/iosxr_observed/corpus",
                          NB_FUZZ_DIR "/iosxr_walk/corpus", NB_FUZZ_DIR "/iosxr_artifact/corpus"}) {
    auto files = filesIn(dir);
    ASSERT_FALSE(files.empty()) << dir;
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  inputs.push_back(generated().back());  // the generated static-routes reply
  size_t checked = 0;
  for (const std::string& in : inputs) {
    for (size_t n = 0; n <= in.size(); ++n) {
      const std::string_view cut(in.data(), n);
      if (reference::Compare(cut) != Agreement::Same) ADD_FAILURE() << difference(cut);
      ++checked;
    }
  }
  EXPECT_GT(checked, 10000u);
}

// Replies broken in every way, and seeded mutations of them and of the fixtures: the same
// events, except that an element the tree walk guessed ended at a syntax error is left open.
TEST(TokenWalkDifferentialTest, BrokenRepliesAndSeededMutations) {
  std::vector<std::string> bases = generated();
  for (auto& f : filesIn(NB_IOSXR_FIXTURES)) bases.push_back(std::move(f));
  const std::vector<std::string> tokens = {
      "<",    ">",        "/",     "</",   "/>",         "&",    ";",           "#",   "x",
      "&#",   "&#x",      "&amp;", "\"",   "'",          "=",    " ",           "\r",  "\n",
      "\r\n", "\0"s,      "!",     "?",    "-",          "--",   "<!--",        "-->", "<![CDATA[",
      "]]>",  "]]",       "<?x ",  "?>",   "<!DOCTYPE ", "[",    "]",           "a",   ":",
      "n:",   "\xC3\xA9", "<n>",   "</n>", "<n/>",       "&#0;", "\xEF\xBB\xBF"};
  std::mt19937 rng(20240917);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  size_t runs = 0, guessed = 0;
  auto check = [&](std::string_view in) {
    const Agreement a = reference::Compare(in);
    if (a == Agreement::Different) ADD_FAILURE() << difference(in);
    guessed += a == Agreement::EndsAfterError;
    ++runs;
  };
  for (const std::string& base : bases) {
    for (size_t n = 0; n <= base.size() && base.size() < 4096; ++n) check(base.substr(0, n));
    for (int k = 0; k < 400; ++k) {
      std::string m = base;
      const int edits = 1 + static_cast<int>(pick(3));
      for (int e = 0; e < edits; ++e) {
        const size_t at = m.empty() ? 0 : pick(m.size() + 1);
        switch (pick(4)) {
          case 0:  // insert a token
            m.insert(at, tokens[pick(tokens.size())]);
            break;
          case 1:  // replace a byte
            if (at < m.size()) m[at] = tokens[pick(tokens.size())][0];
            break;
          case 2:  // delete a run
            if (at < m.size()) m.erase(at, 1 + pick(8));
            break;
          default:  // repeat a run
            if (at < m.size()) m.insert(at, m.substr(at, 1 + pick(16)));
        }
      }
      check(m);
    }
  }
  EXPECT_GT(runs, 20000u);
  // The guesses are rare: broken end tags at the very end, comments opening "<!-->".
  EXPECT_LT(guessed * 100, runs) << guessed << " of " << runs;
  std::printf("token walk: %zu replies, %zu differing only in guessed ends\n", runs, guessed);
}

// Where the tree walk guessed an element ended, the one-pass walk leaves it open: no value is
// read from an element the reply never finished.
TEST(TokenWalkTest, AnElementIsEndedOnlyByItsWholeEndTag) {
  for (const char* reply : {"<r><n>1</>", "<r><n>1</n x>", "<r><n>1<!--></n>-->"}) {
    SCOPED_TRACE(reply);
    EXPECT_THAT(xrCollectElementText(reply, "n"), testing::IsEmpty());
  }
}

// The readers on top of the walk keep their answers on a reply cut short.
TEST(TokenWalkTest, ReadersOnACutReply) {
  EXPECT_THAT(xrCollectElementText("<r><n>a&#x20;b</n><n>\r\nc\r\n</n><n>d", "n"),
              testing::ElementsAre("a b", "c"));
  EXPECT_THAT(xrCollectElementText("<r><n><![CDATA[x<y]]></n><n>1</n x>", "n"),
              testing::ElementsAre("x<y"));
}

}  // namespace
}  // namespace nimbrook::iosxr
