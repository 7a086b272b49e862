#pragma once

#include <cstdint>
#include <limits>

namespace zedevared_uzo {

// Sums of memory and byte figures stop at the largest 64-bit value.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace zedevared_uzo
