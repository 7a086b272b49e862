#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace zedevared_uzo::platform {

// Runs `work` on a new thread with the given stack size and name, and waits
// for it. Fails only when the thread cannot be started.
Status run_on_thread_with_stack(const std::string& name, size_t stack_bytes, std::function<void()> work);

}  // namespace zedevared_uzo::platform
