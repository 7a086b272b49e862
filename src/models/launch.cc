/*
 * Builds the options for starting a server from a model key, a role and the launch settings. The
 * file lookup tries the writable directory, then the read-only one.
 */
#include "models/launch.h"

#include <system_error>

#include "models/model_key.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

std::filesystem::path find_model_file(const ModelDirectories& dirs, std::string_view key) {
  // A key that is not a plain file name could lead out of the directory: it
  // names no file at all.
  if (!is_plain_model_file_name(key)) return {};
  const auto writable = model_file_path(dirs.writable, key);
  if (platform::is_file(writable)) return writable;
  if (dirs.read_only) {
    const auto read_only = model_file_path(*dirs.read_only, key);
    if (platform::is_file(read_only)) return read_only;
  }
  // With no file in either place the path is still returned, so a result does not prove that the
  // file exists.
  return writable;
}

ServerOptions server_options_for(const LaunchSettings& settings, const ModelDirectories& dirs, ServerRole role,
                                 std::string_view key) {
  ServerOptions options;
  options.model_key = std::string(key);
  options.model_path = find_model_file(dirs, key);
  options.threads = settings.threads;
  if (role == ServerRole::kEmbedding) {
    options.context = 512;
  } else {
    options.context = settings.context_size;
    // Limits are stored by model id, so the quant is cut off first: "qwen@Q4_K_M" looks up "qwen".
    const auto limit = settings.context_limits.find(split_model_key(key).first);
    if (limit != settings.context_limits.end() && limit->second != 0 && limit->second <= settings.context_size) {
      options.context = limit->second;
    }
  }
  return options;
}

}  // namespace zedevared_uzo::models
