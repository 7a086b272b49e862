#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "models/catalog.h"
#include "models/catalog_store.h"
#include "models/hardware.h"

namespace zedevared_uzo::models {

// Memory reason codes: why a model may not start, or starts with a warning.
inline constexpr std::string_view kReasonInsufficientMemory = "insufficient_memory";
inline constexpr std::string_view kReasonExceedsDeviceProfile = "exceeds_device_profile";
inline constexpr std::string_view kReasonExcessiveContext = "excessive_context";
inline constexpr std::string_view kReasonContextExceedsModel = "context_exceeds_model";
inline constexpr std::string_view kReasonMeasurementUnknown = "measurement_unknown";
inline constexpr std::string_view kReasonTightAvailable = "tight_available";
inline constexpr std::string_view kReasonMemoryPressure = "memory_pressure";
inline constexpr std::string_view kReasonNoVerifiedEstimate = "no_verified_estimate";
inline constexpr std::string_view kReasonShortSmokeNotACeiling = "short_smoke_not_a_ceiling";
inline constexpr std::string_view kReasonEmbeddingBusy = "embedding_busy";
inline constexpr std::string_view kReasonEmbeddingDeferred = "embedding_deferred";
inline constexpr std::string_view kReasonSessionMemory = "session_memory";
inline constexpr std::string_view kReasonProcessCleanupFailed = "process_cleanup_failed";

// The English sentence for a reason code, matched byte for byte; any other
// text ("ok" included) gives "The model can start.".
std::string_view memory_reason_message(std::string_view code);

// Warnings of a recommendation.
inline constexpr std::string_view kWarningLowMemory = "low_memory";  // a file fits, but the profile is LOW_MEMORY
inline constexpr std::string_view kWarningLowRam = "low_ram";        // no file fits; the lightest one is offered

// The default chat model's file that suits this computer.
struct Recommendation {
  std::string model_id;
  std::string quant;
  uint64_t size_bytes = 0;
  std::optional<std::string> warning;
};

Json to_json(const Recommendation& recommendation);

// The first file of the catalog's default chat model whose minRamGb is at
// most total memory in GiB + 0.25 ("low_memory" when the memory profile is
// LOW_MEMORY), else the model's last file with "low_ram". None when the
// default is missing, is not a chat model, or has no files. Pure.
std::optional<Recommendation> recommend_model(const Catalog& catalog, const HardwareInfo& hardware);

// recommend_model for this computer's hardware, under the catalog's read lock
// (held for the whole rule, so a catalog store waits for it).
std::optional<Recommendation> recommend_for_this_computer(const SharedCatalog& catalog);

}  // namespace zedevared_uzo::models
