#include "chat/model_choice.h"

#include "core/error_codes.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "db/settings.h"
#include "models/hardware.h"
#include "models/installed.h"
#include "models/memory_assessment.h"
#include "models/recommendation.h"

namespace zedevared_uzo::chat {

namespace {

// Whether an installed model file is a chat model: every model but the
// catalog's embedding models.
bool any_installed_chat_model(const providers::LocalProvider& local, const std::vector<models::CatalogModel>& catalog) {
  return std::ranges::any_of(
      models::scan_installed_models(local.models_dir(), local.models_read_dir(), catalog),
      [](const models::InstalledModel& model) { return model.kind == models::ModelKind::kChat; });
}

bool key_installed(const providers::LocalProvider& local, std::string_view key) {
  return models::model_file_exists(local.models_dir(), local.models_read_dir(), key);
}

// The recommended model's key when it may answer unasked: a provider key, or
// an installed file that the computer's memory does not warn against.
std::optional<std::string> default_chat_key(const providers::LocalProvider& local, const models::Catalog& catalog) {
  const auto recommendation = models::recommend_model(catalog, models::hardware_snapshot());
  if (!recommendation || recommendation->warning == models::kWarningLowRam) return std::nullopt;
  std::string key = fmt::format("{}@{}", recommendation->model_id, recommendation->quant);
  if (key.find(':') != std::string::npos || key_installed(local, key)) return key;
  return std::nullopt;
}

}  // namespace

Result<std::string> resolve_chat_model(const ChatContext& ctx, const std::optional<std::string>& conversation_model,
                                       const std::optional<db::Assistant>& assistant) {
  // While a catalog store holds the catalog, the bundled one names the
  // embedding models and no default is offered.
  std::optional<std::string> default_key;
  std::vector<models::CatalogModel> catalog_models;
  if (std::optional<models::Catalog> catalog = ctx.read_catalog ? ctx.read_catalog() : std::nullopt) {
    default_key = default_chat_key(ctx.local, *catalog);
    catalog_models = std::move(catalog->models);
  } else {
    catalog_models = models::parse_bundled_catalog().models;
  }
  std::vector<std::optional<std::string>> candidates{conversation_model};
  if (assistant) candidates.push_back(assistant->model_id);
  candidates.push_back(db::get_setting_or_default(ctx.db, "activeModel"));
  for (const auto& candidate : candidates) {
    if (!candidate || candidate->empty()) continue;
    if (candidate->find(':') != std::string::npos) return *candidate;
    if (key_installed(ctx.local, *candidate)) return *candidate;
    return fail(coded_error(codes::kModelMissing, "the selected model is not installed"));
  }
  if (default_key) return *default_key;
  if (any_installed_chat_model(ctx.local, catalog_models)) {
    return fail(coded_error(codes::kModelUnselected, "choose an installed model"));
  }
  return fail(coded_error(codes::kNoModel, "no chat model installed"));
}

}  // namespace zedevared_uzo::chat
