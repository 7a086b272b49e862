#pragma once

#include <filesystem>

namespace zedevared_uzo::platform {

namespace fs = std::filesystem;

// Removes a leading Windows verbatim prefix ("\\?\") so that paths from
// either spelling compare alike; other paths come back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);

// The path with its longest existing prefix in canonical form (links
// resolved) and the missing rest applied to it lexically ("." dropped, ".."
// taking away the previous component). A path none of whose ancestors exists
// comes back as given. Reads the file system, changes nothing.
fs::path normalize_for_compare(const fs::path& path);

// Whether `path` lies below `dir` after both are normalised; false when they
// are equal or unrelated.
bool is_strictly_inside(const fs::path& path, const fs::path& dir);

// Component-wise equality: repeated and trailing separators and "." components
// (other than a leading one) make no difference; names compare exactly.
bool same_components(const fs::path& a, const fs::path& b);

}  // namespace zedevared_uzo::platform
