// The driver's operations against the fake router's IOS XR table (synthetic fixtures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/drivers/iosxr/driver.h"
#include "testing/fakerouter/fake_router.h"
#include "testing/fakerouter/iosxr_responder.h"
#include "testing/testutil/dial_gate.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/tarpit.h"
#include "testing/testutil/temp_dir.h"

namespace nimbrook::iosxr {
namespace {

using namespace std::chrono_literals;
using base::Context;
using fakerouter::FakeRouter;
using fakerouter::FakeRouterOptions;
using fakerouter::NetconfReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small artifact with all four kinds of content.
constexpr std::string_view kArtifact = R"(prefix-set PS-A
  10.0.0.0/8 le 24
end-set
!
route-policy RP-IN
  if destination in PS-A then
    pass
  endif
end-policy
!
interface Loopback0
 ipv4 address 10.0.0.1 255.255.255.255
!
router static
 address-family ipv4 unicast
  10.9.0.0/16 Null0
 !
!
router bgp 65000
 neighbor 10.1.1.1
  remote-as 65001
 !
!
)";

// The kind of one request as the fake router recorded it.
std::string kindOf(std::string_view body) {
  // A hello is labelled first so that kinds() can drop it by this one label before any operation
  // test is tried on it.
  if (body.find("<hello") != std::string_view::npos) return "hello";
  constexpr std::string_view kNS = "xmlns=\"http://cisco.com/ns/yang/";
  // The search for the namespace starts at the first occurrence of `from`. That way the module
  // named is the first one inside the config or filter element, not an earlier xmlns in the
  // envelope. If `from` is absent, the start is npos and the namespace search also yields npos.
  auto module = [&](std::string_view from) {
    size_t at = body.find(kNS, body.find(from));
    // With no module namespace after the marker, the label becomes the bare kind followed by a
    // space, such as "get-config ". Such a label then fails any comparison with a named module.
    if (at == std::string_view::npos) return std::string();
    at += kNS.size();
    // If no closing quote follows, find returns npos. The length then exceeds the rest of the
    // view, and substr clamps it to the end of the body.
    return std::string(body.substr(at, body.find('"', at) - at));
  };
  // The first test a body passes decides its label, so a body is never counted under two kinds.
  if (body.find("<edit-config>") != std::string_view::npos) {
    return "edit-config " + module("<config>");
  }
  // get-config and get are told apart by their exact opening tags; "<get>" is not a substring of
  // "<get-config>". Both name the first module under their filter.
  if (body.find("<get-config>") != std::string_view::npos) return "get-config " + module("<filter");
  if (body.find("<get>") != std::string_view::npos) return "get " + module("<filter");
  // The rollback element always carries an xmlns attribute, so it is matched by its name plus a
  // trailing space rather than a closed tag.
  if (body.find("<roll-back-configuration-last ") != std::string_view::npos) return "rollback";
  // Each bare operation is accepted in three spellings: an open tag "<lock>", an empty element
  // "<commit/>", or a tag with attributes "<cli-exec xmlns=...>". Because the leading "<" is part
  // of the search, "<lock>" is not found inside "<unlock>".
  for (std::string_view k :
       {"lock", "unlock", "validate", "commit", "discard-changes", "close-session", "cli-exec"}) {
    if (body.find("<" + std::string(k) + ">") != std::string_view::npos ||
        body.find("<" + std::string(k) + "/>") != std::string_view::npos ||
        body.find("<" + std::string(k) + " ") != std::string_view::npos) {
      return std::string(k);
    }
  }
  // An unrecognised request gets "?", so it shows up in a compared list instead of being silently
  // dropped.
  return "?";
}

// Each test starts its own fake router from the IOS XR table and connects a driver to it with this
// fixture's clock and gate. It then compares the requests the router recorded, by kind, with what
// the operation should have sent.
class XRDriverTest : public ::testing::Test {
 protected:
  // The test's `front` replies are put ahead of the table's own entries, so an override for a
  // request is met before the table's normal answer for it. The router's host key goes into the
  // temp directory that auth() points at.
  std::unique_ptr<FakeRouter> start(std::vector<NetconfReply> front = {},
                                    FakeRouterOptions o = {}) {
    auto nc = fakerouter::IosXrNetconf();
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. The
    // failure is recorded together with the error's message.
    EXPECT_TRUE(nc) << nc.error().message();
    o.Netconf = *nc;
    o.Netconf.Replies.insert(o.Netconf.Replies.begin(), front.begin(), front.end());
    // A password is set only when the caller gave neither a password nor authorized keys. It is
    // the same password auth() sends. ConnectTable sets both itself.
    if (!o.Password && o.AuthorizedKeys.empty()) o.Password = "s3cret";
    auto r = FakeRouter::Start(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    // Each call rewrites the one known_hosts file, so auth() trusts the router started most
    // recently. Tests that start a second router (DiffAgainstArtifact's bare router) connect to it
    // after starting it.
    dir_.write("known_hosts", (*r)->KnownHostsLine());
    return std::move(*r);
  }
  // The target is named "r1" with platform "ios_xr" and an empty last field. Its host and port
  // come from the running fake router, so the connecting log line carries that router's port.
  drivers::Target target(const FakeRouter& r) const {
    return drivers::Target{"r1", r.Host(), r.Port(), "ios_xr", ""};
  }
  // The profile uses password authentication, with the known-hosts file that start() wrote.
  // ConnectTable edits copies of this profile case by case.
  drivers::AuthProfile auth() const {
    drivers::AuthProfile a;
    a.Username = "admin";
    a.Password = "s3cret";
    a.SSHKnownHosts = dir_.file("known_hosts");
    return a;
  }
  // The driver shares the fixture's fake clock and unpaced gate. A failed Connect is recorded, and
  // the driver is still returned, so the test goes on and its later checks fail with their own
  // messages.
  std::unique_ptr<Driver> connect(FakeRouter& r) {
    auto d = std::make_unique<Driver>(clock_, *gate_);
    auto st = d->Connect(Context::Background(), target(r), auth());
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  // The requests after the hello, by kind.
  static std::vector<std::string> kinds(FakeRouter& r) {
    std::vector<std::string> out;
    for (const auto& m : r.recorder().Messages()) {
      std::string k = kindOf(m.Body);
      if (k != "hello") out.push_back(std::move(k));
    }
    return out;
  }
  // Platform "ios_xr" and schema 1 are the values ValidateCapabilities accepts with neither
  // warning nor error, so each test's artifact passes that gate.
  static client::Artifact artifact(std::string_view text) {
    client::Artifact a;
    a.Platform = "ios_xr";
    a.SchemaVersion = 1;
    a.ConfigText = std::string(text);
    return a;
  }

  // The temp directory holds the known_hosts file, and in ConnectTable the private key and an
  // empty known-hosts file.
  testutil::TempDir dir_;
  // The fake clock starts at a fixed wall time, so the collected_at fields in both golden
  // documents come out the same on every run.
  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1767225600))};
  // An unpaced gate lets the many connects across a test's cases dial straight away.
  std::unique_ptr<drivers::DialGate> gate_ = testutil::UnpacedGate();
};

// The state the fixtures give, in the collector's key order.
constexpr std::string_view kGoldenState = R"({
 "platform": "ios_xr",
 "collected_at": "2026-01-01T00:00:00Z",
 "router_facts": {
  "bgp_cfg_revision": "2023-03-01",
  "host": "127.0.0.1",
  "ifmgr_cfg_revision": "2021-11-10",
  "model": "ASR9K",
  "platform": "ios_xr",
  "policy_cfg_revision": "2022-09-08",
  "static_cfg_revision": "2020-01-29",
  "version": "7.9.2",
  "xr_version": "7.9.2"
 },
 "bgp_neighbors": [
  {
   "PeerIP": "10.0.0.1",
   "State": "Established",
   "ASN": "65001",
   "ReceivedPrefixes": 150,
   "AdvertisedPrefixes": 12,
   "Uptime": "25h1m1s",
   "UptimeSeconds": 90061
  },
  {
   "PeerIP": "2001:db8::2",
   "State": "Active",
   "ASN": "65546",
   "ReceivedPrefixes": 0,
   "AdvertisedPrefixes": 0,
   "Uptime": "",
   "UptimeSeconds": 0
  },
  {
   "PeerIP": "10.50.0.2",
   "State": "Established",
   "ASN": "65100",
   "ReceivedPrefixes": 5,
   "AdvertisedPrefixes": 1,
   "Uptime": "1h1m1s",
   "UptimeSeconds": 3661,
   "vrf": "CUST-A"
  }
 ],
 "interfaces": [
  {
   "name": "Loopback0",
   "kind": "loopback",
   "admin_up": true,
   "oper_up": false,
   "ipv4": [
    "10.255.0.1/32"
   ]
  },
  {
   "name": "MgmtEth0/RP0/CPU0/0",
   "kind": "mgmt",
   "admin_up": true,
   "oper_up": false,
   "ipv4": [
    "10.99.0.10/24"
   ]
  },
  {
   "name": "GigabitEthernet0/0/0/0",
   "kind": "physical",
   "description": "core link &amp; uplink",
   "admin_up": true,
   "oper_up": false,
   "mtu": 9000,
   "ipv4": [
    "10.1.1.1/30"
   ],
   "ipv6": [
    "2001:db8:1::1/64"
   ]
  },
  {
   "name": "GigabitEthernet0/0/0/1",
   "kind": "physical",
   "admin_up": true,
   "oper_up": false
  },
  {
   "name": "Bundle-Ether10",
   "kind": "lag",
   "admin_up": true,
   "oper_up": false,
   "ipv4": [
    "10.2.2.1/24"
   ],
   "lag_members": [
    "GigabitEthernet0/0/0/1"
   ]
  },
  {
   "name": "GigabitEthernet0/0/0/0.100",
   "kind": "subinterface",
   "admin_up": false,
   "oper_up": false,
   "vlan": 100,
   "ipv4": [
    "10.3.3.1/24"
   ],
   "parent": "GigabitEthernet0/0/0/0"
  }
 ],
 "policy_names": [
  "RP-IMPORT-A",
  "RP-EXPORT-A"
 ],
 "prefix_lists": [
  "PL-CUST",
  "PL-V6"
 ],
 "observed_config": {
  "as_path_members": {
   "AS-A": [
    "^65000_",
    "_6500[0-9]$"
   ]
  },
  "as_path_sets": [
   "AS-A"
  ],
  "bgp_groups": {
   "PEERS": [
    "10.0.0.1"
   ],
   "UNUSED": []
  },
  "bgp_neighbors_configured": [
   "10.0.0.1",
   "2001:db8::2"
  ],
  "communities": [
   "CS-NO-EXPORT"
  ],
  "community_members": {
   "CS-NO-EXPORT": [
    "65000:100",
    "no-export"
   ],
   "LC-A": [
    "65000:1:1"
   ]
  },
  "firewall": {
   "policies": [
    {
     "name": "ACL-IN",
     "family": "ipv4"
    },
    {
     "name": "ACL-OUT",
     "family": "ipv4"
    },
    {
     "name": "ACL6-IN",
     "family": "ipv6"
    }
   ],
   "bindings": [
    {
     "interface": "GigabitEthernet0/0/0/0",
     "direction": "ingress",
     "policy": "ACL-IN"
    },
    {
     "interface": "GigabitEthernet0/0/0/0",
     "direction": "egress",
     "policy": "ACL-OUT"
    },
    {
     "interface": "GigabitEthernet0/0/0/0.100",
     "direction": "ingress",
     "policy": "ACL6-IN"
    }
   ]
  },
  "igp": [
   {
    "protocol": "isis",
    "instance": "CORE",
    "interfaces": [
     "Bundle-Ether10",
     "Loopback0"
    ]
   },
   {
    "protocol": "ospf",
    "instance": "CORE",
    "interfaces": [
     "GigabitEthernet0/0/0/0",
     "Loopback0"
    ]
   }
  ],
  "large_communities": [
   "LC-A"
  ],
  "mpls": {
   "protocols": [
    "ldp",
    "rsvp"
   ],
   "interfaces": [
    "Bundle-Ether10",
    "GigabitEthernet0/0/0/0"
   ]
  },
  "policies": [
   "RP-IMPORT-A",
   "RP-EXPORT-A"
  ],
  "policy_bindings": [
   "10.0.0.1/ipv4-unicast|import|RP-IMPORT-A",
   "10.0.0.1/ipv4-unicast|export|RP-EXPORT-A",
   "2001:db8::2/ipv6-unicast|import|RP-IMPORT-A"
  ],
  "prefix_list_entries": {
   "PL-CUST": [
    "10.0.0.0/8|8|24",
    "192.168.0.0/16|24|32",
    "172.16.0.0/12|20|20"
   ],
   "PL-V6": [
    "2001:db8::/32|32|48"
   ]
  },
  "prefix_lists": [
   "PL-CUST",
   "PL-V6"
  ],
  "session_knobs": [
   "10.0.0.1/ipv4|default-originate"
  ],
  "static_routes": [
   {
    "vrf": "",
    "prefix": "10.10.0.0/16",
    "type": "address",
    "next_hop": "10.1.1.2"
   },
   {
    "vrf": "",
    "prefix": "10.20.0.0/16",
    "type": "discard",
    "next_hop": ""
   },
   {
    "vrf": "CUST-A",
    "prefix": "2001:db8:100::/48",
    "type": "address",
    "next_hop": "2001:db8:1::fe"
   }
  ],
  "vrfs": [
   "CUST-A",
   "CUST-B"
  ]
 },
 "domain_errors": null
})";

// What discovery reads from the fixtures.
constexpr std::string_view kGoldenDiscovery = R"({
 "platform": "ios_xr",
 "collected_at": "2026-01-01T00:00:00Z",
 "neighbors": [
  {
   "peer_ip": "10.0.0.1",
   "peer_asn": 65001,
   "description": "uplink A",
   "group": "PEERS",
   "address_families": [
    "ipv4"
   ],
   "max_prefix_v4": 1000,
   "import_policies": [
    "RP-IMPORT-A"
   ],
   "export_policies": [
    "RP-EXPORT-A"
   ]
  },
  {
   "peer_ip": "2001:db8::2",
   "peer_asn": 65546,
   "address_families": [
    "ipv6"
   ],
   "max_prefix_v6": 500,
   "import_policies": [
    "RP-IMPORT-A"
   ],
   "auth_key_present": true
  }
 ],
 "peer_groups": [
  {
   "name": "PEERS",
   "type": "external",
   "import_policies": [
    "RP-IMPORT-A"
   ],
   "export_policies": [
    "RP-EXPORT-A"
   ],
   "address_families": [
    "ipv4"
   ],
   "neighbor_count": 1
  },
  {
   "name": "UNUSED",
   "type": "external",
   "neighbor_count": 0
  }
 ],
 "communities": [
  {
   "name": "CS-NO-EXPORT",
   "members": [
    "65000:100",
    "no-export"
   ],
   "type": "standard"
  },
  {
   "name": "LC-A",
   "members": [
    "65000:1:1"
   ],
   "type": "large"
  }
 ],
 "prefix_lists": [
  {
   "name": "PL-CUST",
   "family": "ipv4",
   "entries": [
    {
     "prefix": "10.0.0.0/8",
     "le": 24
    },
    {
     "prefix": "192.168.0.0/16",
     "ge": 24,
     "le": 32
    },
    {
     "prefix": "172.16.0.0/12",
     "ge": 20,
     "le": 20
    }
   ]
  },
  {
   "name": "PL-V6",
   "family": "ipv6",
   "entries": [
    {
     "prefix": "2001:db8::/32",
     "le": 48
    }
   ]
  }
 ],
 "as_path_filters": [
  {
   "name": "AS-A",
   "entries": [
    {
     "regex": "^65000_"
    },
    {
     "regex": "_6500[0-9]&#36;"
    }
   ]
  }
 ],
 "policies": [
  {
   "name": "RP-IMPORT-A",
   "terms": [
    {
     "name": "clause-1",
     "match": {
      "condition": "destination in PL-CUST"
     },
     "action": "accept",
     "set": {
      "local_preference": 200
     }
    },
    {
     "name": "clause-2",
     "match": {
      "condition": "community matches-any CS-NO-EXPORT"
     },
     "action": "reject"
    },
    {
     "name": "clause-3-else",
     "action": "accept",
     "set": {
      "med": 50
     }
    }
   ]
  },
  {
   "name": "RP-EXPORT-A",
   "terms": [
    {
     "name": "clause-1",
     "match": {
      "condition": "as-path length ge 10"
     },
     "action": "reject"
    },
    {
     "name": "clause-2",
     "action": "accept",
     "set": {
      "community_set": "CS-NO-EXPORT additive"
     }
    }
   ]
  }
 ],
 "interfaces": [
  {
   "name": "GigabitEthernet0/0/0/0",
   "description": "core link &amp; uplink",
   "admin_up": false,
   "oper_up": false,
   "ipv4": [
    "10.1.1.1/30"
   ],
   "ipv6": [
    "2001:db8:1::1/64"
   ]
  },
  {
   "name": "Bundle-Ether10",
   "admin_up": false,
   "oper_up": false,
   "ipv4": [
    "10.2.2.1/24"
   ]
  },
  {
   "name": "GigabitEthernet0/0/0/0.100",
   "admin_up": false,
   "oper_up": false,
   "ipv4": [
    "10.3.3.1/24"
   ]
  }
 ]
})";

// ---- request documents ----

TEST(RequestDocumentTest, EditConfigAroundABody) {
  // The body is placed verbatim inside <config>: its "&amp;" is not escaped a second time. The
  // wrapper always targets the candidate with rollback-on-error and message-id 10.
  EXPECT_EQ(editConfigRequest("<bgp xmlns=\"x\"><a>&amp;</a></bgp>"),
            "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
            "  <edit-config>\n"
            "    <target><candidate/></target>\n"
            "    <error-option>rollback-on-error</error-option>\n"
            "    <config>\n"
            "<bgp xmlns=\"x\"><a>&amp;</a></bgp>\n"
            "    </config>\n"
            "  </edit-config>\n"
            "</rpc>");
}

// The address family of the clear command follows the peer's address: IPv4 gives "ipv4 unicast"
// and IPv6 gives "ipv6 unicast". Soft mode appends " soft", and hard mode appends nothing.
TEST(RequestDocumentTest, CliExecForEachMode) {
  using drivers::ResetMode;
  struct Case {
    std::string peer;
    ResetMode mode;
    std::string command;
  } cases[] = {
      {"10.0.0.1", ResetMode::kSoft, "clear bgp ipv4 unicast 10.0.0.1 soft"},
      {"10.0.0.1", ResetMode::kHard, "clear bgp ipv4 unicast 10.0.0.1"},
      {"2001:db8::1", ResetMode::kSoft, "clear bgp ipv6 unicast 2001:db8::1 soft"},
      {"2001:db8::1", ResetMode::kHard, "clear bgp ipv6 unicast 2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(clearCommand(c.peer, c.mode), c.command);
  // The command is wrapped in a cli-exec element in the Cisco-IOS-XR-cli-act namespace, under the
  // same rpc envelope and message-id as the edit-config request.
  EXPECT_EQ(cliExecRequest("clear bgp ipv6 unicast 2001:db8::1 soft"),
            "<rpc message-id=\"10\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
            "  <cli-exec xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-cli-act\">\n"
            "    <command>clear bgp ipv6 unicast 2001:db8::1 soft</command>\n"
            "  </cli-exec>\n"
            "</rpc>");
  // Unlike editConfigRequest's body, the command is XML-escaped: "a<b&c" becomes "a&lt;b&amp;c",
  // so command text cannot open an element.
  EXPECT_THAT(cliExecRequest("a<b&c"), HasSubstr("<command>a&lt;b&amp;c</command>"));
}

// ---- connect ----

struct KeyPair {
  // priv is the private key text written to the key file. pubLine is an authorized_keys line the
  // fake router is given.
  std::string priv, pubLine;
};

// A fresh Ed25519 key per test, made with libssh. The private key is exported with no passphrase
// (the null arguments), so the driver can read the key file without one.
KeyPair newKey() {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  char* priv = nullptr;
  char* pub = nullptr;
  ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &priv);
  ssh_pki_export_pubkey_base64(key, &pub);
  // The line is "ssh-ed25519 <base64> test", the form an authorized_keys entry takes. Both strings
  // are copied here before libssh's buffers are freed below.
  KeyPair k{priv, std::string("ssh-ed25519 ") + pub + " test"};
  ssh_string_free_char(priv);
  ssh_string_free_char(pub);
  ssh_key_free(key);
  return k;
}

// The router accepts both the password and the generated key, so each case differs only in the
// edited auth profile. The error is checked by prefix, because the text after ": " comes from the
// SSH layer.
TEST_F(XRDriverTest, ConnectTable) {
  const KeyPair key = newKey();
  FakeRouterOptions o;
  o.Password = "s3cret";
  o.AuthorizedKeys = {key.pubLine};
  // Options already carry a password and a key, so start() leaves them as given.
  auto r = start({}, o);
  const std::string keyFile = dir_.write("id", key.priv);
  // The file exists but holds no entry for the router, so the host key is unknown, as opposed to a
  // missing path.
  const std::string empty = dir_.write("empty_known_hosts", "");

  struct Case {
    std::string name;
    std::function<void(drivers::AuthProfile&)> edit;
    std::string wantErr;  // empty: connects
  } cases[] = {
      {"password", [](auto&) {}, ""},
      {"key preferred over a wrong password",
       [&](auto& a) {
         // With a readable key and a wrong password the connect still succeeds. The check after
         // the loop confirms the key was the method the router accepted.
         a.SSHKeyFile = keyFile;
         a.Password = "wrong";
       },
       ""},
      {"unreadable key with a password set", [&](auto& a) { a.SSHKeyFile = dir_.file("missing"); },
       "read ssh key \"" + dir_.file("missing") + "\": "},
      {"no method", [](auto& a) { a.Password.clear(); },
       "no authentication method configured for 127.0.0.1"},
      {"unknown host key", [&](auto& a) { a.SSHKnownHosts = empty; },
       "netconf connect to 127.0.0.1:" + std::to_string(r->Port()) + ": "},
      {"no known-hosts file", [](auto& a) { a.SSHKnownHosts.clear(); },
       "netconf connect to 127.0.0.1:" + std::to_string(r->Port()) + ": "},
  };
  // Each case uses a fresh driver against the same router, so a session left by one case cannot
  // carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(clock_, *gate_);
    drivers::AuthProfile a = auth();
    // The edit applies to a copy of auth(), so the cases do not accumulate changes.
    c.edit(a);
    auto st = d.Connect(Context::Background(), target(*r), a);
    // On success a session exists while connected, and Disconnect clears it.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_NE(d.session(), nullptr);
      EXPECT_TRUE(d.Disconnect(Context::Background()));
      EXPECT_EQ(d.session(), nullptr);
    } else {
      // On failure no session is kept, whichever step refused.
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith(c.wantErr));
      EXPECT_EQ(d.session(), nullptr);
    }
  }
  // This proves the key case really logged in by public key rather than falling back to the
  // password.
  EXPECT_TRUE(r->recorder().WaitForEvent("auth: publickey accepted", 1s));
}

// Dials go through the dial gate: each failed one counts in the router's standing, under its
// host and its own port, and however many have failed the next Connect still dials (a job is
// never refused or held back by them).
TEST_F(XRDriverTest, ConnectIsPacedByTheDialGate) {
  // A listener that resets what it accepts makes every dial fail after reaching the port.
  // Accepted() counts how many dials arrived.
  testutil::TarPit reset(testutil::TarPit::Mode::kReset);
  ASSERT_TRUE(reset.ok());
  // This gate runs on the fixture's clock but is separate from gate_, so the standing read below
  // holds only this test's dials.
  auto gate = testutil::UnpacedGate(clock_);
  const drivers::Target t{"r1", "127.0.0.1", reset.port(), "ios_xr", ""};
  // Five failed connects, each from a new driver, all under the router name "r1" and the tar pit's
  // port.
  for (int i = 0; i < 5; ++i) {
    Driver d(clock_, *gate);
    ASSERT_FALSE(d.Connect(Context::Background(), t, auth()));
  }
  // The gate counted each of the five failures against the router's standing.
  EXPECT_EQ(gate->RouterStanding("r1").Failures, 5);
  // The listener counts on its own thread, so the count is awaited rather than read at once.
  ASSERT_TRUE(testutil::Eventually([&] { return reset.Accepted() >= 5; }));
  // Snapshot the count, then prove that a sixth dial still reaches the listener despite the five
  // failures.
  const size_t dialled = reset.Accepted();
  Driver d(clock_, *gate);
  auto st = d.Connect(Context::Background(), t, auth());
  ASSERT_FALSE(st);
  EXPECT_TRUE(testutil::Eventually([&] { return reset.Accepted() > dialled; }))
      << st.error().message();
}

TEST_F(XRDriverTest, PortZeroDialsTheDefaultPortAndTheDryRunShowsIt) {
  Driver d(clock_, *gate_);
  drivers::Target t{"r1", "127.0.0.1", 0, "ios_xr", ""};
  auto st = d.Connect(Context::Background(), t, auth());
  ASSERT_FALSE(st);  // nothing listens on the loopback's 830 here
  // The error names port 830, so the zero is replaced by the default before dialling.
  EXPECT_THAT(st.error().message(), StartsWith("netconf connect to 127.0.0.1:830: "));
  // The substituted port stays in the driver's target even after the connect failed.
  EXPECT_EQ(d.target().Port, 830);
  // A dry run needs no session: it logs the connection it would make and the skip line, and
  // reports success with status "skipped".
  auto res = d.ApplyConfig(Context::Background(), artifact(kArtifact),
                           drivers::ApplyOptions{.DryRun = true});
  ASSERT_TRUE(res);
  EXPECT_THAT(res->Logs, ElementsAre("connecting to 127.0.0.1:830 via NETCONF",
                                     "DRY RUN: skipping NETCONF edit-config"));
  EXPECT_EQ(res->Status, "skipped");
  EXPECT_TRUE(res->Success);
}

// ---- deploy ----

TEST_F(XRDriverTest, DeploySequencesPerArtifactKind) {
  const std::string port = "";
  // Each case lists the requests by kindOf label and the logs after the connecting line, which
  // carries the router's port and is added in the loop.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> requests;
    std::vector<std::string> logs;  // after the first line
  } cases[] = {
      {"everything",
       std::string(kArtifact),
       {"lock", "edit-config Cisco-IOS-XR-policy-repository-cfg",
        "edit-config Cisco-IOS-XR-ip-static-cfg", "edit-config Cisco-IOS-XR-ifmgr-cfg",
        "edit-config Cisco-IOS-XR-ipv4-bgp-cfg", "validate", "commit", "unlock"},
       {"candidate datastore locked",
        "routing-policy config loaded (1 prefix-sets, 0 community-sets, 0 large-community-sets, "
        "0 as-path-sets, 1 route-policies)",
        "static routes loaded", "interfaces loaded (1)",
        "bgp config loaded (as 65000, 1 neighbors)", "configuration validated",
        "committed successfully"}},
      {"only RPL",
       "route-policy RP-X\n  pass\nend-policy\n",
       {"lock", "edit-config Cisco-IOS-XR-policy-repository-cfg", "validate", "commit", "unlock"},
       {"candidate datastore locked",
        "routing-policy config loaded (0 prefix-sets, 0 community-sets, 0 large-community-sets, "
        "0 as-path-sets, 1 route-policies)",
        "configuration validated", "committed successfully"}},
      {"interfaces setting nothing deployable, an empty bgp section",
       "interface Gi0/0/0/0\n shutdown\n!\nrouter bgp 65000\n!\n",
       {"lock", "validate", "commit", "unlock"},
       {"candidate datastore locked", "configuration validated", "committed successfully",
        "3 artifact lines were not deployed:", "not deployed: line 1: interface Gi0/0/0/0",
        "not deployed: line 2: shutdown", "not deployed: line 4: router bgp 65000"}},
      {"empty",
       "",
       {"lock", "validate", "commit", "unlock"},
       {"candidate datastore locked", "configuration validated", "committed successfully"}},
  };
  // The requests go policy, static, interfaces, bgp whatever the artifact's order: kArtifact
  // defines its interface before router static, yet static is loaded first. Sections with nothing
  // to deploy send no edit-config. Even an empty artifact still locks, validates, commits and
  // unlocks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new router, so its recording holds this deploy's requests alone.
    auto r = start();
    auto d = connect(*r);
    // Empty options mean a real deploy, not a dry run.
    auto res = d->ApplyConfig(Context::Background(), artifact(c.text), {});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->Success);
    EXPECT_EQ(res->Status, "success");
    EXPECT_FALSE(res->NeedsConfirm);
    // The first log line depends on the router's port, so it is built here and the case's lines
    // are appended after it.
    std::vector<std::string> logs = {
        fmt::format("connecting to 127.0.0.1:{} via NETCONF", r->Port())};
    logs.insert(logs.end(), c.logs.begin(), c.logs.end());
    EXPECT_EQ(res->Logs, logs);
    EXPECT_EQ(kinds(*r), c.requests);
  }
}

TEST_F(XRDriverTest, ASuccessNamesWhatItDidNotDeploy) {
  const std::string text = std::string(kArtifact) +
                           "router bgp 65000\n"
                           " neighbor 10.1.1.1\n"
                           "  password clear s3cr3t-value\n"
                           "  update-source Loopback0\n"
                           " !\n"
                           "!\n"
                           "router ospf 1\n"
                           " area 0\n"
                           "  interface Loopback0\n"
                           "   cost 10\n"
                           "snmp-server community s3cr3t-comm RO\n";
  auto r = start();
  auto d = connect(*r);
  auto res = d->ApplyConfig(Context::Background(), artifact(text), {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Success);
  // One warning: the count and the first five lines, secrets masked.
  ASSERT_EQ(res->Warnings.size(), 1u);
  const std::string& w = res->Warnings[0];
  EXPECT_THAT(w, StartsWith("7 artifact lines were not deployed (only RPL objects, router static "
                            "routes, interface descriptions, VRFs, VLANs and addresses, and router "
                            "bgp neighbours, families, networks, aggregates and RPKI servers are): "
                            "line 26: password clear "));
  EXPECT_THAT(w, HasSubstr("; line 27: update-source Loopback0; line 30: router ospf 1; "));
  EXPECT_THAT(w, ::testing::EndsWith("; ..."));
  EXPECT_THAT(w, ::testing::Not(HasSubstr("cost 10")));
  // All of them in the log, after the commit.
  const auto at = std::find(res->Logs.begin(), res->Logs.end(), "committed successfully");
  ASSERT_NE(at, res->Logs.end());
  // After the commit line come a header and one line per undeployed artifact line: 1 + 7 = 8.
  std::vector<std::string> tail(at + 1, res->Logs.end());
  ASSERT_EQ(tail.size(), 8u);
  EXPECT_EQ(tail[0], "7 artifact lines were not deployed:");
  EXPECT_THAT(tail[1], StartsWith("not deployed: line 26: password clear "));
  EXPECT_EQ(tail[6], "not deployed: line 33: cost 10");
  EXPECT_THAT(tail[7], StartsWith("not deployed: line 34: snmp-server community "));
  // No log line or warning carries the password or community value from the artifact.
  for (const auto& l : res->Logs) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cr3t")));
  }
  EXPECT_THAT(w, ::testing::Not(HasSubstr("s3cr3t")));
}

// Each case makes one request fail with an rpc-error carrying "boom". The test then checks the
// error's category, message, retryability, the partial result, and the clean-up requests sent
// after the failure.
TEST_F(XRDriverTest, DeployFailureAtEachStep) {
  struct Case {
    std::string match;  // the request that fails
    std::string category, message;
    // Retryable is true only for the lock case in this table. There, nothing but the lock request
    // was sent.
    bool retryable;
    std::vector<std::string> lastLogs;  // what Logs ends with
    std::vector<std::string> tail;      // requests after the failing one
  } cases[] = {
      {"<lock>", "lock_error", "lock candidate: ", true, {}, {}},
      {"<routing-policy xmlns=",
       "load_error",
       "edit-config (routing-policy): ",
       false,
       {"candidate datastore locked"},
       {"discard-changes", "unlock"}},
      {"<router-static xmlns=",
       "load_error",
       "edit-config (static): ",
       false,
       {"routing-policy config loaded (1 prefix-sets, 0 community-sets, 0 large-community-sets, "
        "0 as-path-sets, 1 route-policies)"},
       {"discard-changes", "unlock"}},
      {"<interface-configurations xmlns=",
       "load_error",
       "edit-config (interfaces): ",
       false,
       {"static routes loaded"},
       {"discard-changes", "unlock"}},
      {"<bgp xmlns=",
       "load_error",
       "edit-config (bgp): ",
       false,
       {"interfaces loaded (1)"},
       {"discard-changes", "unlock"}},
      {"<validate>",
       "validate_error",
       "validate failed: ",
       false,
       {"bgp config loaded (as 65000, 1 neighbors)"},
       {"discard-changes", "unlock"}},
      {"<commit/>",
       "commit_error",
       "commit: ",
       false,
       {"configuration validated",
        "commit failed: rpc-error in response: <rpc-reply message-id=\"21\""},
       {"discard-changes", "unlock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.match);
    // Match picks the request by a substring of its body, and this reply is put ahead of the
    // table's own answer.
    NetconfReply fail;
    fail.Match = c.match;
    fail.Body = fakerouter::IosXrRPCError("boom");
    auto r = start({fail});
    auto d = connect(*r);
    auto res = d->ApplyConfig(Context::Background(), artifact(kArtifact), {});
    ASSERT_FALSE(res);
    // The error carries a DriverError payload with the structured category and message.
    const auto* de = res.error().payload<drivers::DriverError>();
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->Category, c.category);
    // The message is the step's prefix followed by the router's rpc-error and the reply it came
    // in.
    EXPECT_THAT(de->Message, StartsWith(c.message + "rpc-error in response: <rpc-reply"));
    EXPECT_THAT(de->Message, HasSubstr("boom"));
    EXPECT_EQ(de->Detail, "");
    EXPECT_EQ(de->Retryable, c.retryable);
    // The error's own message is "category: message" built from the payload.
    EXPECT_EQ(res.error().message(), c.category + ": " + de->Message);
    // Even a failed deploy carries the partial result. It has no status and a zero duration, but
    // keeps the logs up to the failure.
    const drivers::DriverResult* partial = drivers::OutcomeOf(res);
    ASSERT_NE(partial, nullptr);
    EXPECT_FALSE(partial->Success);
    EXPECT_EQ(partial->Status, "");
    EXPECT_EQ(partial->DurationMs, 0);
    // At least the connecting line, plus the expected trailing lines.
    ASSERT_GE(partial->Logs.size(), 1u + c.lastLogs.size());
    // The expected lines are compared by prefix against the end of Logs, in order.
    for (size_t i = 0; i < c.lastLogs.size(); ++i) {
      EXPECT_THAT(partial->Logs[partial->Logs.size() - c.lastLogs.size() + i],
                  StartsWith(c.lastLogs[i]));
    }
    // A commit failure's log line says the changes are being discarded, matching the
    // discard-changes request that follows it.
    if (c.category == "commit_error") {
      EXPECT_THAT(partial->Logs.back(), testing::EndsWith("; discarding changes"));
    }
    // A failed validate never logs "configuration validated".
    if (c.category == "validate_error") {
      EXPECT_THAT(partial->Logs, testing::Not(testing::Contains("configuration validated")));
    }
    // The failing request is the last but the clean-up ones.
    const auto sent = kinds(*r);
    // The requests after the failing one are exactly the clean-up ones.
    ASSERT_GE(sent.size(), c.tail.size());
    EXPECT_EQ(
        std::vector<std::string>(sent.end() - static_cast<ptrdiff_t>(c.tail.size()), sent.end()),
        c.tail);
    // A lock failure sends nothing more: no edit, no discard, no unlock.
    if (c.category == "lock_error") {
      EXPECT_EQ(sent, std::vector<std::string>{"lock"});
    } else {
      // Discarded: the job's error says first that nothing was committed.
      EXPECT_TRUE(partial->Restored);
      EXPECT_EQ(partial->Restore,
                "nothing was committed: the candidate was discarded, and the router runs the "
                "configuration from before");
    }
  }
}

// A commit whose answer never came may still land on the router (it commits without the
// session): nothing claims a discard, and the failure says what may be left.
TEST_F(XRDriverTest, CommitWhoseAnswerIsLostMayHaveLanded) {
  // The commit gets no reply at all, so the driver cannot tell whether it was applied.
  NetconfReply silent;
  silent.Match = "<commit/>";
  silent.fault = fakerouter::Fault::NoReply;
  auto r = start({silent});
  auto d = connect(*r);
  // A 2s RPC timeout ends the wait quickly and shows up as "2s" in the messages below.
  d->session()->SetRPCTimeout(2s);
  auto res = d->ApplyConfig(Context::Background(), artifact(kArtifact), {});
  ASSERT_FALSE(res);
  const auto* de = res.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Category, "commit_error");
  EXPECT_EQ(de->Message,
            "commit: netconf rpc timed out after 2s; the answer was lost, so the router may "
            "hold this change: check its commit list (show configuration commit list) and roll "
            "it back there if it landed");
  const drivers::DriverResult* partial = drivers::OutcomeOf(res);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Logs.back(),
            "commit's answer lost: netconf rpc timed out after 2s; the router may have "
            "committed this change, or may still be committing it");
  // A lost commit answer claims no restore: the result says the router may hold the change.
  EXPECT_FALSE(partial->Restored);
  EXPECT_THAT(partial->Restore, StartsWith("not restored: the router may hold this change"));
  // The commit is the last request sent; no discard-changes or unlock follow a commit whose answer
  // was lost.
  EXPECT_EQ(kinds(*r).back(), "commit");
}

// An rpc-error quoting the router's configuration: its secrets never reach an error, a log
// line, a warning or a domain error.
TEST_F(XRDriverTest, RouterTextIsMaskedWhereverItGoes) {
  // The router's error text quotes a key and a password. leaks() looks for either value in
  // whatever the driver reports.
  const std::string quoting = fakerouter::IosXrRPCError(
      "neighbor 10.1.1.1: authentication key 7 0822455D0A16 rejected (password Sup3r-s3cret)");
  auto leaks = [](const std::string& text) {
    return text.find("0822455D0A16") != std::string::npos ||
           text.find("Sup3r-s3cret") != std::string::npos;
  };
  // All text an operation surfaced, gathered together: the error's message if any, plus the
  // result's logs, errors and warnings. Either side may be null.
  auto outcome = [](const base::Error* err, const drivers::DriverResult* r) {
    std::string all = err != nullptr ? err->message() + "\n" : "";
    if (r != nullptr) {
      for (const auto* list : {&r->Logs, &r->Errors, &r->Warnings}) {
        for (const auto& l : *list) all += l + "\n";
      }
    }
    return all;
  };
  // The deploy, failing at each step.
  for (std::string match : {"<lock>", "<routing-policy xmlns=", "<validate>", "<commit/>"}) {
    SCOPED_TRACE(match);
    NetconfReply fail;
    fail.Match = match;
    fail.Body = quoting;
    auto r = start({fail});
    auto d = connect(*r);
    auto res = d->ApplyConfig(Context::Background(), artifact(kArtifact), {});
    ASSERT_FALSE(res);
    const std::string text = outcome(&res.error(), drivers::OutcomeOf(res));
    EXPECT_FALSE(leaks(text)) << text;
    // The masked form keeps "key 7" and replaces the value with "<redacted>".
    EXPECT_THAT(text, HasSubstr("key 7 <redacted>"));
    // The payload's own message is masked too, not only the formatted error text.
    EXPECT_THAT(res.error().payload<drivers::DriverError>()->Message, HasSubstr("<redacted>"));
  }
  // Every other operation against a router refusing every request.
  std::vector<NetconfReply> fails;
  // One router refuses rollback, every get, every get-config and cli-exec, so each read-only
  // operation below meets the quoting error.
  for (std::string m : {"<roll-back-configuration-last ", "<get>", "<get-config>", "<cli-exec"}) {
    NetconfReply f;
    f.Match = m;
    f.Body = quoting;
    fails.push_back(f);
  }
  auto r = start(fails);
  auto d = connect(*r);
  const Context bg = Context::Background();
  std::vector<std::pair<std::string, std::string>> texts;  // operation, what it said
  // A failed rollback still returns a result, so its text comes from the result's logs.
  auto rb = d->Rollback(bg);
  texts.emplace_back("rollback", outcome(nullptr, rb ? &*rb : nullptr));
  auto v = d->ValidatePostDeploy(bg, artifact(""));
  texts.emplace_back("validate", outcome(nullptr, v ? &*v : nullptr));
  auto h = d->HealthCheck(bg);
  // HealthCheck returns a result even when the read fails; its first error carries the router's
  // text.
  texts.emplace_back("health", h->Errors.empty() ? "" : h->Errors[0]);
  auto got = d->GetReceivedPrefixes(bg, "10.0.0.1");
  texts.emplace_back("received", got ? "" : got.error().message());
  auto running = d->GetRunningConfig(bg, {});
  texts.emplace_back("running", running ? "" : running.error().message());
  auto diff = d->DiffAgainstArtifact(bg, artifact("route-policy RP-X\n"), {});
  // A diff that could not read the router reports the failure in its summary.
  texts.emplace_back("diff", diff->Summary);
  auto reset = d->ResetSession(bg, "10.0.0.1", "soft");
  // A refused reset is an error with a partial result, and both are gathered.
  texts.emplace_back("reset", reset ? "" : outcome(&reset.error(), drivers::OutcomeOf(reset)));
  // Collection still succeeds, with one domain error per domain: bgp_neighbors, interfaces,
  // policy_names, prefix_lists.
  auto st = d->CollectState(bg, {});
  ASSERT_TRUE(st && st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->size(), 4u);
  for (const auto& [domain, e] : *st->DomainErrors) texts.emplace_back(domain, e);
  for (const auto& [what, text] : texts) {
    EXPECT_FALSE(leaks(text)) << what << ": " << text;
    EXPECT_THAT(text, HasSubstr("key 7 <redacted>")) << what;
  }
}

// The unlock after a successful commit is refused, but the deploy is still a success. No line
// about the failed unlock follows "committed successfully".
TEST_F(XRDriverTest, FailingUnlockAfterCommitStillSucceeds) {
  NetconfReply fail;
  fail.Match = "<unlock>";
  fail.Body = fakerouter::IosXrRPCError("not locked");
  auto r = start({fail});
  auto d = connect(*r);
  auto res = d->ApplyConfig(Context::Background(), artifact(""), {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Success);
  EXPECT_EQ(res->Logs.back(), "committed successfully");
}

// A dry run sends no request, for a full artifact and for an empty one alike. It logs two lines
// and takes zero time on the fake clock.
TEST_F(XRDriverTest, DryRunSendsNothing) {
  auto r = start();
  auto d = connect(*r);
  for (std::string_view text : {kArtifact, std::string_view()}) {
    auto res = d->ApplyConfig(Context::Background(), artifact(text),
                              drivers::ApplyOptions{.DryRun = true});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Status, "skipped");
    EXPECT_EQ(res->Logs.size(), 2u);
    EXPECT_EQ(res->DurationMs, 0);
  }
  // Connect's hello is the only message recorded, and kinds() drops it.
  EXPECT_TRUE(kinds(*r).empty());
}

// Ends an operation's context once the router holds a reply back, so that the end falls inside
// the wait however long a busy host takes to get there.
class EndWhenHeld {
 public:
  // The thread waits up to 60s for the router to report a reply held back, stamps the time, then
  // cancels. The cancel therefore lands while the operation is blocked on that reply. ended_ is
  // declared before thread_, so it is constructed before the thread can write it.
  EndWhenHeld(fakerouter::Recorder& rec, Context::CancelFunc cancel)
      : thread_([this, &rec, cancel = std::move(cancel)] {
          EXPECT_TRUE(rec.WaitForEvent("netconf: reply held", 60000ms));
          ended_ = std::chrono::steady_clock::now();
          cancel();
        }) {}
  // Joins if SinceEnd was never called, so the thread never outlives the object.
  ~EndWhenHeld() {
    if (thread_.joinable()) thread_.join();
  }
  // How long the operation went on after its context ended.
  std::chrono::steady_clock::duration SinceEnd() {
    // Taken before the join, so the time measured runs from the cancel to the operation's return,
    // provided SinceEnd is called right after the operation.
    const auto now = std::chrono::steady_clock::now();
    // The join orders the thread's write of ended_ before the read below.
    thread_.join();
    return now - ended_;
  }

 private:
  // When the cancel was issued, on the steady clock.
  std::chrono::steady_clock::time_point ended_;
  std::thread thread_;
};

// validate's reply is held back. Cancelling mid-wait must end ApplyConfig within 10s as a validate
// error whose read was cut, and not as a wait for the reply.
TEST_F(XRDriverTest, ContextEndingDuringAHeldReplyClosesTheSession) {
  NetconfReply held;
  held.Match = "<validate>";
  held.fault = fakerouter::Fault::Late;
  auto r = start({held});
  auto d = connect(*r);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EndWhenHeld ender(r->recorder(), cancel);
  auto res = d->ApplyConfig(ctx, artifact(kArtifact), {});
  EXPECT_LT(ender.SinceEnd(), 10s);
  ASSERT_FALSE(res);
  const auto* de = res.error().payload<drivers::DriverError>();
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Category, "validate_error");
  EXPECT_THAT(de->Message, StartsWith("validate failed: read response: "));
  // Let the held reply go before the router and the ender are torn down.
  r->recorder().ReleaseLate();
  cancel();
}

// A driver that never connected: each operation reports "not connected" in its own shape. Some
// return a failed result, some an error, some a domain error.
TEST_F(XRDriverTest, OperationsWithoutASession) {
  Driver d;
  const Context bg = Context::Background();
  auto apply = d.ApplyConfig(bg, artifact(kArtifact), {});
  ASSERT_FALSE(apply);
  // The missing session first shows at the lock step, so the deploy fails as a lock error with a
  // single log line.
  EXPECT_EQ(apply.error().message(), "lock_error: lock candidate: not connected");
  EXPECT_EQ(drivers::OutcomeOf(apply)->Logs.size(), 1u);
  auto rb = d.Rollback(bg);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Status, "failed");
  EXPECT_THAT(rb->Logs, ElementsAre("requesting rollback to previous commit",
                                    "rollback failed: not connected"));
  auto v = d.ValidatePostDeploy(bg, artifact(""));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Success);
  EXPECT_EQ(v->Status, "failed");
  // Validation tries both its reads and reports each failure rather than stopping at the first.
  EXPECT_THAT(v->Errors, ElementsAre("could not query BGP summary: not connected",
                                     "could not query routing-policy: not connected"));
  EXPECT_EQ(d.GetRunningConfig(bg, {}).error().message(), "not connected");
  auto diff = d.DiffAgainstArtifact(bg, artifact(""), {});
  ASSERT_TRUE(diff);
  // A diff that could not read the router counts as drift, never as "no drift".
  EXPECT_TRUE(diff->HasDiff);
  EXPECT_EQ(diff->Summary, "could not get running config: not connected");
  EXPECT_EQ(d.GetReceivedPrefixes(bg, "10.0.0.1").error().message(), "not connected");
  auto h = d.HealthCheck(bg);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Healthy);
  EXPECT_THAT(h->Errors, ElementsAre("not connected"));
  auto reset = d.ResetSession(bg, "10.0.0.1", "soft");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "not connected");
  EXPECT_EQ(drivers::OutcomeOf(reset)->Status, "failed");
  auto cs = d.CollectState(bg, {});
  ASSERT_TRUE(cs);
  ASSERT_TRUE(cs->DomainErrors);
  // Each of the four domains names the same cause, and nothing is observed.
  EXPECT_EQ(*cs->DomainErrors,
            (std::map<std::string, std::string>{{"bgp_neighbors", "not connected"},
                                                {"interfaces", "not connected"},
                                                {"policy_names", "not connected"},
                                                {"prefix_lists", "not connected"}}));
  EXPECT_TRUE(cs->ObservedConfig.empty());
  EXPECT_EQ(d.PullConfig(bg).error().message(), "not connected");
  // Commit succeeds without a session, and Disconnect of a driver that never connected succeeds.
  EXPECT_TRUE(d.Commit(bg)->Success);
  EXPECT_TRUE(d.Disconnect(bg));
}

// ---- the other operations ----

TEST_F(XRDriverTest, ValidateCapabilities) {
  // The platform must equal "ios_xr" exactly: "IOS_XR" and "iosxr" are refused. A newer schema
  // version is accepted with a warning.
  Driver d;
  struct Case {
    std::string platform;
    int64_t schema;
    bool supported;
    std::vector<std::string> warnings, errors;
  } cases[] = {
      {"ios_xr", 1, true, {}, {}},
      {"ios_xr", 2, true, {"artifact schema version 2 is newer than expected; proceeding"}, {}},
      {"IOS_XR",
       1,
       false,
       {},
       {"artifact is for platform \"IOS_XR\" but this driver handles ios_xr"}},
      {"iosxr",
       1,
       false,
       {},
       {"artifact is for platform \"iosxr\" but this driver handles ios_xr"}},
  };
  // A default-constructed driver suffices, since the check never touches a session.
  for (const auto& c : cases) {
    client::Artifact a = artifact("");
    a.Platform = c.platform;
    a.SchemaVersion = c.schema;
    auto res = d.ValidateCapabilities(Context::Background(), a);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Supported, c.supported) << c.platform;
    EXPECT_EQ(res->Warnings, c.warnings);
    EXPECT_EQ(res->Errors, c.errors);
  }
}

// "rollback committed" only on the router's <ok/>: a reply without it, a refusal, or an answer
// that never came is not a rollback, and a lost one says the rollback may still have run.
TEST_F(XRDriverTest, RollbackIsDoneOnlyOnTheRoutersOK) {
  struct Case {
    std::string name;
    NetconfReply reply;
    bool success;
    std::string log;  // the second log line (prefix)
  };
  // Each reply answers only the rollback element, optionally with a fault.
  auto reply = [](std::string body, fakerouter::Fault fault = fakerouter::Fault::None) {
    NetconfReply r;
    r.Match = "<roll-back-configuration-last ";
    r.Body = std::move(body);
    r.fault = fault;
    return r;
  };
  // "<ok />" with a blank is accepted like "<ok/>". An empty body, data in place of ok, a refusal,
  // and a lost answer are all failures.
  const std::vector<Case> cases = {
      {"ok", reply("<ok/>"), true, "rollback committed"},
      {"ok with a blank", reply("<ok />"), true, "rollback committed"},
      {"empty answer", reply(""), false, "rollback failed: the router's answer holds no <ok/>: "},
      {"data instead of ok", reply("<data/>"), false,
       "rollback failed: the router's answer holds no <ok/>: <rpc-reply"},
      {"refused", reply(fakerouter::IosXrRPCError("no commit to roll back")), false,
       "rollback failed: rpc-error in response: "},
      {"answer lost", reply("", fakerouter::Fault::NoReply), false,
       "rollback failed: netconf rpc timed out after 2s; its answer was lost, so the router "
       "may have rolled back, or may still be rolling back: check its commit list (show "
       "configuration commit list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start({c.reply});
    auto d = connect(*r);
    // The 2s timeout bounds the lost-answer case and shows up in its message.
    d->session()->SetRPCTimeout(2s);
    auto rb = d->Rollback(Context::Background());
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->Success, c.success);
    EXPECT_EQ(rb->Status, c.success ? "success" : "failed");
    // Exactly two lines: the request, then how it ended.
    ASSERT_EQ(rb->Logs.size(), 2u);
    EXPECT_EQ(rb->Logs[0], "requesting rollback to previous commit");
    EXPECT_THAT(rb->Logs[1], StartsWith(c.log));
    // How it ended, first in the job's error.
    EXPECT_EQ(rb->Restored, c.success);
    // On failure the restore text is the second log line itself.
    EXPECT_EQ(rb->Restore, c.success ? "rolled back to the previous commit" : rb->Logs[1]);
  }
}

// The validation holds the deploy to the routing policy it reads: each RPL object the artifact
// defines is there by its whole name (the router holds PL-CUST and RP-IMPORT-A), and a read
// that failed, was cut or came back empty is no pass.
TEST_F(XRDriverTest, PostDeployValidationFindsEachObjectByWholeName) {
  // Matching the module namespace catches the routing-policy get-config, so only that read is
  // replaced.
  auto policyReply = [](std::string body, fakerouter::Fault fault = fakerouter::Fault::None) {
    NetconfReply r;
    r.Match = "Cisco-IOS-XR-policy-repository-cfg";
    r.Body = std::move(body);
    r.fault = fault;
    return std::vector<NetconfReply>{r};
  };
  struct Case {
    std::string name;
    std::vector<NetconfReply> front;
    std::string artifact;
    std::string error;  // prefix; empty: the validation passes
  };
  // The router holds PL-CUST and RP-IMPORT-A, so PL-CUS and RP-IMPORT fail even though they are
  // prefixes of real names. A failed or timed-out read fails the check. An empty read means the
  // object is not on the device.
  const std::vector<Case> cases = {
      {"every object there",
       {},
       "prefix-set PL-CUST\n  10.0.0.0/8\nend-set\n!\nroute-policy RP-IMPORT-A\n  pass\n"
       "end-policy\n",
       ""},
      {"a prefix set whose name only prefixes another",
       {},
       "prefix-set PL-CUS\n  10.0.0.0/8\nend-set\n",
       "deploy reported success but prefix-set PL-CUS is not on the device -- the configuration "
       "was not applied"},
      {"a route policy whose name only prefixes another",
       {},
       "route-policy RP-IMPORT\n  pass\nend-policy\n",
       "deploy reported success but route-policy RP-IMPORT is not on the device"},
      {"a failed read", policyReply(fakerouter::IosXrRPCError("denied")),
       "prefix-set PL-CUST\n  10.0.0.0/8\nend-set\n", "could not query routing-policy: rpc-error"},
      {"a cut read", policyReply("", fakerouter::Fault::NoReply),
       "prefix-set PL-CUST\n  10.0.0.0/8\nend-set\n",
       "could not query routing-policy: netconf rpc timed out"},
      {"an empty read", policyReply("<data></data>"), "prefix-set PL-CUST\n  10.0.0.0/8\nend-set\n",
       "deploy reported success but prefix-set PL-CUST is not on the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(c.front);
    auto d = connect(*r);
    // The cut-read case has no reply at all, so a 300ms timeout ends it quickly.
    d->session()->SetRPCTimeout(300ms);
    auto v = d->ValidatePostDeploy(Context::Background(), artifact(c.artifact));
    ASSERT_TRUE(v);
    // The error list is printed on mismatch to show why the pass or fail differed.
    EXPECT_EQ(v->Success, c.error.empty()) << ::testing::PrintToString(v->Errors);
    EXPECT_EQ(v->Status, c.error.empty() ? "success" : "failed");
    if (!c.error.empty()) {
      // Errors are matched by prefix among all of them, since validation can report more than one.
      EXPECT_THAT(v->Errors, ::testing::Contains(StartsWith(c.error)));
    }
  }
}

// On default answers, rollback, validation and health all pass. With every read refused, each
// reports its own failure instead of throwing.
TEST_F(XRDriverTest, RollbackValidateAndHealth) {
  {
    auto r = start();
    auto d = connect(*r);
    auto rb = d->Rollback(Context::Background());
    ASSERT_TRUE(rb);
    EXPECT_TRUE(rb->Success);
    EXPECT_THAT(rb->Logs,
                ElementsAre("requesting rollback to previous commit", "rollback committed"));
    auto v = d->ValidatePostDeploy(Context::Background(), artifact(""));
    ASSERT_TRUE(v);
    // The counts come from the fake router's BGP summary and routing-policy reads.
    EXPECT_THAT(v->Logs, ElementsAre("running post-deploy validation",
                                     "BGP neighbors: 2 total, 1 established",
                                     "route-policies on device: 2 total, 4 managed by nimbrook."));
    auto h = d->HealthCheck(Context::Background());
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Healthy);
    // Health returns facts read from the router beside the host and platform.
    EXPECT_EQ(h->RouterFacts, (std::map<std::string, std::string>{{"host", "127.0.0.1"},
                                                                  {"platform", "ios_xr"},
                                                                  {"version", "7.9.2"},
                                                                  {"xr_version", "7.9.2"}}));
    // Each operation's reads are in this order: rollback, the BGP oper get, the policy get-config,
    // then health's shellutil get-config.
    EXPECT_THAT(kinds(*r), ElementsAre("rollback", "get Cisco-IOS-XR-ipv4-bgp-oper",
                                       "get-config Cisco-IOS-XR-policy-repository-cfg",
                                       "get-config Cisco-IOS-XR-shellutil-oper"));
  }
  {
    std::vector<NetconfReply> fails;
    // Refusing rollback, get and get-config fails every read below.
    for (std::string m : {"<roll-back-configuration-last ", "<get>", "<get-config>"}) {
      NetconfReply f;
      f.Match = m;
      f.Body = fakerouter::IosXrRPCError("denied");
      fails.push_back(f);
    }
    auto r = start(fails);
    auto d = connect(*r);
    auto rb = d->Rollback(Context::Background());
    ASSERT_TRUE(rb);
    EXPECT_FALSE(rb->Success);
    EXPECT_EQ(rb->Status, "failed");
    EXPECT_THAT(rb->Logs[1], StartsWith("rollback failed: rpc-error in response: "));
    auto v = d->ValidatePostDeploy(Context::Background(), artifact(""));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->Success);
    // Validation reports both failed reads, BGP first.
    ASSERT_EQ(v->Errors.size(), 2u);
    EXPECT_THAT(v->Errors[0], StartsWith("could not query BGP summary: rpc-error"));
    EXPECT_THAT(v->Errors[1], StartsWith("could not query routing-policy: rpc-error"));
    auto h = d->HealthCheck(Context::Background());
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Healthy);
    ASSERT_EQ(h->Errors.size(), 1u);
    EXPECT_THAT(h->Errors[0], StartsWith("rpc-error in response: "));
  }
}

// The guard before a cancel-rollback compares each RPL object the cancelled deploy wrote by its
// statements, in order, with the router's: the router holds RP-IMPORT-A, RP-EXPORT-A, PL-CUST
// and PL-V6. Its re-indentation and spelling of a prefix are no change; a statement changed by
// hand, or a managed policy added, refuses by name. Lines outside RPL objects stay after a
// revert and are named as such. The guard only reads.
TEST_F(XRDriverTest, DiffAgainstArtifact) {
  // Written with one-space indentation, where exportA uses two, so re-indentation is exercised
  // against the router's text.
  const std::string importA =
      "route-policy RP-IMPORT-A\n"
      " if destination in PL-CUST then\n"
      "  set local-preference 200\n"
      "  pass\n"
      " elseif community matches-any CS-NO-EXPORT then\n"
      "  drop\n"
      " else\n"
      "  set med 50\n"
      "  done\n"
      " endif\n"
      "end-policy\n";
  const std::string exportA =
      "route-policy RP-EXPORT-A\n"
      "  if as-path length ge 10 then\n"
      "    drop\n"
      "  endif\n"
      "  set community CS-NO-EXPORT additive\n"
      "  pass\n"
      "end-policy\n";
  // The prefix is spelled in capitals with an explicit zero group, which must still compare equal
  // to the router's spelling.
  const std::string plV6 = "prefix-set PL-V6\n  2001:DB8:0::/32 le 48\nend-set\n";
  // "eq 20" and the trailing commas must still compare equal to the router's text.
  const std::string plCust =
      "prefix-set PL-CUST\n  10.0.0.0/8 le 24,\n  192.168.0.0/16 ge 24 le 32,\n"
      "  172.16.0.0/12 eq 20\nend-set\n";
  // A BGP section is not an RPL object: it is never compared, and becomes a warning that the
  // revert leaves it.
  const std::string bgp = "router bgp 65000\n neighbor 10.0.0.2\n  remote-as 65001\n!\n";
  // The text is taken by value and returned with the first occurrence of `from` replaced.
  auto changed = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // When statements differ, the summary names the first differing pair. In the reordered case that
  // is the deploy's "pass" against the router's "set local-preference 200". RP-GONE is defined
  // twice but named once as missing.
  struct Case {
    const char* name;
    std::string text;
    bool hasDiff;
    std::string summary;
    std::vector<std::string> warnings = {};
  } cases[] = {
      {"unchanged, written with other indentation and spelling",
       importA + exportA + plV6 + plCust + bgp,
       false,
       "no drift: 4 managed objects compared with the cancelled deploy",
       {"not taken back by the revert: router bgp 65000; neighbor 10.0.0.2; remote-as 65001"}},
      {"a policy's statement changed",
       importA + changed(exportA, "set community CS-NO-EXPORT additive", "set med 10"), true,
       "changed on the router: route-policy RP-EXPORT-A: the deploy wrote \"set med 10\", the "
       "router holds \"set community CS-NO-EXPORT additive\""},
      {"a set entry changed", importA + exportA + changed(plCust, "eq 20", "eq 24"), true,
       "changed on the router: prefix-set PL-CUST: the deploy wrote \"172.16.0.0/12 eq 24\", the "
       "router holds \"172.16.0.0/12 eq 20\""},
      {"statements in another order",
       changed(importA, "  set local-preference 200\n  pass\n",
               "  pass\n  set local-preference 200\n") +
           exportA,
       true,
       "changed on the router: route-policy RP-IMPORT-A: the deploy wrote \"pass\", the router "
       "holds \"set local-preference 200\""},
      // A policy added since the cancel: the router's managed policies are the deploy's only.
      {"an extra managed policy", importA, true,
       "on the router, not in the cancelled deploy: route-policy RP-EXPORT-A"},
      {"missing, named once",
       importA + exportA + "route-policy RP-GONE\nend-policy\n" +
           "route-policy RP-GONE\n  drop\nend-policy\n",
       true, "missing on the router: route-policy RP-GONE"},
  };
  // One router serves every case, because the diff only reads. The loop after the cases checks
  // that no request but get-config was sent.
  auto r = start();
  auto d = connect(*r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = d->DiffAgainstArtifact(Context::Background(), artifact(c.text), {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->HasDiff, c.hasDiff);
    EXPECT_EQ(res->Summary, c.summary);
    EXPECT_EQ(res->Warnings, c.warnings);
    // The router holds managed objects in every case, so something was always compared.
    EXPECT_FALSE(res->NothingCompared);
  }
  for (const auto& k : kinds(*r)) EXPECT_TRUE(k.starts_with("get-config")) << k;

  // A router without managed policies, and a deploy that wrote none: nothing to compare, and
  // the revert leaves the deploy's neighbour.
  NetconfReply rp;
  // The router holds only LOCAL, which the summary counts as no managed object.
  rp.Match = "Cisco-IOS-XR-policy-repository-cfg";
  rp.Body =
      "<data><routing-policy xmlns=\"http://cisco.com/ns/yang/"
      "Cisco-IOS-XR-policy-repository-cfg\"><route-policies><route-policy><route-policy-name>"
      "LOCAL</route-policy-name><rpl-route-policy>route-policy LOCAL\n  pass\nend-policy\n"
      "</rpl-route-policy></route-policy></route-policies></routing-policy></data>";
  auto bare = start({rp});
  auto e = connect(*bare);
  // The deploy wrote only a BGP neighbour, so nothing is compared. Its lines come back as one
  // warning, joined with "; ".
  auto none = e->DiffAgainstArtifact(
      Context::Background(), artifact("router bgp 65000\n neighbor 192.0.2.99 remote-as 65099\n"),
      {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->HasDiff);
  EXPECT_TRUE(none->NothingCompared);
  EXPECT_EQ(none->Summary,
            "nothing to compare: the cancelled deploy defines no managed object and the router "
            "holds none");
  EXPECT_EQ(none->Warnings, std::vector<std::string>{"not taken back by the revert: router bgp "
                                                     "65000; neighbor 192.0.2.99 remote-as 65099"});
}

TEST_F(XRDriverTest, DiffAgainstArtifactComparesWholeNames) {
  // Synthetic routing-policy reply: a policy whose name begins with wanted ones, sets named
  // like wanted policies, a policy only applied by another, and the controls.
  NetconfReply rp;
  // The router holds three policies: RP-CUST-IN, RP-KEEP (which applies RP-APPLIED) and RP-A&B,
  // written escaped as "&amp;". It also holds a prefix set RP-PSET and a community set RP-COMM.
  // Only the three policies count as managed objects here.
  rp.Match = "Cisco-IOS-XR-policy-repository-cfg";
  rp.Body =
      "<data><routing-policy xmlns=\"http://cisco.com/ns/yang/"
      "Cisco-IOS-XR-policy-repository-cfg\"><route-policies>"
      "<route-policy><route-policy-name>RP-CUST-IN</route-policy-name><rpl-route-policy>"
      "route-policy RP-CUST-IN\n  pass\nend-policy\n</rpl-route-policy></route-policy>"
      "<route-policy><route-policy-name>RP-KEEP</route-policy-name><rpl-route-policy>"
      "route-policy RP-KEEP\n  apply RP-APPLIED\nend-policy\n</rpl-route-policy></route-policy>"
      "<route-policy><route-policy-name>RP-A&amp;B</route-policy-name><rpl-route-policy>"
      "route-policy RP-A&amp;B\n  pass\nend-policy\n</rpl-route-policy></route-policy>"
      "</route-policies><sets><prefix-sets><prefix-set><set-name>RP-PSET</set-name>"
      "<rpl-prefix-set>prefix-set RP-PSET\n  10.0.0.0/8\nend-set\n</rpl-prefix-set></prefix-set>"
      "</prefix-sets><community-sets><community-set><set-name>RP-COMM</set-name>"
      "<rpl-community-set>community-set RP-COMM\n  65000:1\nend-set\n</rpl-community-set>"
      "</community-set></community-sets></sets></routing-policy></data>";
  auto r = start({rp});
  auto d = connect(*r);
  struct Case {
    const char* name;
    bool missing;
  } cases[] = {
      {"RP-CUST", true},     // only RP-CUST-IN holds it
      {"RP-CUST-I", true},   // nor a name cut anywhere else
      {"RP-PSET", true},     // a prefix set of that very name is no route policy
      {"RP-COMM", true},     // nor is a community set
      {"RP-APPLIED", true},  // nor a name another policy applies
      {"RP-CUST-IN", false}, {"RP-KEEP", false},
      {"RP-A&B", false},  // as the router's text reads once decoded
  };
  // Each case's artifact holds the router's three policies, as the router holds them, besides
  // its own.
  const std::string held =
      "route-policy RP-CUST-IN\n  pass\nend-policy\nroute-policy RP-KEEP\n  apply "
      "RP-APPLIED\nend-policy\nroute-policy RP-A&B\n  pass\nend-policy\n";
  // Each missing name is a route policy the router lacks under that exact name, whatever other
  // names begin with it or carry it elsewhere.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = d->DiffAgainstArtifact(
        Context::Background(),
        artifact(held + (c.missing
                             ? "route-policy " + std::string(c.name) + "\r\n  pass\nend-policy\n"
                             : std::string())),
        {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->HasDiff, c.missing);
    EXPECT_EQ(res->Summary, c.missing ? std::string("missing on the router: route-policy ") + c.name
                                      : "no drift: 3 managed objects compared with the "
                                        "cancelled deploy");
  }
}

// Received prefixes come from the BGP oper read. The two unsupported queries fail without sending
// anything.
TEST_F(XRDriverTest, ReceivedPrefixesAndQueriesNotOffered) {
  auto r = start();
  auto d = connect(*r);
  auto got = d->GetReceivedPrefixes(Context::Background(), "10.0.0.1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("10.200.0.0/16", "10.201.1.0/24"));
  // The fixture answers for 10.0.0.1 whatever is asked: a peer the reply does not name is not
  // present, never "no prefixes".
  auto none = d->GetReceivedPrefixes(Context::Background(), "10.9.9.9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported: GetReceivedPrefixes (peer not present)");
  ASSERT_NE(none.error().payload<drivers::DriverError>(), nullptr);
  const auto& msgs = r->recorder().Messages();
  EXPECT_THAT(msgs.back().Body, HasSubstr("<neighbor-address>10.9.9.9</neighbor-address>"));

  auto nd = d->GetNeighborDetail(Context::Background(), "10.0.0.1");
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().message(),
            "unsupported: GetNeighborDetail is not implemented for platform iosxr");
  auto adv = d->GetAdvertisedPrefixes(Context::Background(), "10.0.0.1");
  ASSERT_FALSE(adv);
  EXPECT_EQ(adv.error().payload<drivers::DriverError>()->Category, "unsupported");
  // Only the two received-prefix gets were sent.
  EXPECT_EQ(kinds(*r).size(), 2u);  // the two queries never reached the router
}

// The neighbour is matched by its whole address (10.0.0.1 is not 10.0.0.10, 2001:DB8::1 is
// 2001:db8:0::1); a present neighbour without routes has none, an absent one is "peer not
// present".
TEST_F(XRDriverTest, ReceivedPrefixesMatchTheWholeAddress) {
  auto reply = [](std::string outer, std::vector<std::pair<std::string, std::string>> blocks) {
    std::string body =
        "<data><bgp xmlns=\"http://cisco.com/ns/yang/Cisco-IOS-XR-ipv4-bgp-oper\"><instances>"
        "<instance><instance-name>default</instance-name><instance-active><default-vrf>"
        "<neighbors><neighbor><neighbor-address>" +
        outer + "</neighbor-address>";
    for (const auto& [addr, prefix] : blocks) {
      body += "<ipv4-neighbor>";
      if (!addr.empty()) body += "<neighbor-address>" + addr + "</neighbor-address>";
      body += "<prefixes><prefix><address>" + prefix +
              "</address><prefix-length>24</prefix-length></prefix></prefixes></ipv4-neighbor>";
    }
    return body +
           "</neighbor></neighbors></default-vrf></instance-active></instance>"
           "</instances></bgp></data>";
  };
  struct Case {
    const char* name;
    std::string peer, body;
    std::vector<std::string> want;
    bool present;
  };
  const Case cases[] = {
      {"another neighbour whose address begins with the peer's",
       "10.0.0.1",
       reply("10.0.0.10", {{"10.0.0.10", "10.10.0.0"}}),
       {},
       false},
      {"the peer beside a longer address",
       "10.0.0.1",
       reply("10.0.0.1", {{"10.0.0.10", "10.10.0.0"}, {"10.0.0.1", "10.1.0.0"}}),
       {"10.1.0.0/24"},
       true},
      {"IPv6 in another form",
       "2001:db8:0::1",
       reply("2001:DB8::1", {{"2001:DB8::1", "10.6.0.0"}}),
       {"10.6.0.0/24"},
       true},
      {"routes under the neighbour without an address of their own",
       "10.0.0.1",
       reply("10.0.0.1", {{"", "10.7.0.0"}}),
       {"10.7.0.0/24"},
       true},
      {"present without routes", "10.0.0.1", reply("10.0.0.1", {}), {}, true},
      {"an empty reply", "10.0.0.1", "<data/>", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetconfReply answer;
    // The reply answers only a request naming the peer exactly as the test spelled it, so the
    // driver sends the address as given and compares forms itself.
    answer.Match = "<neighbor-address>" + c.peer + "</neighbor-address>";
    answer.Body = c.body;
    auto r = start({answer});
    auto d = connect(*r);
    auto got = d->GetReceivedPrefixes(Context::Background(), c.peer);
    if (!c.present) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "unsupported: GetReceivedPrefixes (peer not present)");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The mode is matched without regard to case ("SOFT" works). What the router printed is logged
// after the issued command.
TEST_F(XRDriverTest, ResetSession) {
  {
    auto r = start();
    auto d = connect(*r);
    auto res = d->ResetSession(Context::Background(), "2001:db8::2", "SOFT");
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Status, "success");
    // What the router printed besides (its time stamp) is shown.
    EXPECT_THAT(res->Logs, ElementsAre("IOS-XR cli-exec issued: clear bgp ipv6 unicast "
                                       "2001:db8::2 soft",
                                       "router noted: Thu Jan  1 00:00:00.000 UTC"));
    // The request sent is byte for byte the one cliExecRequest builds for that command.
    EXPECT_EQ(r->recorder().Messages().back().Body,
              cliExecRequest("clear bgp ipv6 unicast 2001:db8::2 soft"));
  }
  {
    NetconfReply fail;
    fail.Match = "<cli-exec";
    fail.Body = fakerouter::IosXrRPCError("permission denied");
    auto r = start({fail});
    auto d = connect(*r);
    auto res = d->ResetSession(Context::Background(), "10.0.0.1", "hard");
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), StartsWith("rpc-error in response: "));
    const auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    ASSERT_EQ(out->Errors.size(), 1u);
    // The error's tail gives a manual fallback with the hard-mode command for this peer.
    EXPECT_THAT(out->Errors[0], StartsWith("cli-exec rpc failed: rpc-error in response: "));
    EXPECT_THAT(out->Errors[0],
                testing::EndsWith(" \u2014 verify the user has 'exec' task privilege OR run "
                                  "manually: clear bgp ipv4 unicast 10.0.0.1"));
  }
  {
    // An rpc-error of severity warning: the request itself succeeded.
    NetconfReply warn;
    warn.Match = "<cli-exec";
    // A warning-severity rpc-error still fails the reset. Its message, trimmed of the blanks
    // around it, goes into the errors.
    warn.Body =
        "<rpc-error><error-severity>warning</error-severity><error-message>  peer idle  "
        "</error-message></rpc-error>";
    auto r = start({warn});
    auto d = connect(*r);
    auto res = d->ResetSession(Context::Background(), "10.0.0.1", "hard");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "rpc-error response");
    EXPECT_THAT(drivers::OutcomeOf(res)->Errors,
                ElementsAre("rpc-error from IOS-XR: response trimmed = peer idle"));
  }
}

// The command's answer is text in the result: the IOS refusal forms fail the reset, anything
// else is shown.
TEST_F(XRDriverTest, ResetSessionReadsTheResultText) {
  constexpr char kNS[] = "http://cisco.com/ns/yang/Cisco-IOS-XR-cli-act";
  struct Case {
    const char* name;
    std::string result;  // the text of the result element
    std::string error;   // empty: success
    std::vector<std::string> logs;
  };
  // The refusal forms beginning "% Invalid input" or "% Incomplete", and "Command authorization
  // failed.", fail the reset. The time stamp and caret lines are dropped and "&apos;" is decoded.
  // A "%" notice that is not a refusal is logged as noted, and an empty result logs only the
  // issued line.
  const Case cases[] = {
      {"invalid input under its caret, escaped",
       "\nThu Jan  1 00:00:00.000 UTC\n                       ^\n% Invalid input detected at "
       "&apos;^&apos; marker.\n",
       "iosxr rejected \"clear bgp ipv4 unicast 10.0.0.1\": % Invalid input detected at '^' "
       "marker.",
       {}},
      {"incomplete",
       "% Incomplete command.",
       "iosxr rejected \"clear bgp ipv4 unicast "
       "10.0.0.1\": % Incomplete command.",
       {}},
      {"authorization",
       "\nCommand authorization failed.\n",
       "iosxr rejected \"clear bgp ipv4 unicast 10.0.0.1\": Command authorization failed.",
       {}},
      {"a notice",
       "% Neighbor 10.0.0.1 is not configured in the default VRF",
       "",
       {"IOS-XR cli-exec issued: clear bgp ipv4 unicast 10.0.0.1",
        "router noted: % Neighbor 10.0.0.1 is not configured in the default VRF"}},
      {"nothing", "", "", {"IOS-XR cli-exec issued: clear bgp ipv4 unicast 10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetconfReply answer;
    answer.Match = "<cli-exec";
    // The result element in the cli-act namespace carries the case's text as its content.
    answer.Body = fmt::format("<result xmlns=\"{}\">{}</result>", kNS, c.result);
    auto r = start({answer});
    auto d = connect(*r);
    auto res = d->ResetSession(Context::Background(), "10.0.0.1", "hard");
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_TRUE(res->Success);
      EXPECT_EQ(res->Logs, c.logs);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
    const auto* out = drivers::OutcomeOf(res);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Status, "failed");
    // On a refusal the error is the result's only error, and nothing is logged.
    EXPECT_THAT(out->Errors, ElementsAre(c.error));
    EXPECT_TRUE(out->Logs.empty());
  }
}

// A mode the driver does not know is refused before anything is sent.
TEST_F(XRDriverTest, ResetSessionRefusesAnUnknownMode) {
  auto r = start();
  auto d = connect(*r);
  // The mode must be exactly a known one, case aside: a trailing blank ("soft ") or an empty
  // string is refused.
  for (const char* mode : {"soft-inbound", "", "soft ", "in"}) {
    SCOPED_TRACE(mode);
    auto res = d->ResetSession(Context::Background(), "10.0.0.1", mode);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              fmt::format("unsupported: reset mode \"{}\" is not supported for platform iosxr "
                          "(modes: hard, soft)",
                          mode));
    EXPECT_EQ(res.error().payload<drivers::DriverError>()->Category, "unsupported");
    EXPECT_THAT(drivers::OutcomeOf(res)->Errors, ElementsAre(res.error().message()));
  }
  // A peer goes into the command line: only a literal address.
  for (const char* peer : {"*", "10.0.0.1 soft", ""}) {
    SCOPED_TRACE(peer);
    auto res = d->ResetSession(Context::Background(), peer, "hard");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              fmt::format("invalid peer address \"{}\": not an IPv4 or IPv6 address", peer));
  }
  // Each refusal happened before any request was sent.
  EXPECT_TRUE(kinds(*r).empty());
}

// The stand-in judges requests as the router does: the rollback action only in its module's
// shape, and "clear bgp" only in the form its parser takes.
TEST_F(XRDriverTest, TheStandInRefusesWhatTheRouterRefuses) {
  auto r = start();
  auto d = connect(*r);
  // The rollback action's module namespace, used by every hand-written case below.
  const std::string ns = "http://cisco.com/ns/yang/Cisco-IOS-XR-cfgmgr-rollback-act";
  // Wraps a bare operation in an rpc envelope with message-id 22.
  auto rpc = [&](std::string_view op) {
    return fmt::format(
        "<rpc message-id=\"22\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">{}</rpc>", op);
  };
  struct Case {
    const char* name;
    std::string op;
    std::string refusal;  // empty: <ok/>
  };
  // The driver's own document and a count-1 rollback are accepted. A wrong RPC name, an input
  // wrapper, an empty force element, a count of 0 and a missing count are each refused with their
  // own error tag.
  const Case cases[] = {
      {"the driver's own", netconf::doc::XRRollback(), ""},
      {"the last commit without force",
       fmt::format("<roll-back-configuration-last xmlns=\"{}\"><count>1</count>"
                   "</roll-back-configuration-last>",
                   ns),
       ""},
      {"no such RPC",
       fmt::format("<rollback xmlns=\"{}\"><input><rollback-count>1</rollback-count><force/>"
                   "</input></rollback>",
                   ns),
       "<error-tag>unknown-element</error-tag><error-severity>error</error-severity>"
       "<error-info><bad-element>rollback</bad-element>"},
      {"an input wrapper",
       fmt::format("<roll-back-configuration-last xmlns=\"{}\"><input><count>1</count></input>"
                   "</roll-back-configuration-last>",
                   ns),
       "<bad-element>input</bad-element>"},
      {"force as an empty element",
       fmt::format("<roll-back-configuration-last xmlns=\"{}\"><count>1</count><force/>"
                   "</roll-back-configuration-last>",
                   ns),
       "<error-tag>invalid-value</error-tag>"},
      {"count out of range",
       fmt::format("<roll-back-configuration-last xmlns=\"{}\"><count>0</count>"
                   "</roll-back-configuration-last>",
                   ns),
       "<error-tag>invalid-value</error-tag>"},
      {"no count", fmt::format("<roll-back-configuration-last xmlns=\"{}\"/>", ns),
       "<error-tag>missing-element</error-tag>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A document that is already a whole rpc is sent as it is; only a bare operation is wrapped.
    auto reply = d->session()->RPC(c.op.starts_with("<rpc") ? c.op : rpc(c.op));
    if (c.refusal.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_THAT(*reply, HasSubstr("<ok/>"));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_THAT(reply.error().message(), HasSubstr(c.refusal));
    }
  }
  // The old form of the reset: the router's parser stops at "neighbor".
  auto old = d->session()->RPC(cliExecRequest("clear bgp ipv4 unicast neighbor 10.0.0.1"));
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_THAT(readCliExecResult(*old).Refusals,
              ElementsAre("% Invalid input detected at '^' marker."));
  // The IPv4 hard form and the IPv6 soft form both pass with no refusal.
  for (const char* good : {"clear bgp ipv4 unicast 10.0.0.1", "clear bgp ipv6 unicast ::1 soft"}) {
    auto ok = d->session()->RPC(cliExecRequest(good));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(readCliExecResult(*ok).Refusals.empty()) << good;
  }
}

// ---- state collection ----

drivers::Json stateJSON(const drivers::DeviceState& s) {
  // Optional sections that are absent become JSON null, so "domain_errors": null in the golden
  // state means no domain failed. observed_config is copied key by key and is an empty object when
  // nothing was observed.
  drivers::Json j;
  j["platform"] = s.Platform;
  j["collected_at"] = s.CollectedAt;
  j["router_facts"] = s.RouterFacts ? drivers::Json(*s.RouterFacts) : drivers::Json(nullptr);
  j["bgp_neighbors"] = s.BGPNeighbors ? drivers::Json(*s.BGPNeighbors) : drivers::Json(nullptr);
  j["interfaces"] = s.Interfaces ? drivers::Json(*s.Interfaces) : drivers::Json(nullptr);
  j["policy_names"] = s.PolicyNames ? drivers::Json(*s.PolicyNames) : drivers::Json(nullptr);
  j["prefix_lists"] = s.PrefixLists ? drivers::Json(*s.PrefixLists) : drivers::Json(nullptr);
  j["observed_config"] = drivers::Json::object();
  for (const auto& [k, v] : s.ObservedConfig) j["observed_config"][k] = v;
  j["domain_errors"] = s.DomainErrors ? drivers::Json(*s.DomainErrors) : drivers::Json(nullptr);
  return j;
}

// Collection sends fifteen reads in a fixed order: facts first, then the four domains, then the
// observed-config reads. The ifmgr configuration is read twice.
TEST_F(XRDriverTest, CollectStateFromTheFixtures) {
  auto r = start();
  auto d = connect(*r);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_THAT(
      kinds(*r),
      ElementsAre(
          "get-config Cisco-IOS-XR-shellutil-oper", "get Cisco-IOS-XR-ipv4-bgp-oper",
          "get-config Cisco-IOS-XR-ifmgr-cfg", "get-config Cisco-IOS-XR-policy-repository-cfg",
          "get-config Cisco-IOS-XR-ipv4-bgp-cfg", "get-config Cisco-IOS-XR-ipv4-acl-cfg",
          "get-config Cisco-IOS-XR-ipv6-acl-cfg", "get-config Cisco-IOS-XR-ifmgr-cfg",
          "get-config Cisco-IOS-XR-infra-rsi-cfg", "get-config Cisco-IOS-XR-ip-static-cfg",
          "get-config Cisco-IOS-XR-mpls-ldp-cfg", "get-config Cisco-IOS-XR-ip-rsvp-cfg",
          "get-config Cisco-IOS-XR-ipv4-ospf-cfg", "get-config Cisco-IOS-XR-ipv6-ospfv3-cfg",
          "get-config Cisco-IOS-XR-clns-isis-cfg"));
  // One-space indentation, matching the golden text exactly.
  EXPECT_EQ(stateJSON(*st).dump(1), kGoldenState);
}

// The table entry answering a fixture's request, with another body.
NetconfReply replyFor(std::string_view file, std::string body) {
  // The table entry is found by file name, and its Match is kept, so the new body answers the very
  // request that entry answers.
  for (const auto& f : fakerouter::IosXrFixtures()) {
    if (f.File == file) {
      NetconfReply r;
      r.Match = f.Match;
      r.Body = std::move(body);
      return r;
    }
  }
  // An unknown file name fails the test and returns an empty reply.
  ADD_FAILURE() << "no fixture " << file;
  return {};
}

// Every get and get-config is refused. Facts not read from those requests stay, the version is
// missing, and each domain reports the refusal.
TEST_F(XRDriverTest, CollectStateWhenEveryRequestFails) {
  std::vector<NetconfReply> fails;
  for (std::string m : {"<get>", "<get-config>"}) {
    NetconfReply f;
    f.Match = m;
    f.Body = fakerouter::IosXrRPCError("no access");
    fails.push_back(f);
  }
  auto r = start(fails);
  auto d = connect(*r);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Platform, "ios_xr");
  // The version and model come from the refused facts read. The revision and platform facts are
  // still reported.
  EXPECT_EQ(st->RouterFacts->count("version"), 0u);
  EXPECT_EQ(st->RouterFacts->at("bgp_cfg_revision"), "2023-03-01");
  EXPECT_EQ(st->RouterFacts->at("platform"), "ios_xr");
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->size(), 4u);
  for (const auto& [domain, text] : *st->DomainErrors) {
    EXPECT_THAT(text, StartsWith("rpc-error in response: ")) << domain;
  }
  EXPECT_TRUE(st->ObservedConfig.empty());
  EXPECT_FALSE(st->BGPNeighbors);
  EXPECT_FALSE(st->Interfaces);
  EXPECT_FALSE(st->PolicyNames);
  EXPECT_EQ(kinds(*r).size(), 10u);  // the ACL, MPLS and IGP steps stop at their first failure
}

// A router that takes the login and then drops the session at the first request has nothing to
// report: the collection fails naming the loss, rather than a state with nothing observed (one
// refusing every request, above, answered them all).
TEST_F(XRDriverTest, CollectStateOfASessionLostBeforeAnyAnswerFails) {
  // "<get" matches both get and get-config, so the first read drops the session.
  NetconfReply drop;
  drop.Match = "<get";
  drop.fault = fakerouter::Fault::Drop;
  auto r = start({drop});
  auto d = connect(*r);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("no domain read: ")) << st.error().message();
}

TEST_F(XRDriverTest, CollectStateFailureTable) {
  const std::string err = fakerouter::IosXrRPCError("nope");
  const std::string empty = "<data/>";
  struct Case {
    std::string name;
    std::vector<NetconfReply> front;
    std::function<void(const drivers::DeviceState&)> check;
  } cases[] = {
      {"facts fail",
       {replyFor("version.xml", err)},
       [](const auto& st) {
         EXPECT_EQ(st.RouterFacts->count("version"), 0u);
         EXPECT_EQ(st.RouterFacts->count("model"), 0u);
         EXPECT_FALSE(st.DomainErrors);
       }},
      {"no BGP neighbours",
       {replyFor("bgp-oper-neighbors.xml", empty)},
       [](const auto& st) {
         ASSERT_TRUE(st.BGPNeighbors);
         EXPECT_TRUE(st.BGPNeighbors->empty());
         EXPECT_FALSE(st.DomainErrors);
       }},
      {"BGP reply that is no get answer",
       {replyFor("bgp-oper-neighbors.xml", "<ok/>")},
       [](const auto& st) {
         EXPECT_FALSE(st.BGPNeighbors);
         ASSERT_TRUE(st.DomainErrors);
         EXPECT_EQ(*st.DomainErrors,
                   (std::map<std::string, std::string>{
                       {"bgp_neighbors", "BGP neighbor reply carried no <data>"}}));
       }},
      {"interface reply without entries",
       {replyFor("interface-configurations.xml", empty)},
       [](const auto& st) {
         ASSERT_TRUE(st.DomainErrors);
         EXPECT_EQ(*st.DomainErrors,
                   (std::map<std::string, std::string>{
                       {"interfaces",
                        "get-config for Cisco-IOS-XR-ifmgr-cfg returned no interface-configuration "
                        "elements; the filter matched nothing on this software version"}}));
         EXPECT_FALSE(st.Interfaces);
         EXPECT_EQ(
             st.ObservedConfig.at("firewall").dump(),
             R"({"policies":[{"name":"ACL-IN","family":"ipv4"},{"name":"ACL-OUT","family":"ipv4"},{"name":"ACL6-IN","family":"ipv6"}],"bindings":[]})");
       }},
      {"IPv6 ACLs fail",
       {replyFor("ipv6-acl.xml", err)},
       [](const auto& st) {
         EXPECT_EQ(st.ObservedConfig.count("firewall"), 0u);
         EXPECT_EQ(st.ObservedConfig.count("vrfs"), 1u);
         EXPECT_FALSE(st.DomainErrors);
       }},
      {"routing policy empty",
       {replyFor("routing-policy.xml", empty)},
       [](const auto& st) {
         // An empty routing-policy read gives empty lists and maps, not absent ones.
         EXPECT_EQ(st.PolicyNames, std::vector<std::string>{});
         EXPECT_EQ(st.PrefixLists, std::vector<std::string>{});
         for (const char* k :
              {"policies", "prefix_lists", "communities", "large_communities", "as_path_sets"}) {
           EXPECT_EQ(st.ObservedConfig.at(k).dump(), "[]") << k;
         }
         for (const char* k : {"prefix_list_entries", "community_members", "as_path_members"}) {
           EXPECT_EQ(st.ObservedConfig.at(k).dump(), "{}") << k;
         }
         EXPECT_FALSE(st.DomainErrors);
       }},
      {"routing policy fails",
       {replyFor("routing-policy.xml", err)},
       [](const auto& st) {
         ASSERT_TRUE(st.DomainErrors);
         EXPECT_EQ(st.DomainErrors->size(), 2u);
         EXPECT_EQ(st.DomainErrors->count("policy_names"), 1u);
         EXPECT_EQ(st.DomainErrors->count("prefix_lists"), 1u);
         EXPECT_EQ(st.ObservedConfig.count("policies"), 0u);
         EXPECT_EQ(st.ObservedConfig.count("bgp_groups"), 1u);
       }},
      {"BGP configuration, RSVP and IS-IS fail",
       {replyFor("bgp-cfg.xml", err), replyFor("rsvp.xml", err), replyFor("isis.xml", err)},
       [](const auto& st) {
         for (const char* k : {"bgp_groups", "bgp_neighbors_configured", "policy_bindings",
                               "session_knobs", "mpls", "igp"}) {
           EXPECT_EQ(st.ObservedConfig.count(k), 0u) << k;
         }
         EXPECT_EQ(st.ObservedConfig.count("static_routes"), 1u);
         EXPECT_FALSE(st.DomainErrors);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(c.front);
    auto d = connect(*r);
    auto st = d->CollectState(Context::Background(), {});
    ASSERT_TRUE(st);
    c.check(*st);
  }
}

// A read answered with an rpc-error of another severity is still no answer: its domain is a
// domain error, not an empty list.
TEST_F(XRDriverTest, ReadsAnsweredWithAWarningRPCError) {
  // The masked form is what lands in every domain error. No domain is taken as empty, and no
  // policies are observed.
  const std::string warning =
      "<rpc-reply message-id=\"1\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><rpc-error>"
      "<error-type>application</error-type><error-severity>warning</error-severity>"
      "<error-message>data unavailable, key 7 0822455D0A16</error-message></rpc-error></rpc-reply>";
  auto r = start({replyFor("bgp-oper-neighbors.xml", warning),
                  replyFor("interface-configurations.xml", warning),
                  replyFor("routing-policy.xml", warning)});
  auto d = connect(*r);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  const std::string want = "rpc-error in response: data unavailable, key 7 <redacted>";
  EXPECT_EQ(st->DomainErrors, (std::map<std::string, std::string>{{"bgp_neighbors", want},
                                                                  {"interfaces", want},
                                                                  {"policy_names", want},
                                                                  {"prefix_lists", want}}));
  EXPECT_FALSE(st->BGPNeighbors);
  EXPECT_FALSE(st->Interfaces);
  EXPECT_FALSE(st->PolicyNames);
  EXPECT_EQ(st->ObservedConfig.count("policies"), 0u);
}

TEST_F(XRDriverTest, CollectStateAfterABGPTimeout) {
  NetconfReply silent;
  // The table's third entry is the BGP neighbours get, so this test depends on the table's order.
  silent.Match = fakerouter::IosXrFixtures()[2].Match;  // the BGP neighbours get
  silent.fault = fakerouter::Fault::NoReply;
  auto r = start({silent});
  auto d = connect(*r);
  // A 2s timeout ends the silent read quickly and shows up in the domain error.
  d->session()->SetRPCTimeout(2s);
  auto st = d->CollectState(Context::Background(), {});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RouterFacts->at("version"), "7.9.2");
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->at("bgp_neighbors"), "netconf rpc timed out after 2s");
  // After the timeout the session is not used again: the later domains report it unusable, and
  // only two reads (facts and BGP) were sent.
  for (const char* domain : {"interfaces", "policy_names", "prefix_lists"}) {
    EXPECT_THAT(st->DomainErrors->at(domain), StartsWith("netconf session unusable: ")) << domain;
  }
  EXPECT_TRUE(st->ObservedConfig.empty());
  EXPECT_EQ(kinds(*r).size(), 2u);
}

TEST_F(XRDriverTest, CollectStateEndsPromptlyWhenTheContextEnds) {
  NetconfReply held;
  // The same table entry as above, but held back until released.
  held.Match = fakerouter::IosXrFixtures()[2].Match;
  held.fault = fakerouter::Fault::Late;
  auto r = start({held});
  auto d = connect(*r);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EndWhenHeld ender(r->recorder(), cancel);
  auto st = d->CollectState(ctx, {});
  EXPECT_LT(ender.SinceEnd(), 10s);
  // A cancelled collection still returns a state, with every domain failed and BGP's read cut.
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->DomainErrors);
  EXPECT_EQ(st->DomainErrors->size(), 4u);
  EXPECT_THAT(st->DomainErrors->at("bgp_neighbors"), StartsWith("read response: "));
  r->recorder().ReleaseLate();
  cancel();
}

// ---- discovery ----

TEST_F(XRDriverTest, PullConfigFromTheFixtures) {
  auto r = start();
  auto d = connect(*r);
  auto dc = d->PullConfig(Context::Background());
  ASSERT_TRUE(dc) << dc.error().message();
  // Discovery reads three configurations: routing policy, BGP, then interfaces.
  EXPECT_THAT(kinds(*r), ElementsAre("get-config Cisco-IOS-XR-policy-repository-cfg",
                                     "get-config Cisco-IOS-XR-ipv4-bgp-cfg",
                                     "get-config Cisco-IOS-XR-ifmgr-cfg"));
  EXPECT_EQ(drivers::Json(*dc).dump(1), kGoldenDiscovery);
}

// A refused model is never an empty section: the neighbours stay null with a warning naming
// them; the routing-policy model, behind the summaries, fails the discovery with what was read.
TEST_F(XRDriverTest, PullConfigWhenTheRouterRefusesBGP) {
  // Only the BGP configuration is refused; everything else is read from the table.
  auto r = start({replyFor("bgp-cfg.xml", fakerouter::IosXrRPCError("no bgp"))});
  auto d = connect(*r);
  auto dc = d->PullConfig(Context::Background());
  ASSERT_TRUE(dc);
  EXPECT_FALSE(dc->Neighbors);
  EXPECT_FALSE(dc->PeerGroups);
  EXPECT_TRUE(dc->PrefixLists);
  EXPECT_TRUE(dc->Communities);
  EXPECT_TRUE(dc->ASPathFilters);
  EXPECT_TRUE(dc->Policies);
  EXPECT_TRUE(dc->Interfaces);
  // A single warning names both lost sections and quotes the router's reason.
  ASSERT_EQ(dc->Warnings.size(), 1u);
  EXPECT_THAT(dc->Warnings[0], StartsWith("neighbors and peer groups not read: "));
  EXPECT_THAT(dc->Warnings[0], HasSubstr("no bgp"));
}

TEST_F(XRDriverTest, PullConfigWhenTheRouterRefusesRoutingPolicy) {
  // Refusing the routing-policy configuration fails the whole discovery.
  auto r = start({replyFor("routing-policy.xml", fakerouter::IosXrRPCError("no rpl"))});
  auto d = connect(*r);
  auto dc = d->PullConfig(Context::Background());
  ASSERT_FALSE(dc);
  EXPECT_THAT(dc.error().message(),
              StartsWith("prefix lists, communities, AS-path filters and policies not read: "));
  EXPECT_THAT(dc.error().message(), HasSubstr("no rpl"));
  // The error still carries what was read: neighbours and interfaces, without the RPL-derived
  // sections.
  const drivers::DiscoveredConfig* part = drivers::PartialDiscoveryOf(dc.error());
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(part->PrefixLists);
  EXPECT_FALSE(part->Policies);
  EXPECT_TRUE(part->Neighbors);
  EXPECT_TRUE(part->Interfaces);
}

}  // namespace
}  // namespace nimbrook::iosxr
