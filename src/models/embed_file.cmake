# Script mode: turns one file into a C++ source whose function returns the
# file's bytes, unchanged, as a std::string_view.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "embed_file: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time. Do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char ${FUNCTION}_bytes[] = {
    ${bytes}
};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(${FUNCTION}_bytes, sizeof(${FUNCTION}_bytes)); }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
