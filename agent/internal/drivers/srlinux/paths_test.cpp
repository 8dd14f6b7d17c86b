#include "internal/drivers/srlinux/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::srlinux {
namespace {

// "name{k=v,k2=v2}" per element, joined by " ", for compact expectations.
std::string show(const GNMIPath& p) {
  std::string out;
  for (const auto& e : p.elems) {
    if (!out.empty()) out += " ";
    out += e.name;
    if (!e.keys.empty()) {
      out += "{";
      bool first = true;
      for (const auto& [k, v] : e.keys) {
        if (!first) out += ",";
        first = false;
        out += k + "=" + v;
      }
      out += "}";
    }
  }
  return out;
}

TEST(ParseGNMIPath, Grammar) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"/", "", ""},
      {"  /a/b  ", "a b", ""},
      {"//a///b/", "a b", ""},
      {"/interface[name=ethernet-1/1]/subinterface[index=0]",
       "interface{name=ethernet-1/1} subinterface{index=0}", ""},
      {"/a[k=v]b", "ab{k=v}", ""},
      {"/a[k=v=w]", "a{k=v=w}", ""},
      {"/a[=v]", "a{=v}", ""},
      {"/a[k=[x/y]", "a{k=[x/y}", ""},
      {"/a[k=1][k=2]", "a{k=2}", ""},
      {"/[k=v]", "{k=v}", ""},
      {"/a[k]", "", "bad key \"k\" in path \"/a[k]\""},
      {"/a[k=v", "", "unbalanced [ in path \"/a[k=v\""},
      {"/a[", "", "unbalanced [ in path \"/a[\""},
  };
  for (const auto& c : cases) {
    auto p = parseGNMIPath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.in << ": " << p.error().message();
      EXPECT_EQ(show(*p), c.want) << c.in;
    } else {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().message(), c.err);
    }
  }
}

TEST(SplitParent, Table) {
  struct Case {
    std::string in, parent, last;
  } cases[] = {
      {"/network-instance[name=default]/protocols/bgp/group[group-name=G1]",
       "/network-instance[name=default]/protocols/bgp", "group[group-name=G1]"},
      {"/interface[name=ethernet-1/1]", "/", "interface[name=ethernet-1/1]"},
      {"interface[name=a/b]", "/", "interface[name=a/b]"},
      {"", "/", ""},
      {"/", "/", ""},
      {"/a/b", "/a", "b"},
      {"a/b", "a", "b"},
  };
  for (const auto& c : cases) {
    auto [p, l] = splitParent(c.in);
    EXPECT_EQ(p, c.parent) << c.in;
    EXPECT_EQ(l, c.last) << c.in;
  }
}

TEST(EntryPresent, Table) {
  struct Case {
    std::string parent, list;
    KeyMap keys;
    bool want;
  } cases[] = {
      {R"({"subinterface":[{"index":0}]})", "subinterface", {{"index", "0"}}, true},
      {R"({"srl_nokia-interfaces:interface":[{"name":"e1"}]})",
       "interface",
       {{"name", "e1"}},
       true},
      {R"({"a:b:interface":[{"name":"e1"}]})", "interface", {{"name", "e1"}}, true},
      // A key leaf of one million must match the key text 1000000.
      {R"({"entry":[{"id":1000000}]})", "entry", {{"id", "1000000"}}, true},
      {R"({"entry":[{"id":1e6}]})", "entry", {{"id", "1000000"}}, true},
      {R"({"entry":[{"id":1.5}]})", "entry", {{"id", "1.5"}}, true},
      {R"({"entry":[{"id":0.00001}]})", "entry", {{"id", "1e-05"}}, true},
      {R"({"entry":[{"id":true}]})", "entry", {{"id", "true"}}, true},
      {R"({"entry":["x",{"id":"b"}]})", "entry", {{"id", "b"}}, true},
      {R"({"entry":[{"x:id":"b"}]})", "entry", {{"id", "b"}}, false},  // no prefix removal inside
      {R"({"entry":[{"id":"a"}]})", "entry", {{"id", "b"}}, false},
      {R"({"entry":[{"id":"a"}]})", "entry", {{"id", "a"}, {"v", "1"}}, false},
      {R"({"entry":{"id":"a"}})", "entry", {{"id", "a"}}, false},
      {R"({"other":[{"id":"a"}]})", "entry", {{"id", "a"}}, false},
      {R"([{"id":"a"}])", "entry", {{"id", "a"}}, false},
      {R"({"entry":[{"id":"a"})", "entry", {{"id", "a"}}, false},
      {"", "entry", {{"id", "a"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(entryPresent(c.parent, c.list, c.keys), c.want) << c.parent;
}

TEST(KeyOnlyBody, Table) {
  struct Case {
    std::string body;
    KeyMap keys;
    bool want;
  } cases[] = {
      {R"({"name":"e1"})", {{"name", "e1"}}, true},
      {R"({"name":"e1","description":"x"})", {{"name", "e1"}}, false},
      {R"({"name":"e1"})", {}, false},
      {"{}", {{"name", "e1"}}, true},
      {R"({"m:name":"e1"})", {{"name", "e1"}}, false},
      {R"(["name"])", {{"name", "e1"}}, false},
      {"not json", {{"name", "e1"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyOnlyBody(c.body, c.keys), c.want) << c.body;
}

TEST(StripModulePrefixes, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"srl_nokia-interfaces:interface":[{"name":"e1","x:y:mtu":9000}]})",
       R"({"interface":[{"name":"e1","mtu":9000}]})"},
      {R"({"b":{"m:c":{"n:d":[1,{"o:e":null}]}},"a":true})",
       R"({"b":{"c":{"d":[1,{"e":null}]}},"a":true})"},
      // Values, number literals and spacing stay as written.
      {"{ \"m:x\" : 1.50,\n \"y\": [\"a:b\", -0, 1e6] }",
       "{ \"x\" : 1.50,\n \"y\": [\"a:b\", -0, 1e6] }"},
      // An escaped colon in a name is a colon.
      {R"({"a\u003ab":1,"q\"r:s":2})", R"({"b":1,"s":2})"},
      // Identity values are data, not member names.
      {R"({"m:type":"srl_nokia-network-instance:ip-vrf"})",
       R"({"type":"srl_nokia-network-instance:ip-vrf"})"},
      // 2^60 + 1 stays exact.
      {R"({"m:n":1152921504606846977})", R"({"n":1152921504606846977})"},
      {R"({"m:n":-1152921504606846977})", R"({"n":-1152921504606846977})"},
      {R"([{"a:b":1}])", R"([{"b":1}])"},
      {R"("m:x")", R"("m:x")"},
      {"{\"m:a\": 1,", "{\"m:a\": 1,"},
      {"not json", "not json"},
      {"", ""},
      // The JSON reader ends at a NUL, so what follows it is unchecked: an open string there
      // stays as it is.
      {std::string("\"a:b\"\0\0]\"", 9), std::string("\"a:b\"\0\0]\"", 9)},
      {std::string("{\"a:b\":1}\0\"", 11), std::string("{\"b\":1}\0\"", 9)},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so a read past the end is caught by the address checker.
    auto buf = std::make_unique<char[]>(c.in.size());
    std::copy(c.in.begin(), c.in.end(), buf.get());
    EXPECT_EQ(stripModulePrefixes(std::string_view(buf.get(), c.in.size())), c.want) << c.in;
  }
}

TEST(StripModulePrefixes, DeepNestingComesBackUnchanged) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_EQ(stripModulePrefixes(deep), deep);
  std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_EQ(stripModulePrefixes(ok), ok);
}

}  // namespace
}  // namespace nimbrook::srlinux
