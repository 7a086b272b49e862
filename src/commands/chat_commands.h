#pragma once

#include <vector>

#include "app/dispatcher.h"
#include "core/json.h"
#include "platform/process_table.h"

namespace zedevared_uzo::providers {
class LocalProvider;
}

namespace zedevared_uzo::commands {

// send_message and regenerate_message (each on a worker thread of its own,
// streaming chat events to their onEvent channel), get_memory_assessments
// and get_resource_status.
std::vector<app::CommandSpec> chat_commands();

// The memory verdict of every catalog file: [{modelId, quant, preflight}].
Json memory_assessments(providers::LocalProvider& provider);

// The summed resident memory of the web view's processes among the
// descendants of `self_pid`: names containing "webview" (any case) or
// starting with "WebKit". None when no process matched.
std::optional<uint64_t> webview_resident_bytes(const std::vector<platform::ProcessEntry>& table, int self_pid);

// The memory and process figures of the running system; `self_pid` is the
// application's process.
Json resource_status(providers::LocalProvider& provider, int self_pid);

}  // namespace zedevared_uzo::commands
