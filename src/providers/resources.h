#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

#include "models/memory_assessment.h"
#include "models/memory_profile.h"
#include "platform/process_table.h"
#include "providers/local_provider.h"

namespace zedevared_uzo::providers {

// The figures memory decisions look at: the hardware, the engine's running
// servers and the provider's settings and activity. Built per call.
struct ResourceSnapshot {
  bool available_known = false;
  uint64_t available_bytes = 0;
  std::string arch;
  std::string engine_backend;
  std::optional<std::string> chat_server_model;
  std::optional<std::string> embedding_server_model;
  uint64_t total_bytes = 0;
  uint64_t physical_cores = 0;
  uint64_t logical_cores = 0;
  uint64_t reclaimable_bytes = 0;  // callers add what a launch would replace
  uint32_t configured_context = 4096;
  uint32_t embedding_count = 0;
  bool load_present = false;
  uint8_t load_percent = 0;
};

// A snapshot for the provider; `context_override` replaces its configured
// context. Never fails.
ResourceSnapshot resource_snapshot(const LocalProvider& provider, std::optional<uint32_t> context_override = {});

// The snapshot of the resource commands: no override, and the embedding count
// read again after the snapshot was taken.
ResourceSnapshot provider_resources(const LocalProvider& provider);

// The memory profile of a snapshot's figures (the hardware probe's rule).
models::MemoryProfile memory_profile(const ResourceSnapshot& snapshot);

// The memory profile of the computer as the provider sees it now.
models::MemoryProfile current_memory_profile(const LocalProvider& provider);

// The snapshot's figures as the memory assessment reads them.
models::MemoryFigures memory_figures(const ResourceSnapshot& snapshot);

// The memory verdict of every catalog file: [{modelId, quant, preflight}].
Json memory_assessments(LocalProvider& provider);

// The summed resident memory of the web view's processes among the
// descendants of `self_pid`: names containing "webview" (any case) or
// starting with "WebKit". None when no process matched.
std::optional<uint64_t> webview_resident_bytes(const std::vector<platform::ProcessEntry>& table, int self_pid);

// The memory and process figures of the running system; `self_pid` is the
// application's process.
Json resource_status(LocalProvider& provider, int self_pid);

}  // namespace zedevared_uzo::providers
