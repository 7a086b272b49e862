#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zedevared_uzo::web_search {

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first 4 bytes).
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static IpAddress from_v4(uint32_t value);
  uint32_t v4() const;  // the IPv4 value, most significant byte first
  // Dotted quad, or the compressed IPv6 text without brackets.
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// Strict dotted-quad IPv4 text.
std::optional<IpAddress> parse_ipv4(std::string_view text);
// IPv4 dotted quad or IPv6 text (no brackets, no zone).
std::optional<IpAddress> parse_ip(std::string_view text);

// Whether an address may be fetched from the internet: false for private,
// loopback, link-local, shared, documentation, reserved and multicast ranges.
bool is_public_ipv4(uint32_t address);
bool is_public_ip(const IpAddress& address);

}  // namespace zedevared_uzo::web_search
