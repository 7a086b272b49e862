#pragma once

#include <filesystem>
#include <string>

namespace zedevared_uzo::testing {

// The reply of the tiny test model, whatever the prompt and temperature.
inline constexpr const char* kTinyModelReply = "Hello from a tiny test model.";

enum class TinyModelKind {
  kReply,  // answers kTinyModelReply, then ends
  kLoop,   // repeats the reply until the token limit (for cancellation)
};

// Writes a small real model file (a few hundred KB): a GGUF v3 llama model,
// all tensors F32, 2 layers, width 64, an SPM vocabulary with byte tokens and
// ChatML control tokens, and a ChatML chat template. Its output head is a
// bigram table over the token embeddings, so the reply is fixed; the seeded
// layer weights are small. It also serves as an embedding model.
void write_tiny_gguf(const std::filesystem::path& path, TinyModelKind kind = TinyModelKind::kReply);

}  // namespace zedevared_uzo::testing
