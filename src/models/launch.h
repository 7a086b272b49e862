#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/engine.h"

namespace zedevared_uzo::models {

// The local provider's engine settings: the configured context size and
// thread count, and the context limit of every catalog model.
struct LaunchSettings {
  std::unordered_map<std::string, uint32_t> context_limits;  // model id -> contextLength
  uint32_t context_size = 4096;
  uint32_t threads = 0;
};

// Whether a launch serves chat or embeddings.
enum class LaunchKind { kChat = 0, kEmbedding = 1 };

// Another file of the same model, as the memory assessment may offer it.
struct LaunchAlternative {
  std::string quant;
  uint64_t size_bytes = 0;
  double min_ram_gb = 0.0;
  bool installed = false;
};

// A model file described for the memory assessment.
struct LaunchPlan {
  std::string model_id;
  std::string quant;
  std::vector<LaunchAlternative> alternatives;
  uint64_t file_size = 0;
  double min_ram_gb = 0.0;
  uint32_t context_length = 0;     // 0 when unknown
  uint32_t requested_context = 0;  // 0: the default
  LaunchKind kind = LaunchKind::kChat;
};

// Where model files live: the profile's writable directory and the optional
// read-only one.
struct ModelDirectories {
  std::filesystem::path writable;
  std::optional<std::filesystem::path> read_only;
};

// The file of a key: in the writable directory when a regular file is there,
// else in the read-only directory when one is there, else the writable path.
// A key that is not a plain file name gives the empty path.
std::filesystem::path find_model_file(const ModelDirectories& dirs, std::string_view key);

// The options of a role for a key: context 512 for embeddings; for chat the
// configured size, or the model's context limit when that is smaller and not 0.
ServerOptions server_options_for(const LaunchSettings& settings, const ModelDirectories& dirs, ServerRole role,
                                 std::string_view key);

}  // namespace zedevared_uzo::models
