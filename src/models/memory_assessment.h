#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "models/engine.h"
#include "models/launch.h"
#include "models/memory_profile.h"

namespace zedevared_uzo::models {

// The memory figures one assessment reads.
struct MemoryFigures {
  std::optional<uint64_t> available_ram_bytes;  // A; none when not measurable
  uint64_t total_ram_bytes = 0;                 // T
  std::optional<uint32_t> memory_load_percent;  // L, 0..100
  uint64_t reclaimable_bytes = 0;               // R: what running servers would give back
  uint32_t embedding_jobs = 0;                  // J: indexing passes now running
};

enum class MemoryOutcome { kAllow = 0, kAllowWithWarning = 1, kBlock = 2, kUnknown = 3 };

// "ALLOW", "ALLOW_WITH_WARNING", "BLOCK", "UNKNOWN".
std::string_view to_string(MemoryOutcome outcome);

// The memory verdict for one model file.
struct MemoryAssessment {
  MemoryOutcome outcome = MemoryOutcome::kUnknown;
  MemoryProfile profile = MemoryProfile::kStandard;
  std::string reason;
  std::string message;
  uint32_t launch_context = 0;
  bool context_limited = false;
  // Which limit made the launch context smaller than the one asked for:
  // "memory" (the low-memory profile) or "model" (the model's own context
  // length); none when not limited.
  std::optional<std::string> context_limit;
  std::optional<uint64_t> estimate_bytes;
  std::string estimate_kind;    // "short_smoke_working_set" or "none"
  std::string device_guidance;  // "below_catalog_total" or "within_catalog_total"
  std::optional<std::string> alternative_quant;
  bool alternative_installed = false;
  bool blocks_activation = false;
  bool blocks_download = false;
};

Json to_json(const MemoryAssessment& assessment);

// The measured working set of a model file at a context: (applies, bytes).
std::pair<bool, uint64_t> verified_memory_estimate(std::string_view model_id, std::string_view quant, uint32_t context);

// The verdict for the plan's own file. `profile` is the memory profile of the
// same figures. Pure.
MemoryAssessment assess_memory_for_file(const MemoryFigures& figures, MemoryProfile profile, const LaunchPlan& plan);

// The verdict, with a smaller file of the same model offered when it blocks or
// warns. Pure.
MemoryAssessment assess_memory(const MemoryFigures& figures, MemoryProfile profile, const LaunchPlan& plan);

// The resident memory of the role's server process; none without one.
std::optional<uint64_t> server_rss(EngineManager& manager, ServerRole role);

// Whether the key's file is a regular file in the writable directory or, when
// given, in the read-only one. Any file-system error counts as absent.
bool model_file_exists(const std::filesystem::path& writable, const std::optional<std::filesystem::path>& read_only,
                       std::string_view key);

// One catalog file of a model, with the figures the assessment reads.
struct CatalogFileFigures {
  std::string quant;
  uint64_t size_bytes = 0;
  double min_ram_gb = 0.0;
};

// Iteration over a model's catalog files other than the current quant.
struct AlternativeFileCursor {
  std::string model_id;
  std::string current_quant;
  const std::vector<CatalogFileFigures>* files = nullptr;
  ModelDirectories dirs;
  size_t next = 0;
};

// The next file whose quant differs from the current one, with whether it is
// installed; none at the end.
std::optional<LaunchAlternative> next_alternative_file(AlternativeFileCursor& cursor);

}  // namespace zedevared_uzo::models
