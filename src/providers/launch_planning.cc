/*
 * Decides whether a model server may start and with which figures. plan_launch joins the model key
 * with the catalog summaries, the settings and the file on disk; assess_launch adds the live
 * memory state and asks for a verdict. plan_chat_server turns a blocking verdict into an error,
 * and make_room_for_chat frees the memory that a low-memory verdict has already counted on.
 */
#include "providers/launch_planning.h"

#include "core/error_codes.h"
#include "core/saturating.h"

#include <limits>
#include <system_error>

#include "models/model_key.h"
#include "models/recommendation.h"
#include "providers/local_provider.h"
#include "providers/resources.h"

namespace zedevared_uzo::providers {

namespace {

// Coded errors carry static code texts: the reason codes the assessment can
// give, each mapped to its own constant.
const char* static_reason_code(std::string_view reason) {
  // A reason missing from this list is reported as the general memory-blocked code, so a new
  // reason must be added here to keep its own code.
  static constexpr std::string_view kCodes[] = {
      models::kReasonInsufficientMemory,   models::kReasonExceedsDeviceProfile, models::kReasonExcessiveContext,
      models::kReasonContextExceedsModel,  models::kReasonMeasurementUnknown,   models::kReasonTightAvailable,
      models::kReasonMemoryPressure,       models::kReasonNoVerifiedEstimate,   models::kReasonShortSmokeNotACeiling,
      models::kReasonEmbeddingBusy,        models::kReasonEmbeddingDeferred,    models::kReasonSessionMemory,
      models::kReasonProcessCleanupFailed,
  };
  for (std::string_view code : kCodes) {
    // Returns the constant's text and not the argument's, because `reason` may view a string that
    // dies before the error does.
    if (code == reason) return code.data();
  }
  return codes::kMemoryBlocked;
}

}  // namespace

AppError memory_reason_error(std::string_view reason, std::string_view message) {
  return coded_error(static_reason_code(reason), message);
}

models::ServerOptions server_options_for(const LocalProvider& provider, models::ServerRole role, std::string_view key) {
  return models::server_options_for(provider.launch_settings(), provider.model_directories(), role, key);
}

models::LaunchPlan plan_launch(const LocalProvider& provider, std::string_view key, models::ServerRole role) {
  const auto [model_id, quant] = models::split_model_key(key);
  // A private copy: `summary` and `file` below point into it, so it must stay alive and unchanged
  // until the plan is filled.
  const std::vector<ModelSummary> summaries = provider.model_summaries();
  const ModelSummary* summary = nullptr;
  for (const auto& s : summaries) {
    if (s.id == model_id) {
      summary = &s;
      break;
    }
  }
  const bool embedding = role == models::ServerRole::kEmbedding;
  models::LaunchPlan plan;
  plan.model_id = model_id;
  plan.quant = quant;
  plan.requested_context = embedding ? 512 : provider.launch_settings().context_size;

  const ModelFileSummary* file = nullptr;
  if (summary != nullptr) {
    for (const auto& f : summary->files) {
      if (f.quant == quant) {
        file = &f;
        break;
      }
    }
  }
  const models::ModelDirectories dirs = provider.model_directories();
  std::error_code ec;
  // The error_code form reports a missing file through `ec` instead of throwing. The returned size
  // means nothing then, so `ec` is checked before it is used.
  const uintmax_t size = std::filesystem::file_size(models::find_model_file(dirs, key), ec);
  plan.file_size = !ec ? static_cast<uint64_t>(size) : (file != nullptr ? file->size_bytes : 0);

  if (summary != nullptr) {
    plan.min_ram_gb = file != nullptr ? file->min_ram_gb : 0.0;
    std::vector<models::CatalogFileFigures> figures;
    for (const auto& f : summary->files) figures.push_back({f.quant, f.size_bytes, f.min_ram_gb});
    // The cursor borrows `figures`, which must outlive the loop. For a Q4_K_M key of a model that
    // also has Q3_K_M, the loop adds just Q3_K_M.
    models::AlternativeFileCursor cursor{model_id, quant, &figures, dirs, 0};
    while (auto alternative = models::next_alternative_file(cursor)) plan.alternatives.push_back(*alternative);
    plan.context_length = summary->context_length;
    // An embedding model stays an embedding launch even when asked for in the chat role.
    plan.kind = embedding || summary->kind == models::ModelKind::kEmbedding ? models::LaunchKind::kEmbedding
                                                                            : models::LaunchKind::kChat;
  } else {
    plan.kind = embedding ? models::LaunchKind::kEmbedding : models::LaunchKind::kChat;
  }
  return plan;
}

models::MemoryAssessment assess_launch(LocalProvider& provider, std::string_view key, models::ServerRole role) {
  const models::LaunchPlan plan = plan_launch(provider, key, role);
  uint64_t reclaimable = 0;
  if (role == models::ServerRole::kChat) {
    const models::EngineStatus engine = provider.engine()->engine_snapshot();
    // A chat server already running this key is not counted as memory to win back.
    if (engine.chat && engine.chat->model_key != key) {
      if (auto rss = models::server_rss(*provider.engine(), models::ServerRole::kChat)) {
        reclaimable = saturating_add(reclaimable, *rss);
      }
    }
    // Counted here because make_room_for_chat stops the embedding server on such a computer.
    if (current_memory_profile(provider) == models::MemoryProfile::kLowMemory) {
      if (auto rss = models::server_rss(*provider.engine(), models::ServerRole::kEmbedding)) {
        reclaimable = saturating_add(reclaimable, *rss);
      }
    }
  }
  ResourceSnapshot snapshot = resource_snapshot(provider, plan.requested_context);
  // Both fields must be set before the figures are drawn from the snapshot on the return line.
  snapshot.reclaimable_bytes = reclaimable;
  snapshot.embedding_count = provider.activity()->active_embedding_count();
  return models::assess_memory(memory_figures(snapshot), memory_profile(snapshot), plan);
}

Result<models::MemoryAssessment> plan_chat_server(LocalProvider& provider, std::string_view key) {
  models::MemoryAssessment assessment = assess_launch(provider, key, models::ServerRole::kChat);
  if (!assessment.blocks_activation) return assessment;
  models::ServerOptions options = server_options_for(provider, models::ServerRole::kChat, key);
  // Compare with the context the verdict would launch with, which may differ from the configured
  // one.
  options.context = assessment.launch_context;
  // A matching server already holds its memory, so this succeeds although the returned verdict
  // still has blocks_activation set.
  if (provider.engine()->server_matches(models::ServerRole::kChat, options)) return assessment;
  return fail(memory_reason_error(assessment.reason, assessment.message));
}

Status make_room_for_chat(LocalProvider& provider) {
  if (current_memory_profile(provider) != models::MemoryProfile::kLowMemory) return {};
  if (provider.activity()->active_embedding_count() != 0) {
    return fail(coded_error(codes::kEmbeddingBusy, models::memory_reason_message(models::kReasonEmbeddingBusy)));
  }
  Status stopped = provider.engine()->stop_model_process(models::ServerRole::kEmbedding);
  // Recorded after success too, as false, so the tracker gets the outcome of each attempt.
  provider.activity()->record_stop_result(!stopped);
  return stopped;
}

}  // namespace zedevared_uzo::providers
