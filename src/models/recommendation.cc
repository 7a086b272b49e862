/*
 * Turns memory reason codes into sentences and picks which file of the default chat model suits a
 * computer. recommend_model holds the rule: it walks the model's files in catalog order against
 * the total memory and attaches a warning where needed. selectable_default_model narrows that
 * result to a file that fits and is installed, while recommend_for_this_computer feeds the rule
 * with live hardware figures under the catalog's shared lock.
 */
#include "models/recommendation.h"

#include "models/memory_assessment.h"

#include <array>
#include <shared_mutex>
#include <utility>

namespace zedevared_uzo::models {

std::string_view memory_reason_message(std::string_view code) {
  // The size must equal the number of entries. More entries would not compile; fewer would leave
  // blank pairs, and an empty code would then match one and return an empty sentence instead of
  // the fallback.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kMessages{{
      {kReasonInsufficientMemory, "Not enough available memory to load this model."},
      {kReasonExceedsDeviceProfile, "This model is above the memory profile for this computer."},
      {kReasonExcessiveContext,
       "The saved context is longer than this computer will load. The saved setting was not changed."},
      {kReasonContextExceedsModel,
       "The saved context is longer than this model supports. The saved setting was not changed."},
      {kReasonMeasurementUnknown, "Available memory could not be measured, so the model was not started."},
      {kReasonTightAvailable, "Available memory is tight for this model."},
      {kReasonMemoryPressure, "The operating system reports memory pressure."},
      {kReasonNoVerifiedEstimate, "This model has no verified memory measurement."},
      {kReasonShortSmokeNotACeiling, "The memory figure is a short smoke observation, not a proven maximum."},
      {kReasonEmbeddingBusy, "Document indexing is still using memory."},
      {kReasonEmbeddingDeferred, "A chat reply is using memory, so file indexing will wait."},
      {kReasonSessionMemory, "Available memory fell too low to continue this reply. The model file was not changed."},
      {kReasonProcessCleanupFailed, "The previous model process did not exit."},
  }};
  for (const auto& [reason, message] : kMessages) {
    if (reason == code) return message;
  }
  return "The model can start.";
}

Json to_json(const Recommendation& r) {
  Json j = Json::object();
  j["modelId"] = r.model_id;
  j["quant"] = r.quant;
  j["sizeBytes"] = r.size_bytes;
  j["warning"] = or_null(r.warning);
  return j;
}

std::optional<Recommendation> recommend_model(const Catalog& catalog, const HardwareInfo& hardware) {
  const CatalogModel* model = find_catalog_model(catalog.models, catalog.default_chat_model);
  // The check for an empty file list also protects the call to back() in the fallback below.
  if (model == nullptr || model->kind != ModelKind::kChat || model->files.empty()) return std::nullopt;
  // The extra 0.25 lets a computer that reports slightly less than its nominal memory pass: 7.9
  // GiB gives 8.15, enough for a file that needs 8.0.
  const double budget_gib = static_cast<double>(hardware.total_ram_bytes) / static_cast<double>(kGiB) + 0.25;
  const ModelFile* chosen = nullptr;
  std::optional<std::string> warning;
  // The first fit wins, so the catalog order decides: files must run from most to least demanding
  // for this to pick the largest that fits.
  for (const ModelFile& file : model->files) {
    // A NaN need compares false, so it never fits.
    if (file.min_ram_gb <= budget_gib) {
      chosen = &file;
      break;
    }
  }
  if (chosen != nullptr) {
    const MemoryProfile profile = classify_memory_profile(hardware.total_ram_bytes, hardware.available_ram_bytes,
                                                          hardware.available_ram_known, hardware.memory_load_percent);
    if (profile == MemoryProfile::kLowMemory) warning = std::string(kWarningLowMemory);
  } else {
    chosen = &model->files.back();
    warning = std::string(kWarningLowRam);
  }
  // Copies the id and quant, so the result stays valid once the catalog changes or its lock is
  // released.
  return Recommendation{model->id, chosen->quant, chosen->size_bytes, std::move(warning)};
}

std::optional<std::string> selectable_default_model(const Catalog& catalog, const HardwareInfo& hardware,
                                                    const std::filesystem::path& models_dir,
                                                    const std::optional<std::filesystem::path>& models_read_dir) {
  const auto recommendation = recommend_model(catalog, hardware);
  // Only low_ram is refused. A low_memory warning passes, because its file does fit.
  if (!recommendation || recommendation->warning == kWarningLowRam) return std::nullopt;
  std::string key = recommendation->model_id + "@" + recommendation->quant;
  if (!model_file_exists(models_dir, models_read_dir, key)) return std::nullopt;
  return key;
}

std::optional<Recommendation> recommend_for_this_computer(const SharedCatalog& catalog) {
  std::shared_lock lock(catalog.lock);
  return recommend_model(catalog.catalog, hardware_snapshot());
}

}  // namespace zedevared_uzo::models
