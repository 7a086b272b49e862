/*
 * Holds the settings and catalog summaries that launches are planned from, and passes the actual
 * chat and embedding work to free functions that take the provider. Settings and summaries each
 * have their own lock; readers get copies, so no lock is held while a server starts or a reply
 * streams.
 */
#include "providers/local_provider.h"

#include <mutex>

#include "providers/chat_stream.h"
#include "providers/embeddings.h"
#include "providers/launch_planning.h"

namespace zedevared_uzo::providers {

std::vector<ModelSummary> summarize_models(const std::vector<models::CatalogModel>& catalog_models) {
  std::vector<ModelSummary> out;
  out.reserve(catalog_models.size());
  for (const auto& m : catalog_models) {
    ModelSummary s{m.id, {}, m.context_length, m.kind};
    for (const auto& f : m.files) s.files.push_back({f.quant, f.size_bytes, f.min_ram_gb});
    out.push_back(std::move(s));
  }
  return out;
}

std::unordered_map<std::string, uint32_t> build_context_limits(
    const std::vector<models::CatalogModel>& catalog_models) {
  std::unordered_map<std::string, uint32_t> limits;
  for (const auto& m : catalog_models) limits[m.id] = m.context_length;
  return limits;
}

LocalProvider::LocalProvider(std::shared_ptr<models::EngineManager> engine, fs::path models_dir,
                             std::shared_ptr<platform::HttpClient> http,
                             std::unordered_map<std::string, uint32_t> context_limits)
    : engine_(std::move(engine)), models_dir_(std::move(models_dir)), http_(std::move(http)) {
  // No lock is needed here, as no other thread can reach the object during construction.
  settings_.context_limits = std::move(context_limits);
  settings_.context_size = 4096;
  settings_.threads = 0;
  // Fills the summaries from the bundled catalog, so planning works before a stored one arrives.
  // The context limits are not taken from it; they come from the caller.
  set_catalog_models(models::parse_bundled_catalog().models);
}

void LocalProvider::set_engine_settings(uint32_t context_size, uint32_t threads) {
  // Both values change under one lock, so a reader cannot see a new context size with an old
  // thread count.
  std::unique_lock lock(settings_mutex_);
  settings_.context_size = context_size;
  settings_.threads = threads;
}

void LocalProvider::set_context_limits(std::unordered_map<std::string, uint32_t> limits) {
  std::unique_lock lock(settings_mutex_);
  settings_.context_limits = std::move(limits);
}

void LocalProvider::set_catalog_models(const std::vector<models::CatalogModel>& catalog_models) {
  // Built before locking to keep readers waiting only for the swap. The lock is released before
  // `fresh`, by then the old list, is destroyed.
  auto fresh = summarize_models(catalog_models);
  std::unique_lock lock(summaries_mutex_);
  summaries_.swap(fresh);
}

models::LaunchSettings LocalProvider::launch_settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

std::vector<ModelSummary> LocalProvider::model_summaries() const {
  std::shared_lock lock(summaries_mutex_);
  return summaries_;
}

// Builds the options as plan_chat_server does, so both agree on what counts as already running. A
// blocking verdict is ignored: the answer can be true for a launch that is then refused.
bool LocalProvider::prepare(const std::string& model) {
  const models::MemoryAssessment assessment = assess_launch(*this, model, models::ServerRole::kChat);
  models::ServerOptions options = server_options_for(*this, models::ServerRole::kChat, model);
  options.context = assessment.launch_context;
  return !engine_->server_matches(models::ServerRole::kChat, options);
}

Result<StreamSummary> LocalProvider::chat_stream(const ChatRequest& request, const DeltaCallback& on_delta,
                                                 const CancellationToken& token) {
  return stream_chat_completion(*this, request, on_delta, token);
}

Result<std::vector<std::vector<float>>> LocalProvider::embed(const std::string& model,
                                                             const std::vector<std::string>& texts,
                                                             const CancellationToken& token) {
  // No time limit is passed, so the default of 300 s applies.
  return request_embeddings(*this, model, texts, token);
}

}  // namespace zedevared_uzo::providers
