#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "providers/provider.h"

namespace zedevared_uzo::commands {

// The search model's key; tests put a file of this name in the models folder.
inline constexpr const char* kEmbeddingKey = "multilingual-e5-small@Q8_0";

// An embedder that answers from a script and keeps every request's inputs.
class ScriptedProvider final : public providers::Provider {
 public:
  using Answer = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;
  explicit ScriptedProvider(Answer answer) : answer_(std::move(answer)) {}
  std::string_view id() const override { return "local"; }
  bool prepare(const std::string&) override { return false; }
  Result<providers::StreamSummary> chat_stream(const providers::ChatRequest&, const providers::DeltaCallback&,
                                               const CancellationToken&) override {
    return fail(message_error("no chat here"));
  }
  Result<std::vector<std::vector<float>>> embed(const std::string&, const std::vector<std::string>& texts,
                                                const CancellationToken&) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(texts);
    return answer_(texts);
  }
  std::vector<std::vector<std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> requests_;
};

}  // namespace zedevared_uzo::commands
