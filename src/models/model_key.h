#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error_codes.h"
#include "core/result.h"

namespace zedevared_uzo::models {

// A model key is "<model id>@<quant>". It splits at the first "@": the quant
// may itself hold further "@" characters; a key without "@" is a model id
// with an empty quant. Every caller splits keys through this one function.
inline std::pair<std::string, std::string> split_model_key(std::string_view key) {
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return {std::string(key), std::string()};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

// Whether a model key can stand as a file name in a model directory: not
// empty, not "." or "..", and free of "/", "\\" and NUL. A key that fails
// this never names an installed model.
inline bool is_plain_model_file_name(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  return key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Refuses, with the coded error "invalid_model_key", a key that cannot stand
// as a model file name as it is: not a plain file name, or holding ":". Every
// command that turns a key into a file checks it before touching anything.
inline Status check_model_file_key(std::string_view key) {
  if (is_plain_model_file_name(key) && key.find(':') == std::string_view::npos) return {};
  return fail(coded_error(codes::kInvalidModelKey, "the model key is not a plain file name"));
}

// The model file of a key in a directory: "<dir>/<key>.gguf". Touches no file.
inline std::filesystem::path model_file_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".gguf");
}

}  // namespace zedevared_uzo::models
