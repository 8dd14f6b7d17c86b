// The bytes on the wire, encoded here by hand from the published gNMI field numbers, so a
// change to proto/gnmi.proto that moves a field fails loudly.
#include <gtest/gtest.h>

#include <string>

#include "internal/drivers/srlinux/gnmi_client.h"

namespace nimbrook::srlinux {
namespace {

// Length-delimited field (wire type 2); payloads here stay under 128 bytes.
std::string ld(int field, const std::string& payload) {
  EXPECT_LT(payload.size(), 128u);
  return std::string{char((field << 3) | 2), char(payload.size())} + payload;
}
// Varint field (wire type 0) with a one-byte value.
std::string vi(int field, int v) { return std::string{char(field << 3), char(v)}; }

// PathElem: name = 1, key = 2 (map entry: key = 1, value = 2).
std::string elem(const std::string& name, const std::string& k = "", const std::string& v = "") {
  std::string e = ld(1, name);
  if (!k.empty()) e += ld(2, ld(1, k) + ld(2, v));
  return e;
}
// Path: elem = 3.
std::string path(std::initializer_list<std::string> elems) {
  std::string p;
  for (const auto& e : elems) p += ld(3, e);
  return p;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(GNMIWire, GetRequestStateJSONIETF) {
  auto req = buildGetRequest("/interface[name=ethernet-1/1]/subinterface[index=0]", "state");
  ASSERT_TRUE(req);
  // GetRequest: path = 2, type = 3 (STATE = 2), encoding = 5 (JSON_IETF = 4).
  std::string want =
      ld(2, path({elem("interface", "name", "ethernet-1/1"), elem("subinterface", "index", "0")})) +
      vi(3, 2) + vi(5, 4);
  EXPECT_EQ(hex(req->SerializeAsString()), hex(want));
  // The same, spelled out once as bytes.
  EXPECT_EQ(hex(want),
            "123f1a210a09696e746572666163651214"
            "0a046e616d65120c65746865726e65742d312f31"
            "1a1a0a0c737562696e74657266616365120a0a05696e646578120130"
            "18022804");
}

TEST(GNMIWire, GetRequestDataTypes) {
  struct Case {
    const char* word;
    int type;
  } cases[] = {{"config", 1}, {"state", 2}, {"all", 0}, {"CONFIG", 0}};
  for (const auto& c : cases) {
    auto req = buildGetRequest("/a", c.word);
    ASSERT_TRUE(req);
    std::string want = ld(2, path({elem("a")}));
    if (c.type != 0) want += vi(3, c.type);  // proto3 leaves a zero enum off the wire
    want += vi(5, 4);
    EXPECT_EQ(hex(req->SerializeAsString()), hex(want)) << c.word;
  }
  // The root path is one path with no elements.
  auto root = buildGetRequest("/", "config");
  ASSERT_TRUE(root);
  EXPECT_EQ(hex(root->SerializeAsString()), hex(ld(2, "") + vi(3, 1) + vi(5, 4)));
}

TEST(GNMIWire, SetRequestOneUpdateOneDelete) {
  std::string body = R"({"description": "uplink"})";
  auto req = buildSetRequest({{"/interface[name=ethernet-1/1]", body}}, {"/system/name"});
  ASSERT_TRUE(req);
  // SetRequest: delete = 2 (Path), update = 4 (Update: path = 1, val = 3 (TypedValue:
  // json_ietf_val = 11)).
  std::string want =
      ld(2, path({elem("system"), elem("name")})) +
      ld(4, ld(1, path({elem("interface", "name", "ethernet-1/1")})) + ld(3, ld(11, body)));
  EXPECT_EQ(hex(req->SerializeAsString()), hex(want));
}

TEST(GNMIWire, SetRequestBadPathSendsNothing) {
  auto req = buildSetRequest({{"/a", "{}"}, {"/b[k", "{}"}}, {});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "unbalanced [ in path \"/b[k\"");
  auto del = buildSetRequest({{"/a", "{}"}}, {"/c[x]"});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "bad key \"x\" in path \"/c[x]\"");
}

TEST(GNMIWire, GetResponseFirstJSONIETFValue) {
  // GetResponse: notification = 1; Notification: timestamp = 1, update = 4, delete = 5;
  // Update: path = 1, val = 3; TypedValue: json_val = 10, json_ietf_val = 11, string_val = 1.
  std::string upJSON = ld(4, ld(1, path({elem("a")})) + ld(3, ld(10, R"({"json":1})")));
  std::string upIETF = ld(4, ld(1, path({elem("a")})) + ld(3, ld(11, R"({"ietf":2})")));
  std::string upString = ld(4, ld(3, ld(1, "text")));
  std::string upNoValue = ld(4, ld(1, path({elem("a")})));
  struct Case {
    const char* name;
    std::string wire, want;
  } cases[] = {
      {"json then ietf", ld(1, vi(1, 5) + upJSON + upIETF), R"({"ietf":2})"},
      {"ietf in second notification",
       ld(1, upString + upNoValue + ld(5, path({elem("gone")}))) + ld(1, upIETF), R"({"ietf":2})"},
      {"no notifications", "", ""},
      {"no ietf value", ld(1, upJSON + upString), ""},
  };
  for (const auto& c : cases) {
    gnmi::GetResponse resp;
    ASSERT_TRUE(resp.ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(firstJSONIETF(resp), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbrook::srlinux
