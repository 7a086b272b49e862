#pragma once

#include <string_view>

#include "core/result.h"
#include "models/engine.h"
#include "models/launch.h"
#include "models/memory_assessment.h"

namespace zedevared_uzo::providers {

class LocalProvider;

// The options of a role for a key under the provider's current settings.
models::ServerOptions server_options_for(const LocalProvider& provider, models::ServerRole role, std::string_view key);

// Describes a key's model file for the memory assessment: its size on disk
// (else the catalog's size of the quant, else 0), the catalog's figures and
// the model's other files. A model unknown to the catalog has no
// alternatives, minRamGb 0, contextLength 0 and the role's kind. Never fails.
models::LaunchPlan plan_launch(const LocalProvider& provider, std::string_view key, models::ServerRole role);

// The memory verdict of launching a key's server. For the chat role, what a
// running chat server of another model (and, on a low-memory computer, the
// embedding server) would give back counts as available. Never fails.
models::MemoryAssessment assess_launch(LocalProvider& provider, std::string_view key, models::ServerRole role);

// The verdict for the chat server of a key; a blocking verdict fails with its
// reason and message unless the chat server already runs with exactly these
// options.
Result<models::MemoryAssessment> plan_chat_server(LocalProvider& provider, std::string_view key);

// On a low-memory computer: refuses while an indexing pass runs
// (embedding_busy), else stops the embedding server and records whether the
// stop failed. Elsewhere does nothing.
Status make_room_for_chat(LocalProvider& provider);

// A Coded error for a memory reason code, with its message.
AppError memory_reason_error(std::string_view reason, std::string_view message);

}  // namespace zedevared_uzo::providers
