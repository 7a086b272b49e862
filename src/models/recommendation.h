#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_codes.h"
#include "core/json.h"
#include "models/catalog.h"
#include "models/catalog_store.h"
#include "models/hardware.h"

namespace zedevared_uzo::models {

// Memory reason codes: why a model may not start, or starts with a warning.
inline constexpr std::string_view kReasonInsufficientMemory = codes::kInsufficientMemory;
inline constexpr std::string_view kReasonExceedsDeviceProfile = codes::kExceedsDeviceProfile;
inline constexpr std::string_view kReasonExcessiveContext = codes::kExcessiveContext;
inline constexpr std::string_view kReasonContextExceedsModel = codes::kContextExceedsModel;
inline constexpr std::string_view kReasonMeasurementUnknown = codes::kMeasurementUnknown;
inline constexpr std::string_view kReasonTightAvailable = codes::kTightAvailable;
inline constexpr std::string_view kReasonMemoryPressure = codes::kMemoryPressure;
inline constexpr std::string_view kReasonNoVerifiedEstimate = codes::kNoVerifiedEstimate;
inline constexpr std::string_view kReasonShortSmokeNotACeiling = codes::kShortSmokeNotACeiling;
inline constexpr std::string_view kReasonEmbeddingBusy = codes::kEmbeddingBusy;
inline constexpr std::string_view kReasonEmbeddingDeferred = codes::kEmbeddingDeferred;
inline constexpr std::string_view kReasonSessionMemory = codes::kSessionMemory;
inline constexpr std::string_view kReasonProcessCleanupFailed = codes::kProcessCleanupFailed;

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

// The model key offered as the default chat model while none is chosen: the
// recommended file when it fits (no low-memory warning) and is installed.
std::optional<std::string> selectable_default_model(const Catalog& catalog, const HardwareInfo& hardware,
                                                    const std::filesystem::path& models_dir,
                                                    const std::optional<std::filesystem::path>& models_read_dir);

// recommend_model for this computer's hardware, under the catalog's read lock
// (held for the whole rule, so a catalog store waits for it).
std::optional<Recommendation> recommend_for_this_computer(const SharedCatalog& catalog);

}  // namespace zedevared_uzo::models
