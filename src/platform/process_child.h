#pragma once

#include "platform/process.h"

// Steps of a child's set-up between fork and exec, shared by the process
// layer's files. Linux layers only.
namespace zedevared_uzo::platform {

// Sets the resource limits the options ask for on the calling process.
// Async-signal-safe: runs in the child after fork. Answers 0, or the errno
// of the limit that could not be set.
int apply_child_limits(const SpawnOptions& options);

}  // namespace zedevared_uzo::platform
