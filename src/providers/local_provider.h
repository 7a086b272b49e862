#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/activity.h"
#include "models/catalog.h"
#include "models/engine.h"
#include "models/launch.h"
#include "platform/http_client.h"
#include "providers/provider.h"

namespace zedevared_uzo::providers {

namespace fs = std::filesystem;

struct ModelFileSummary {
  std::string quant;
  uint64_t size_bytes = 0;
  double min_ram_gb = 0.0;
};

// What the provider keeps of one catalog model for planning launches.
struct ModelSummary {
  std::string id;
  std::vector<ModelFileSummary> files;
  uint32_t context_length = 0;
  models::ModelKind kind = models::ModelKind::kChat;
};

std::vector<ModelSummary> summarize_models(const std::vector<models::CatalogModel>& models);

// Map from catalog model id to its context length; a later model with the same
// id replaces an earlier one.
std::unordered_map<std::string, uint32_t> build_context_limits(const std::vector<models::CatalogModel>& models);

// The provider that runs models in the local engine processes. Thread-safe.
class LocalProvider : public Provider {
 public:
  LocalProvider(std::shared_ptr<models::EngineManager> engine, fs::path models_dir,
                std::shared_ptr<platform::HttpClient> http, std::unordered_map<std::string, uint32_t> context_limits);

  std::string_view id() const override { return "local"; }
  bool prepare(const std::string& model) override;
  Result<StreamSummary> chat_stream(const ChatRequest& request, const DeltaCallback& on_delta,
                                    const CancellationToken& token) override;
  Result<std::vector<std::vector<float>>> embed(const std::string& model, const std::vector<std::string>& texts,
                                                const CancellationToken& token) override;

  // Set once by setup, right after construction.
  void set_models_read_dir(std::optional<fs::path> dir) { models_read_dir_ = std::move(dir); }

  // Engine settings: written by the settings reload, read when planning.
  void set_engine_settings(uint32_t context_size, uint32_t threads);
  // Replaced whole when a catalog is stored.
  void set_context_limits(std::unordered_map<std::string, uint32_t> limits);
  void set_catalog_models(const std::vector<models::CatalogModel>& models);

  models::LaunchSettings launch_settings() const;
  std::vector<ModelSummary> model_summaries() const;
  models::ModelDirectories model_directories() const { return {models_dir_, models_read_dir_}; }

  const std::shared_ptr<models::EngineManager>& engine() const { return engine_; }
  const std::shared_ptr<ActivityTracker>& activity() const { return activity_; }
  const std::shared_ptr<platform::HttpClient>& http() const { return http_; }
  const fs::path& models_dir() const { return models_dir_; }
  const std::optional<fs::path>& models_read_dir() const { return models_read_dir_; }

 private:
  std::shared_ptr<models::EngineManager> engine_;
  fs::path models_dir_;
  std::optional<fs::path> models_read_dir_;
  std::shared_ptr<platform::HttpClient> http_;
  mutable std::shared_mutex settings_mutex_;
  models::LaunchSettings settings_;
  std::shared_ptr<ActivityTracker> activity_ = ActivityTracker::create();
  mutable std::shared_mutex summaries_mutex_;
  std::vector<ModelSummary> summaries_;
};

}  // namespace zedevared_uzo::providers
