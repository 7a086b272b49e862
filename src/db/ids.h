#pragma once

#include <string>

namespace zedevared_uzo::db {

// A random UUID version 4 as 36 lower-case hexadecimal characters in the
// groups 8-4-4-4-12 joined by hyphens. Drawn from the process's secure
// random generator; cannot fail (the process stops if the generator does).
// Thread-safe.
std::string new_uuid_v4();

}  // namespace zedevared_uzo::db
