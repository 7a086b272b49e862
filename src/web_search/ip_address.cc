#include "web_search/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zedevared_uzo::web_search {

IpAddress IpAddress::from_v4(uint32_t value) {
  IpAddress a;
  a.bytes[0] = static_cast<uint8_t>(value >> 24);
  a.bytes[1] = static_cast<uint8_t>(value >> 16);
  a.bytes[2] = static_cast<uint8_t>(value >> 8);
  a.bytes[3] = static_cast<uint8_t>(value);
  return a;
}

namespace {

uint32_t read_u32(const std::array<uint8_t, 16>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

uint16_t read_u16(const std::array<uint8_t, 16>& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

bool in_v4_range(uint32_t address, uint32_t base, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == base;
}

constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

struct V4Range {
  uint32_t base;
  int prefix;
};

constexpr V4Range kRefusedV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 3},
};

}  // namespace

uint32_t IpAddress::v4() const { return read_u32(bytes, v6 ? 12 : 0); }

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  IpAddress a;
  if (inet_pton(AF_INET, std::string(text).c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto a = parse_ipv4(text)) return a;
  IpAddress a;
  a.v6 = true;
  if (inet_pton(AF_INET6, std::string(text).c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

bool is_public_ipv4(uint32_t address) {
  return std::none_of(std::begin(kRefusedV4), std::end(kRefusedV4),
                      [address](const V4Range& r) { return in_v4_range(address, r.base, r.prefix); });
}

bool is_public_ip(const IpAddress& address) {
  if (!address.v6) return is_public_ipv4(address.v4());
  const auto& b = address.bytes;
  const bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  const uint16_t w0 = read_u16(b, 0), w1 = read_u16(b, 2), w5 = read_u16(b, 10);
  if (zero80 && (w5 == 0 || w5 == 0xffff)) return is_public_ipv4(read_u32(b, 12));
  if (w0 == 0x2002) return is_public_ipv4(read_u32(b, 2));
  if (w0 == 0x2001 && w1 == 0) return is_public_ipv4(~read_u32(b, 12));
  // NAT64: the well-known prefix carries an IPv4 address in its last 32 bits;
  // the local-use prefix 64:ff9b:1::/48 may translate to anything.
  const bool nat64 =
      w0 == 0x0064 && w1 == 0xff9b && std::all_of(b.begin() + 4, b.begin() + 12, [](uint8_t x) { return x == 0; });
  if (nat64) return is_public_ipv4(read_u32(b, 12));
  if (w0 == 0x0064 && w1 == 0xff9b && read_u16(b, 4) == 1) return false;
  if (b[0] == 0xff) return false;                                                // ff00::/8
  if ((b[0] & 0xfe) == 0xfc) return false;                                       // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;                       // fe80::/9
  if (w0 == 0x0100 && read_u16(b, 2) == 0 && read_u32(b, 4) == 0) return false;  // 0100::/64
  if (w0 == 0x2001 && w1 == 0x0db8) return false;                                // 2001:db8::/32
  return true;
}

}  // namespace zedevared_uzo::web_search
