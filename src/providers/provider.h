#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/result.h"

namespace zedevared_uzo::providers {

struct PromptMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;  // for the local provider the model key
  std::vector<PromptMessage> messages;
  double temperature = 0.7;
  double top_p = 0.9;
  int64_t max_tokens = 512;
};

struct StreamDelta {
  enum class Kind { kContent, kReasoning };
  Kind kind = Kind::kContent;
  std::string text;  // never empty
};

struct StreamSummary {
  std::optional<double> tokens_per_sec;
  std::optional<uint64_t> completion_tokens;
  std::optional<std::string> finish_reason;  // "cancelled" when the call was cancelled
};

using DeltaCallback = std::function<void(const StreamDelta&)>;

// Something that runs language models. Shared between the registry and every
// caller that resolved it; all operations are thread-safe and block the
// calling thread until they finish.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view id() const = 0;
  // True when using `model` will first start a server (for the
  // "loading_model" status). Never fails.
  virtual bool prepare(const std::string& model) = 0;
  // Streams one completion: `on_delta` runs on the calling thread in stream
  // order. A cancelled token ends the stream early with success and the
  // finish reason "cancelled".
  virtual Result<StreamSummary> chat_stream(const ChatRequest& request, const DeltaCallback& on_delta,
                                            const CancellationToken& token) = 0;
  // One vector per text. A cancelled token ends the request with the coded
  // error "cancelled".
  virtual Result<std::vector<std::vector<float>>> embed(const std::string& model, const std::vector<std::string>& texts,
                                                        const CancellationToken& token) = 0;
};

// Provider ids to providers, with a default id for keys without a prefix.
// Read-only after set-up.
struct ProviderRegistry {
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> providers;
  std::string default_id;
};

// The registry holding one provider under its id, which is also the default.
ProviderRegistry new_provider_registry(std::shared_ptr<Provider> local);

// The provider of a model key and the model name for it: "<id>:<name>" with a
// registered id names that provider; any other key belongs to the default
// provider whole. Fails with "no provider registered".
Result<std::pair<std::shared_ptr<Provider>, std::string>> resolve_provider(const ProviderRegistry& registry,
                                                                           std::string_view key);

}  // namespace zedevared_uzo::providers
