#include "commands/chat_commands.h"
#include "core/saturating.h"

#include <unistd.h>
#include <limits>

#include "app/state.h"
#include "commands/chat.h"
#include "core/text.h"
#include "db/conversations.h"
#include "models/hardware.h"
#include "models/memory_assessment.h"
#include "platform/process_table.h"
#include "providers/launch_planning.h"
#include "providers/resources.h"

namespace zedevared_uzo::commands {

using app::CommandOutcome;
using app::CommandSpec;
using app::Invocation;
using app::RunMode;

namespace {

CommandOutcome send_message(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string conversation_id = RZ_ARG(inv.args.string("conversationId"));
  const std::string content = RZ_ARG(inv.args.string("content"));
  const std::shared_ptr<app::Channel> channel = RZ_ARG(inv.args.channel("onEvent"));
  const std::string_view trimmed = trim_white_space(content);
  if (trimmed.empty()) return app::from_result(fail(message_error("empty message")));
  Status done = run_chat_turn(*st, conversation_id, std::string(trimmed), channel);
  if (!done) return app::from_result(fail(std::move(done.error())));
  return Json(nullptr);
}

// The turn is registered before anything is read or deleted, so that a
// regeneration refused as busy removes nothing.
CommandOutcome regenerate_message(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string conversation_id = RZ_ARG(inv.args.string("conversationId"));
  const std::shared_ptr<app::Channel> channel = RZ_ARG(inv.args.channel("onEvent"));
  std::optional<TaskRegistry::Handle> registration = st->generations.register_task(conversation_id);
  if (!registration) {
    const AppError busy = busy_error();
    send_chat_event(channel.get(), error_event(busy));
    return app::from_result(fail(busy));
  }
  auto history = load_history(*st, conversation_id);
  if (!history) return app::from_result(fail(std::move(history.error())));
  if (!history->empty() && history->back().role == "assistant") {
    Status removed =
        db::with_database(st->db, [&](db::Connection& c) { return db::delete_message_row(c, history->back().id); });
    if (!removed) return app::from_result(fail(std::move(removed.error())));
  }
  Status done = run_chat_turn(*st, conversation_id, std::nullopt, channel, std::move(registration));
  if (!done) return app::from_result(fail(std::move(done.error())));
  return Json(nullptr);
}

}  // namespace

Json memory_assessments(providers::LocalProvider& provider) {
  models::EngineManager& engine = *provider.engine();
  const uint64_t chat_rss = models::server_rss(engine, models::ServerRole::kChat).value_or(0);
  const uint64_t embedding_rss = models::server_rss(engine, models::ServerRole::kEmbedding).value_or(0);
  const providers::ResourceSnapshot snapshot = providers::provider_resources(provider);
  Json out = Json::array();
  for (const auto& model : provider.model_summaries()) {
    const bool chat = model.kind == models::ModelKind::kChat;
    for (const auto& file : model.files) {
      const std::string key = model.id + "@" + file.quant;
      const models::LaunchPlan plan =
          providers::plan_launch(provider, key, chat ? models::ServerRole::kChat : models::ServerRole::kEmbedding);
      providers::ResourceSnapshot s = snapshot;
      if (chat) {
        if (!s.chat_server_model || *s.chat_server_model != key) {
          s.reclaimable_bytes = saturating_add(s.reclaimable_bytes, chat_rss);
        }
        if (providers::memory_profile(s) == models::MemoryProfile::kLowMemory) {
          s.reclaimable_bytes = saturating_add(s.reclaimable_bytes, embedding_rss);
        }
      }
      const models::MemoryAssessment verdict =
          models::assess_memory(providers::memory_figures(s), providers::memory_profile(s), plan);
      out.push_back(Json{{"modelId", model.id}, {"quant", file.quant}, {"preflight", models::to_json(verdict)}});
    }
  }
  return out;
}

std::optional<uint64_t> webview_resident_bytes(const std::vector<platform::ProcessEntry>& table, int self_pid) {
  // The web view's processes sit below the application, possibly behind a
  // sandbox launcher.
  std::optional<uint64_t> sum;
  for (int pid : platform::descendants_of(table, self_pid)) {
    for (const auto& e : table) {
      if (e.pid != pid) continue;
      const std::string name = utf8_lossy(e.name);
      if (ascii_lowercase(name).find("webview") == std::string::npos && !name.starts_with("WebKit")) continue;
      sum = saturating_add(sum.value_or(0), e.rss_bytes.value_or(0));
    }
  }
  return sum;
}

Json resource_status(providers::LocalProvider& provider, int self_pid) {
  const models::HardwareInfo hardware = models::hardware_snapshot();
  const providers::ResourceSnapshot s = providers::provider_resources(provider);
  const std::optional<uint64_t> chat_rss = models::server_rss(*provider.engine(), models::ServerRole::kChat);
  const std::optional<uint64_t> embedding_rss = models::server_rss(*provider.engine(), models::ServerRole::kEmbedding);

  const std::vector<platform::ProcessEntry> table = platform::read_process_table();
  std::optional<uint64_t> host_rss;
  for (const auto& e : table) {
    if (e.pid == self_pid) host_rss = e.rss_bytes.value_or(0);
  }
  const std::optional<uint64_t> webview_rss = webview_resident_bytes(table, self_pid);
  std::optional<uint64_t> summed;
  for (const auto& figure : {chat_rss, embedding_rss, host_rss, webview_rss}) {
    if (figure) summed = saturating_add(summed.value_or(0), *figure);
  }
  const models::MemoryProfile profile = providers::memory_profile(s);
  const uint32_t suggested = profile == models::MemoryProfile::kLowMemory  ? 4096
                             : profile == models::MemoryProfile::kStandard ? 8192
                                                                           : 16384;
  return Json{
      {"totalRamBytes", s.total_bytes},
      {"availableRamBytes", s.available_known ? Json(s.available_bytes) : Json(nullptr)},
      {"memoryLoadPercent", s.load_present ? Json(s.load_percent) : Json(nullptr)},
      {"physicalCores", s.physical_cores},
      {"logicalCores", s.logical_cores},
      {"arch", s.arch},
      {"cpuBrand", hardware.cpu_brand},
      {"backend", s.engine_backend},
      {"profile", models::to_string(profile)},
      {"chatModel", or_null(s.chat_server_model)},
      {"embeddingModel", or_null(s.embedding_server_model)},
      {"chatRssBytes", or_null(chat_rss)},
      {"embeddingRssBytes", or_null(embedding_rss)},
      {"hostRssBytes", or_null(host_rss)},
      {"webviewRssBytes", or_null(webview_rss)},
      {"summedRssBytes", or_null(summed)},
      {"summedRssNote", "Summing process RSS can count shared memory more than once. It is not unique physical RAM."},
      {"configuredContext", s.configured_context},
      {"suggestedContext", suggested},
      {"embeddingJobs", s.embedding_count},
      {"chatJobs", provider.activity()->active_chat_count()},
  };
}

std::vector<CommandSpec> chat_commands() {
  return {
      {"send_message", RunMode::kTask, send_message},
      {"regenerate_message", RunMode::kTask, regenerate_message},
      {"get_memory_assessments", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return memory_assessments(*st->local_provider);
       }},
      {"get_resource_status", RunMode::kTask,
       [](const Invocation& inv) -> CommandOutcome {
         state::AppState* st = RZ_ARG(inv.require_state());
         return resource_status(*st->local_provider, static_cast<int>(::getpid()));
       }},
  };
}

}  // namespace zedevared_uzo::commands
