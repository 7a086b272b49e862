#include "web_search/ip_address.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::web_search {
namespace {

// Both edges of every refused range, with the public neighbours where they are.
TEST(IsPublicIp, EdgesOfEveryRange) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.0", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.2.0", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.88.98.255", true},
      {"192.88.99.0", false},
      {"192.88.99.255", false},
      {"192.88.100.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      // IPv6: mapped and compatible forms, 6to4, Teredo, NAT64 and the refused ranges.
      {"::", false},
      {"::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::8.8.8.8", true},
      {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // Teredo around 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},   // Teredo around 8.8.8.8
      {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b:1::", false},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false},
      {"64:ff9b:2::1", true},
      {"ff00::", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fc00::", false},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fbff:ffff::", true},
      {"fe00::", true},
      {"fe80::", false},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe7f:ffff::", true},
      {"100::", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"100:0:0:1::", true},
      {"2001:db8::", false},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db9::", true},
      {"2001:4860:4860::8888", true},
  };
  for (const auto& [text, expected] : cases) {
    const auto ip = parse_ip(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(is_public_ip(*ip), expected) << text;
  }
}

}  // namespace
}  // namespace zedevared_uzo::web_search
