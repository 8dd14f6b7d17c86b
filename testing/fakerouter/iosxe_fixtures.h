#pragma once

#include <string_view>

// Synthetic IOS XE NETCONF replies, written from the element names of the published YANG
// models (Cisco-IOS-XE-native and its sub-models, Cisco-IOS-XE-bgp-oper,
// Cisco-IOS-XE-interfaces-oper). Never copied from a device.

namespace nimbrook::fakerouter::iosxe_fixtures {

// The content of <data> for a get-config of the whole running datastore.
inline constexpr std::string_view kNativeRunning =
    R"(<native xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-native">
  <version>17.9</version>
  <hostname>xe-lab-1</hostname>
  <vrf>
    <definition><name>blue</name><rd>65000:10</rd></definition>
  </vrf>
  <interface>
    <GigabitEthernet>
      <name>1</name>
      <description>uplink</description>
      <mpls xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-mpls"><ip/></mpls>
    </GigabitEthernet>
    <GigabitEthernet>
      <name>2</name>
      <channel-group xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-ethernet"><number>5</number><mode>active</mode></channel-group>
    </GigabitEthernet>
    <Port-channel><name>5</name></Port-channel>
  </interface>
  <ip>
    <community-list xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp">
      <standard><name>CL-CUSTOMERS</name><permit><permit-list>65000:100</permit-list></permit></standard>
      <expanded><name>CL-EXP</name><extended_grouping><action>permit</action><string>_65000:2[0-9]_</string></extended_grouping></expanded>
    </community-list>
    <prefix-list>
      <prefixes>
        <name>PL-CUSTOMERS</name>
        <seq><no>5</no><action>permit</action><ip>10.0.0.0/8</ip><le>24</le></seq>
      </prefixes>
    </prefix-list>
    <route>
      <ip-route-interface-forwarding-list>
        <prefix>10.99.0.0</prefix><mask>255.255.0.0</mask>
        <fwd-list><fwd>192.168.1.1</fwd></fwd-list>
      </ip-route-interface-forwarding-list>
    </route>
    <as-path><access-list><name>AS-UPSTREAM</name><extended_grouping><action>permit</action><string>^65001_</string></extended_grouping></access-list></as-path>
  </ip>
  <route-map xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-route-map"><name>RM-IN</name></route-map>
  <route-map xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-route-map"><name>RM-OUT</name></route-map>
  <router>
    <bgp xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp">
      <id>65000</id>
      <neighbor>
        <id>10.0.0.2</id>
        <remote-as>65001</remote-as>
        <route-map><inout>in</inout><route-map-name>RM-IN</route-map-name></route-map>
        <route-map><inout>out</inout><route-map-name>RM-OUT</route-map-name></route-map>
      </neighbor>
    </bgp>
    <ospf xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-ospf"><id>1</id></ospf>
  </router>
  <mpls><ldp/></mpls>
</native>)";

// The observed configuration the reply above gives (keys sorted).
inline constexpr std::string_view kNativeRunningObserved =
    R"({"as_path_members":{"AS-UPSTREAM":["^65001_"]},"as_path_sets":["AS-UPSTREAM"],)"
    R"("communities":["CL-CUSTOMERS","CL-EXP"],"community_members":{"CL-CUSTOMERS":["65000:100"],)"
    R"("CL-EXP":["_65000:2[0-9]_"]},"igp":[{"protocol":"ospf","instance":"1","interfaces":[]}],)"
    R"("mpls":{"protocols":["ldp"],"interfaces":["GigabitEthernet1"]},)"
    R"("policies":["RM-IN","RM-OUT"],"policy_bindings":["10.0.0.2|export|RM-OUT",)"
    R"("10.0.0.2|import|RM-IN"],"prefix_list_entries":{"PL-CUSTOMERS":["10.0.0.0/8|8|24"]},)"
    R"("prefix_lists":["PL-CUSTOMERS"],"static_routes":[{"vrf":"","prefix":"10.99.0.0/16",)"
    R"("type":"address","next_hop":"192.168.1.1"}],"vrfs":["blue"]})";

// The content of <data> for the bgp-state-data get.
inline constexpr std::string_view kBGPState =
    R"(<bgp-state-data xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-bgp-oper">
  <neighbors>
    <neighbor>
      <afi-safi>ipv4-unicast</afi-safi><vrf-name>default</vrf-name><neighbor-id>10.0.0.2</neighbor-id>
      <description>transit</description><up-time>1d02h</up-time><session-state>fsm-established</session-state>
      <prefix-activity><sent><current-prefixes>3</current-prefixes></sent><received><current-prefixes>42</current-prefixes></received></prefix-activity>
    </neighbor>
    <neighbor>
      <afi-safi>ipv6-unicast</afi-safi><vrf-name>default</vrf-name><neighbor-id>2001:DB8::2</neighbor-id>
      <up-time>never</up-time><session-state>fsm-active</session-state>
      <prefix-activity><sent><current-prefixes>0</current-prefixes></sent><received><current-prefixes>0</current-prefixes></received></prefix-activity>
    </neighbor>
  </neighbors>
  <address-families>
    <address-family>
      <afi-safi>ipv4-unicast</afi-safi><vrf-name>default</vrf-name>
      <bgp-neighbor-summaries>
        <bgp-neighbor-summary><id>10.0.0.2</id><as>65001</as></bgp-neighbor-summary>
        <bgp-neighbor-summary><id>2001:db8::2</id><as>65002</as></bgp-neighbor-summary>
      </bgp-neighbor-summaries>
    </address-family>
  </address-families>
</bgp-state-data>)";

// The content of <data> for the interfaces get.
inline constexpr std::string_view kInterfaces =
    R"(<interfaces xmlns="http://cisco.com/ns/yang/Cisco-IOS-XE-interfaces-oper">
  <interface>
    <name>GigabitEthernet1</name><interface-type>iana-iftype-ethernet-csmacd</interface-type>
    <admin-status>if-state-up</admin-status><oper-status>if-oper-state-ready</oper-status>
    <description>uplink</description><mtu>1500</mtu><vrf></vrf>
    <ipv4>10.0.0.1</ipv4><ipv4-subnet-mask>255.255.255.0</ipv4-subnet-mask>
    <ipv6-addrs>fe80::1</ipv6-addrs><ipv6-addrs>2001:db8::1</ipv6-addrs>
  </interface>
  <interface>
    <name>Port-channel5</name><admin-status>if-state-up</admin-status><oper-status>if-oper-state-no-pass</oper-status>
    <mtu>1500</mtu><ipv4>0.0.0.0</ipv4>
  </interface>
</interfaces>)";

}  // namespace nimbrook::fakerouter::iosxe_fixtures
