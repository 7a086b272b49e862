/*
 * Builds a complete llama model in memory and writes it out in one go. The vocabulary comes first
 * because token ids are positions in it, and the embeddings and output head are then laid out by
 * those ids. Each word of the reply has an embedding axis of its own, and the head maps that axis
 * to the following word, so generation walks along the chain. Writer then lays down header,
 * metadata, tensor table and aligned data, in that order.
 */
#include "tiny_gguf.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zedevared_uzo::testing {

namespace {

// The axes are shared out by hand: 0 to 6 for the seven reply tokens, 7 for all other tokens, 8 to
// 63 to tell those apart. The width must also divide by the head count; 64 / 4 gives 16 per head.
constexpr uint32_t kEmbd = 64;
constexpr uint32_t kFf = 128;
constexpr uint32_t kLayers = 2;
constexpr uint32_t kHeads = 4;

// Type tags as they stand in the file, so the numbers are fixed by the format.
enum GgufType : uint32_t {
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
};

enum TokenType : int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

// Collects the file as a byte string. Numbers are copied in the machine's own byte order, which
// matches the format on little-endian hosts.
class Writer {
 public:
  void u8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { raw(&v, 4); }
  void i32(int32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  // A 64-bit length, then the bytes without a terminator: "llama" takes 8 + 5 = 13 bytes.
  void str(const std::string& s) {
    u64(s.size());
    bytes_.append(s);
  }
  void raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  // Adds zero bytes up to the next multiple: with 32, a size of 70 grows to 96 and a size of 96
  // stays.
  void pad(size_t align) {
    while (bytes_.size() % align != 0) bytes_.push_back('\0');
  }
  size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

  // Each metadata entry is key, type tag, value; the other kv_ methods follow the same order.
  void kv_string(const std::string& key, const std::string& value) {
    str(key);
    u32(kString);
    str(value);
  }
  void kv_u32(const std::string& key, uint32_t value) {
    str(key);
    u32(kU32);
    u32(value);
  }
  void kv_f32(const std::string& key, float value) {
    str(key);
    u32(kF32);
    f32(value);
  }
  void kv_bool(const std::string& key, bool value) {
    str(key);
    u32(kBool);
    u8(value ? 1 : 0);
  }

 private:
  std::string bytes_;
};

// The product of dims must equal data.size(), because the table is written from one and the data
// from the other.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;  // innermost first
  std::vector<float> data;
};

// A seeded generator, so every run writes the same file.
class Random {
 public:
  float uniform() {  // in [-1, 1)
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // The shift keeps the top 53 bits, as many as a double holds exactly. A state of 2^63 becomes
    // 2^52, half the range, and yields 0.
    return static_cast<float>(static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0);
  }

 private:
  // Must not be zero: the shifts and XORs would then return zero forever.
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace

void write_tiny_gguf(const std::filesystem::path& path, TinyModelKind kind) {
  // Vocabulary.
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  // Runs parallel to tokens: every token pushed needs its type pushed too, or all later ids get
  // the wrong type.
  std::vector<int32_t> types = {kUnknown, kControl, kControl};
  for (int b = 0; b < 256; ++b) {
    char name[8];
    // Byte b gets id b + 3, so a newline is "<0x0A>" with id 13. The name is six characters plus
    // the terminator and fits the buffer.
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    tokens.push_back(name);
    types.push_back(kByte);
  }
  const uint32_t im_start = static_cast<uint32_t>(tokens.size());
  tokens.push_back("<|im_start|>");
  types.push_back(kControl);
  const uint32_t im_end = static_cast<uint32_t>(tokens.size());
  tokens.push_back("<|im_end|>");
  types.push_back(kControl);
  tokens.push_back("\xE2\x96\x81");  // the SPM word marker
  types.push_back(kNormal);
  for (char c = '!'; c <= '~'; ++c) {
    if (c == '.') continue;  // part of the reply chain below
    tokens.push_back(std::string(1, c));
    types.push_back(kNormal);
  }
  // The reply chain, one token per word.
  const std::vector<std::string> words = {"Hello",
                                          "\xE2\x96\x81"
                                          "from",
                                          "\xE2\x96\x81"
                                          "a",
                                          "\xE2\x96\x81"
                                          "tiny",
                                          "\xE2\x96\x81"
                                          "test",
                                          "\xE2\x96\x81"
                                          "model",
                                          "."};
  // Holds the ids of the reply words in order. They come last in the vocabulary: ids 355 to 361 of
  // 362.
  std::vector<uint32_t> chain;
  for (const auto& w : words) {
    chain.push_back(static_cast<uint32_t>(tokens.size()));
    tokens.push_back(w);
    types.push_back(kNormal);
  }
  const uint32_t vocab = static_cast<uint32_t>(tokens.size());
  (void)im_start;

  // Embeddings: chain token k lies on axis k; every other token on axis 7 plus
  // a distinct random direction in axes 8..63.
  Random rng;
  std::vector<float> embd(static_cast<size_t>(vocab) * kEmbd, 0.0f);
  for (uint32_t t = 0; t < vocab; ++t) {
    float* row = &embd[static_cast<size_t>(t) * kEmbd];
    bool in_chain = false;
    for (size_t k = 0; k < chain.size(); ++k) {
      if (chain[k] == t) {
        row[k] = 1.0f;
        in_chain = true;
      }
    }
    if (in_chain) continue;
    row[7] = 0.7f;
    double norm = 0;
    for (uint32_t d = 8; d < kEmbd; ++d) {
      row[d] = rng.uniform();
      norm += static_cast<double>(row[d]) * row[d];
    }
    // Brings the random part to length 0.7. With 0.7 on axis 7 the whole row has length of about
    // 0.99, close to the 1.0 of a reply token.
    const float s = static_cast<float>(0.7 / std::sqrt(norm));
    for (uint32_t d = 8; d < kEmbd; ++d) row[d] *= s;
  }

  // Output head: the next token of each axis.
  constexpr float kScale = 12.0f;
  std::vector<float> head(static_cast<size_t>(vocab) * kEmbd, 0.0f);
  // Leaving the layers aside, RMS normalisation turns a reply token's 1.0 into 8, so its successor
  // scores 8 * 12 = 96 and the rest 0. A gap that wide leaves sampling no real choice.
  auto set_head = [&](uint32_t token, uint32_t axis) { head[static_cast<size_t>(token) * kEmbd + axis] = kScale; };
  // The chat template ends the prompt with a newline, which only a byte token can spell, so the
  // last prompt token lies on axis 7 and starts the reply.
  set_head(chain[0], 7);  // anything else -> "Hello"
  for (size_t k = 0; k + 1 < chain.size(); ++k) set_head(chain[k + 1], static_cast<uint32_t>(k));
  // The final "." leads to the end token or back to "Hello". In the looping model the end token's
  // row stays all zero.
  set_head(kind == TinyModelKind::kLoop ? chain[0] : im_end, static_cast<uint32_t>(chain.size() - 1));

  std::vector<Tensor> tensors;
  tensors.push_back({"token_embd.weight", {kEmbd, vocab}, embd});
  tensors.push_back({"output_norm.weight", {kEmbd}, std::vector<float>(kEmbd, 1.0f)});
  tensors.push_back({"output.weight", {kEmbd, vocab}, head});
  // Values stay within 0.02 of zero, so the layers add little to the embeddings that carry the
  // chain. The generator continues from the embeddings, so reordering these calls changes the
  // weights.
  auto small = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = 0.02f * rng.uniform();
    return v;
  };
  for (uint32_t l = 0; l < kLayers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    tensors.push_back({p + "attn_norm.weight", {kEmbd}, std::vector<float>(kEmbd, 1.0f)});
    for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"}) {
      tensors.push_back({p + n, {kEmbd, kEmbd}, small(kEmbd * kEmbd)});
    }
    tensors.push_back({p + "ffn_norm.weight", {kEmbd}, std::vector<float>(kEmbd, 1.0f)});
    // The input width comes first: gate and up widen 64 to 128, and down narrows it back.
    tensors.push_back({p + "ffn_gate.weight", {kEmbd, kFf}, small(kEmbd * kFf)});
    tensors.push_back({p + "ffn_up.weight", {kEmbd, kFf}, small(kEmbd * kFf)});
    tensors.push_back({p + "ffn_down.weight", {kFf, kEmbd}, small(kFf * kEmbd)});
  }

  Writer w;
  w.raw("GGUF", 4);
  w.u32(3);
  w.u64(tensors.size());
  // Must match the entries written, with an array counted as one. A reader relies on it to find
  // where the tensor table begins.
  w.u64(20);  // metadata entries below
  w.kv_string("general.architecture", "llama");
  w.kv_string("general.name", "tiny test model");
  w.kv_u32("llama.context_length", 4096);
  w.kv_u32("llama.embedding_length", kEmbd);
  w.kv_u32("llama.block_count", kLayers);
  w.kv_u32("llama.feed_forward_length", kFf);
  w.kv_u32("llama.attention.head_count", kHeads);
  w.kv_u32("llama.attention.head_count_kv", kHeads);
  w.kv_u32("llama.rope.dimension_count", kEmbd / kHeads);
  w.kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  w.kv_string("tokenizer.ggml.model", "llama");
  // An array entry is key, array tag, element type, count, elements. The three token arrays share
  // the length vocab and are matched by index.
  w.str("tokenizer.ggml.tokens");
  w.u32(kArray);
  w.u32(kString);
  w.u64(vocab);
  for (const auto& t : tokens) w.str(t);
  w.str("tokenizer.ggml.scores");
  w.u32(kArray);
  w.u32(kF32);
  w.u64(vocab);
  // SPM tokenising merges the highest score first, so shorter pieces go before longer ones. Scores
  // count bytes: "Hello" gets -5, and "from" with its three-byte word marker -7.
  for (uint32_t t = 0; t < vocab; ++t) w.f32(types[t] == kNormal ? -static_cast<float>(tokens[t].size()) : 0.0f);
  w.str("tokenizer.ggml.token_type");
  w.u32(kArray);
  w.u32(kI32);
  w.u64(vocab);
  for (int32_t t : types) w.i32(t);
  w.kv_u32("tokenizer.ggml.unknown_token_id", 0);
  w.kv_u32("tokenizer.ggml.bos_token_id", 1);
  // Generation stops at this token, which is how the replying model ends after its ".".
  w.kv_u32("tokenizer.ggml.eos_token_id", im_end);
  // Off, so the template alone decides how a prompt begins and ends.
  w.kv_bool("tokenizer.ggml.add_bos_token", false);
  w.kv_bool("tokenizer.ggml.add_eos_token", false);
  w.kv_string("tokenizer.chat_template",
              "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + "
              "'<|im_end|>' + '\n' }}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}"
              "{% endif %}");

  uint64_t offset = 0;
  for (const auto& t : tensors) {
    w.str(t.name);
    w.u32(static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) w.u64(d);
    w.u32(0);  // F32
    // Counted from the start of the data section, not of the file. The first tensor is at 0 and
    // the second at 362 * 64 * 4 = 92672.
    w.u64(offset);
    offset += t.data.size() * sizeof(float);
    // Rounds up to a multiple of 32, as 100 to 128. It must agree with the padding in the data
    // loop below, or later tensors would be read from the wrong place.
    offset = (offset + 31) / 32 * 32;
  }
  // Aligns the start of the data section, so offsets aligned within it are aligned in the file as
  // well.
  w.pad(32);
  for (const auto& t : tensors) {
    w.raw(t.data.data(), t.data.size() * sizeof(float));
    w.pad(32);
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(w.bytes().data(), static_cast<std::streamsize>(w.size()));
  // Also catches a path that could not be opened, since writing to a failed stream leaves it
  // failed. The parent directory must already exist.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zedevared_uzo::testing
