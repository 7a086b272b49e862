#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zedevared_uzo::app {

// Reads a setting as an unsigned 32-bit decimal: one optional leading "+",
// then one or more ASCII digits and nothing else.
std::optional<uint32_t> parse_setting_u32(std::string_view text);

// The launch context for a stored `contextSize`: 4096 when it does not parse,
// otherwise raised to 1024 (anything below 1025) and lowered to 131072.
uint32_t launch_context_from(std::string_view context_size);

// The launch thread count for a stored `threads`: the value when it parses
// and is not 0, otherwise `recommended`.
uint32_t launch_threads_from(std::string_view threads, uint32_t recommended);

}  // namespace zedevared_uzo::app
