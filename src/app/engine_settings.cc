/*
 * Turns stored setting text into launch numbers, with a default instead of an error for text that
 * does not parse.
 */
#include "app/engine_settings.h"

#include <algorithm>

namespace zedevared_uzo::app {

std::optional<uint32_t> parse_setting_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps value at or below 4294967295 before the next
    // multiplication, so the 64-bit sum cannot wrap however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

uint32_t launch_context_from(std::string_view context_size) {
  const auto v = parse_setting_u32(context_size);
  if (!v) return 4096;
  if (*v < 1025) return 1024;
  return std::min<uint32_t>(*v, 131072);
}

uint32_t launch_threads_from(std::string_view threads, uint32_t recommended) {
  const auto v = parse_setting_u32(threads);
  return v && *v != 0 ? *v : recommended;
}

}  // namespace zedevared_uzo::app
