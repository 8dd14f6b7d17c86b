#include "internal/client/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/client/json_decode.h"

namespace nimbrook::client {
namespace {

const std::string kID36 = "0123abcd-4567-89ef-ABCD-0123456789ab";
const std::string kRef = "bgp.neighbor_password:" + kID36;
std::string ph(const std::string& ref) { return "{{nbrk-secret:" + ref + "}}"; }

TEST(ResolveSecretsTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> secrets;
    std::string want;     // when wantErr is empty
    std::string wantErr;  // exact message
  };
  const std::string id35 = kID36.substr(1);
  const std::string id37 = kID36 + "0";
  const Case cases[] = {
      {"no placeholder, no secrets",
       "set a b\n{{not a placeholder}}\n",
       {},
       "set a b\n{{not a placeholder}}\n",
       ""},
      {"one resolved", "pw " + ph(kRef) + " end", {{kRef, "s3cret"}}, "pw s3cret end", ""},
      {"empty value is unresolved",
       "pw " + ph(kRef),
       {{kRef, ""}},
       "",
       "artifact art-1 has 1 unresolved secret reference(s): " + kRef},
      {"repeated unresolved reference counted twice",
       ph(kRef) + " x " + ph(kRef),
       {},
       "",
       "artifact art-1 has 2 unresolved secret reference(s): " + kRef + ", " + kRef},
      {"one resolved one not gives no text",
       ph(kRef) + ph("a.b:" + kID36),
       {{kRef, "v"}},
       "",
       "artifact art-1 has 1 unresolved secret reference(s): a.b:" + kID36},
      {"value with dollar digit and placeholder is literal",
       "<" + ph(kRef) + ">",
       {{kRef, "$1 \\1 $& " + ph(kRef)}},
       "<$1 \\1 $& " + ph(kRef) + ">",
       ""},
      {"35-character id is not a placeholder", ph("a.b:" + id35), {}, ph("a.b:" + id35), ""},
      {"37-character id is not a placeholder", ph("a.b:" + id37), {}, ph("a.b:" + id37), ""},
      {"upper-case word is not a placeholder", ph("A.b:" + kID36), {}, ph("A.b:" + kID36), ""},
      {"space inside braces is not a placeholder",
       "{{ nbrk-secret:" + kRef + "}}",
       {},
       "{{ nbrk-secret:" + kRef + "}}",
       ""},
      {"adjacent placeholders", ph(kRef) + ph(kRef), {{kRef, "x"}}, "xx", ""},
  };
  for (const auto& c : cases) {
    Artifact a;
    a.ID = "art-1";
    a.ConfigText = c.text;
    a.Secrets = c.secrets;
    auto got = a.ResolveSecrets();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
    EXPECT_EQ(a.ConfigText, c.text) << c.name << ": the artifact is never changed";
  }
}

TEST(ResolveSecretsTest, NoArtifact) {
  auto got = ResolveSecrets(nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(DecodeTest, Artifact) {
  auto a = DecodeArtifact(R"({"id":"a1","router_id":"r1","platform":"demo",
      "renderer_version":"rv","schema_version":2,"policy_version":"pv","config_text":"x",
      "requires_commit":true,"can_rollback":null,"managed_scope_json":{"n":300,"l":[1]},
      "content_hash":"h","secrets":{"k":"v","n":null},"unknown":{"x":1}} trailing junk)");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->ID, "a1");
  EXPECT_EQ(a->RouterID, "r1");
  EXPECT_EQ(a->Platform, "demo");
  EXPECT_EQ(a->RendererVersion, "rv");
  EXPECT_EQ(a->SchemaVersion, 2);
  EXPECT_EQ(a->PolicyVersion, "pv");
  EXPECT_EQ(a->ConfigText, "x");
  EXPECT_TRUE(a->RequiresCommit);
  EXPECT_FALSE(a->CanRollback);
  EXPECT_TRUE(a->ManagedScopeJSON.at("n").is_number_float());
  EXPECT_EQ(a->ManagedScopeJSON.at("n").get<double>(), 300.0);
  EXPECT_TRUE(a->ManagedScopeJSON.at("l")[0].is_number_float());
  EXPECT_EQ(a->ContentHash, "h");
  EXPECT_EQ(a->Secrets, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
}

TEST(DecodeTest, WrongTypesFailTheWholeRecord) {
  const char* bodies[] = {
      R"({"id":"a","secrets":{"k":5}})",
      R"({"id":"a","schema_version":"1"})",
      R"({"id":"a","schema_version":1.5})",
      R"({"id":"a","schema_version":18446744073709551615})",
      R"({"id":"a","requires_commit":"yes"})",
      R"({"id":7})",
      R"([1,2])",
      R"({"id":"a",)",
      "",
  };
  for (const char* b : bodies) {
    EXPECT_FALSE(DecodeArtifact(b).has_value()) << b;
  }
  EXPECT_EQ(DecodeArtifact("  ").error().message(), "EOF");
}

TEST(DecodeTest, NestingIsBounded) {
  const std::string ok =
      R"({"job_id":"j","payload":{"a":)" + std::string(500, '[') + std::string(500, ']') + "}}";
  auto j = DecodeJob(ok);
  ASSERT_TRUE(j) << j.error().message();
  const std::string deep = R"({"job_id":"j","payload":{"a":)" + std::string(100000, '[');
  auto bad = DecodeJob(deep);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: nesting deeper than 512 levels");
  auto quoted = DecodeJob(R"({"job_id":")" + std::string(2000, '[') + R"("})");
  ASSERT_TRUE(quoted) << "brackets inside strings do not count";
  EXPECT_EQ(quoted->JobID, std::string(2000, '['));
}

// The depth is counted on what nlohmann parses: a byte-order mark before the value does not
// hide it, brackets inside strings do not count.
TEST(FirstValueDepthTest, Table) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const struct {
    std::string name, body;
    int want;
  } cases[] = {
      {"object", R"({"a":[1,{"b":2}]})", 3},
      {"blanks first", " \r\n\t[[]]", 2},
      {"byte-order mark", bom + "[[[]]]", 3},
      {"byte-order mark, then blanks", bom + "  {\"a\":{}}", 2},
      {"deep behind a byte-order mark", bom + deep, internal::kMaxJSONDepth + 1},
      {"brackets in a string", R"(["[[[[", "]]"])", 1},
      {"a scalar", bom + "42", 0},
      {"half a mark", "\xEF\xBB[[]]", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::FirstValueDepth(c.body), c.want) << c.name;
  }
  // nlohmann reads the same body past the mark, so the guard measures what it would build.
  EXPECT_FALSE(nlohmann::json::parse(bom + "[[1]]", nullptr, false).is_discarded());
}

TEST(DecodeTest, NullAndAbsent) {
  auto a = DecodeArtifact("null");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ID, "");
  auto rs = DecodeRouters("null");
  ASSERT_TRUE(rs.has_value());
  EXPECT_TRUE(rs->empty());
  auto j = DecodeJob(R"({"job_id":"j","payload":null})");
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->Payload.empty());
}

TEST(DecodeTest, RoutersJobAndSmallRecords) {
  auto rs = DecodeRouters(R"([{"id":"r1","name":"n","management_ip":"10.0.0.1",
      "management_port":830,"platform":"junos","transport":"netconf"},{"id":"r2"}])");
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ((*rs)[0].ManagementPort, 830);
  EXPECT_EQ((*rs)[0].Transport, "netconf");
  EXPECT_EQ((*rs)[1].ID, "r2");
  EXPECT_FALSE(DecodeRouters(R"([{"id":"r1"},3])").has_value());

  auto j = DecodeJob(R"({"job_id":"j1","artifact_id":"a","router_id":"r","operation":"op",
      "payload":{"peer_ip":"10.0.0.2","count":3}})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Operation, "op");
  EXPECT_TRUE(j->Payload.at("count").is_number_float());

  auto p = DecodeWebUIPolicy(R"({"mode":"on","bind":"b","allowed_hosts":["h"],
      "tunnel_endpoint":{"server_name":"s","ipv4":["1.2.3.4"],"ipv6":null}})");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->TunnelEndpoint.has_value());
  EXPECT_EQ(p->TunnelEndpoint->IPv4, std::vector<std::string>{"1.2.3.4"});
  auto p2 = DecodeWebUIPolicy(R"({"mode":"off","tunnel_endpoint":null})");
  ASSERT_TRUE(p2.has_value());
  EXPECT_FALSE(p2->TunnelEndpoint.has_value());
  EXPECT_FALSE(DecodeWebUIPolicy(R"({"tunnel_endpoint":{"ipv4":"x"}})").has_value());

  auto t = DecodeRefreshTokenResult(
      R"({"agent_token":"t","expires_in_seconds":3600,"api_base_url":"https://x"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ExpiresInSeconds, 3600);
  auto c = DecodeCSRResult(R"({"agent_token":"t","cert_pem":"C","ca_bundle":"B"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->CABundle, "B");
  auto w = DecodeWebUICertResponse(R"({"cert_pem":"C","serial":"1","not_after":"2030"})");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->NotAfter, "2030");
}

// The texts a wrong type gives, and which failure wins: a body that is not JSON at all
// reports the parser's error even after a value of the wrong type.
TEST(DecodeTest, MismatchTexts) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"([{"id":"r1"},3])", "json: cannot unmarshal number into RouterInfo value"},
      {R"({"id":"r1"})", "json: cannot unmarshal object into value of type []RouterInfo"},
      {R"([{"management_port":"22"}])",
       "json: cannot unmarshal string into field RouterInfo.management_port of type int64"},
      {R"([{"management_port":1.5}])",
       "json: cannot unmarshal number into field RouterInfo.management_port of type int64"},
      {R"([{"id":{"deep":[1,2,{"x":[]}]},"name":7}])",
       "json: cannot unmarshal object into field RouterInfo.id of type string"},
      {R"([{"id":["a"]},{"id":"r2",)", "parse error"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRouters(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << c.body << ": " << got.error().message();
  }
  const struct {
    std::string body;
    std::string want;
  } records[] = {
      {R"({"id":"a","secrets":{"k":5}})",
       "json: cannot unmarshal number into field Artifact.secrets of type string"},
      {R"({"managed_scope_json":[1]})",
       "json: cannot unmarshal array into field Artifact.managed_scope_json of type "
       "map[string]interface {}"},
      {R"("text")", "json: cannot unmarshal string into Artifact value"},
  };
  for (const auto& c : records) {
    auto got = DecodeArtifact(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
  auto p = DecodeWebUIPolicy(R"({"tunnel_endpoint":{"ipv4":["a",1]}})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "json: cannot unmarshal number into field TunnelEndpoint.ipv4 of type string");
  p = DecodeWebUIPolicy(R"({"tunnel_endpoint":true})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "json: cannot unmarshal bool into TunnelEndpoint value");
}

// Unknown keys of any shape are read through and kept nowhere; the last of a repeated key
// wins; text after the first value is never looked at.
TEST(DecodeTest, SkipsWhatNoRecordAsksFor) {
  auto rs = DecodeRouters(R"([{"tags":[{"a":[1,{"b":null}]}],"id":"r1","id":"r1b",
      "extra":{"x":"y"},"platform":"vyos"},null] {not json at all)");
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ((*rs)[0].ID, "r1b");
  EXPECT_EQ((*rs)[0].Platform, "vyos");
  EXPECT_EQ((*rs)[1].ID, "") << "a null element is an empty record";
  auto j = DecodeJob(R"({"job_id":"j","payload":{"names":["a","b"],"n":{"m":[1,-2,3.5]}}})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->Payload.at("names"), (nlohmann::json{"a", "b"}));
  EXPECT_TRUE(j->Payload.at("n")["m"][1].is_number_float());
  EXPECT_EQ(j->Payload.at("n")["m"][1].get<double>(), -2.0);
}

// A body within the transport's bound must not decode into gigabytes: records of a router
// list and values kept from lists and maps are counted, and a reply past either count fails
// before it grows further.
template <class T>
base::Status status(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

TEST(DecodeTest, RepliesAreBoundedByEntries) {
  auto list = [](size_t n, const std::string& elem) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      s += elem;
    }
    return s + "]";
  };
  auto full = DecodeRouters(list(internal::kMaxRouters, "{}"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), internal::kMaxRouters);
  auto over = DecodeRouters(list(internal::kMaxRouters + 1, "null"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "router list holds more than 100000 entries");
  // Broken off after the bound: the count decides before the parser reaches the end.
  auto cut = DecodeRouters(list(internal::kMaxRouters + 1, "{}").substr(0, 400'000));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "router list holds more than 100000 entries");

  const std::string tooMany = "reply holds more than 1000000 values in its lists and maps";
  // Nulls and empty texts cost no allocation of their own, so the test stays quick.
  const std::string values = list(internal::kMaxReplyValues + 1, "null");
  const struct {
    std::string name;
    std::function<base::Status()> decode;
  } cases[] = {
      {"job payload", [&] { return status(DecodeJob(R"({"payload":{"a":)" + values + "}}")); }},
      {"artifact scope and secrets together",
       [&] {
         return status(DecodeArtifact(R"({"secrets":{"a":"","b":""},"managed_scope_json":{"a":)" +
                                      list(internal::kMaxReplyValues - 2, "null") + "}}"));
       }},
      {"policy hosts",
       [&] {
         return status(DecodeWebUIPolicy(R"({"allowed_hosts":)" +
                                         list(internal::kMaxReplyValues + 1, R"("")") + "}"));
       }},
  };
  for (const auto& c : cases) {
    auto st = c.decode();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), tooMany) << c.name;
  }
  // Skipped values cost nothing and are not counted.
  auto skipped = DecodeJob(R"({"job_id":"j","unknown":)" + values + "}");
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->JobID, "j");
}

// A list of texts stays a list (the one form of a full table's prefixes); anything else is a
// JSON value, and both read back as the same JSON.
TEST(ResultValueTest, Forms) {
  std::vector<std::string> list = {"10.0.0.0/8", "2001:db8::/32"};
  const std::string* first = list.data();
  ResultValue texts = ResultValue::Texts(std::move(list));
  ASSERT_NE(texts.texts(), nullptr);
  EXPECT_EQ(texts.tree(), nullptr);
  EXPECT_EQ(texts.texts()->data(), first) << "moved in, not copied";
  EXPECT_EQ(texts.ToJSON(), (nlohmann::json{"10.0.0.0/8", "2001:db8::/32"}));

  const struct {
    ResultValue v;
    nlohmann::json want;
  } cases[] = {
      {ResultValue(), nullptr},
      {true, true},
      {std::string("127.0.0.2"), "127.0.0.2"},
      {size_t(3), 3},
      {std::map<std::string, std::string>{{"model", "x"}}, {{"model", "x"}}},
      {std::vector<std::string>{"a"}, nlohmann::json{"a"}},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.v.tree(), nullptr) << c.want.dump();
    EXPECT_EQ(c.v.texts(), nullptr);
    EXPECT_EQ(c.v.ToJSON(), c.want);
  }
}

}  // namespace
}  // namespace nimbrook::client
