#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"
#include "db/database.h"

namespace zedevared_uzo::testing {

// Text of `bytes` letters that does not repeat in short runs.
std::string filler_text(size_t bytes);

// Adds `n` conversations named after `tag` with two messages each (one
// Arabic), and one document with two chunks in the search index. With
// `filler_bytes`, the first conversation gets one more message of that size,
// so a profile can be made large enough for byte-wise progress.
Status seed_user_content(db::DatabaseSlot& slot, const std::string& tag, int n, size_t filler_bytes = 0);

}  // namespace zedevared_uzo::testing
