#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zedevared_uzo::models {

// The coarse memory class of the computer, in this order.
enum class MemoryProfile { kLowMemory = 0, kStandard = 1, kHighMemory = 2 };

// "LOW_MEMORY", "STANDARD", "HIGH_MEMORY".
constexpr std::string_view to_string(MemoryProfile p) {
  switch (p) {
    case MemoryProfile::kLowMemory:
      return "LOW_MEMORY";
    case MemoryProfile::kStandard:
      return "STANDARD";
    case MemoryProfile::kHighMemory:
      return "HIGH_MEMORY";
  }
  return "STANDARD";
}

constexpr std::optional<MemoryProfile> parse_memory_profile(std::string_view text) {
  if (text == "LOW_MEMORY") return MemoryProfile::kLowMemory;
  if (text == "STANDARD") return MemoryProfile::kStandard;
  if (text == "HIGH_MEMORY") return MemoryProfile::kHighMemory;
  return std::nullopt;
}

// The context size suggested for a profile: 4096, 8192, 16384 tokens.
constexpr uint32_t suggested_context(MemoryProfile p) {
  switch (p) {
    case MemoryProfile::kLowMemory:
      return 4096;
    case MemoryProfile::kStandard:
      return 8192;
    case MemoryProfile::kHighMemory:
      return 16384;
  }
  return 8192;
}

}  // namespace zedevared_uzo::models
