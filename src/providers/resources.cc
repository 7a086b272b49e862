/*
 * Gathers memory, engine and activity figures into a ResourceSnapshot and derives from it the
 * memory profile, a verdict per model file and a status report. A snapshot starts with zero
 * reclaimable bytes; memory_assessments copies it for each file, adds the resident memory of the
 * servers it counts as freed, and hands figures, profile and launch plan to assess_memory.
 * resource_status reports the same kind of snapshot and sums process memory beside it, with
 * missing figures written as null.
 */
#include "providers/resources.h"

#include "core/saturating.h"
#include "core/text.h"
#include "models/hardware.h"
#include "providers/launch_planning.h"

namespace zedevared_uzo::providers {

ResourceSnapshot resource_snapshot(const LocalProvider& provider, std::optional<uint32_t> context_override) {
  const models::HardwareInfo hw = models::hardware_snapshot();
  const models::EngineStatus engine = provider.engine()->engine_snapshot();
  ResourceSnapshot s;
  s.available_known = hw.available_ram_known;
  s.available_bytes = hw.available_ram_bytes;
  s.arch = hw.arch;
  s.engine_backend = std::string(models::to_string(engine.backend));
  if (engine.chat) s.chat_server_model = engine.chat->model_key;
  if (engine.embedding) s.embedding_server_model = engine.embedding->model_key;
  s.total_bytes = hw.total_ram_bytes;
  s.physical_cores = hw.physical_cores;
  s.logical_cores = hw.logical_cores;
  s.reclaimable_bytes = 0;
  // Only the presence of an override counts, so an override of 0 is taken as it is and does not
  // fall back to the settings.
  s.configured_context = context_override ? *context_override : provider.launch_settings().context_size;
  s.embedding_count = provider.activity()->active_embedding_count();
  s.load_present = hw.memory_load_percent.has_value();
  s.load_percent = hw.memory_load_percent.value_or(0);
  return s;
}

ResourceSnapshot provider_resources(const LocalProvider& provider) {
  ResourceSnapshot s = resource_snapshot(provider);
  s.embedding_count = provider.activity()->active_embedding_count();
  return s;
}

models::MemoryProfile memory_profile(const ResourceSnapshot& s) {
  // A missing load reading goes in as nullopt, because load_percent is 0 then and would pass for a
  // real 0 %.
  return models::classify_memory_profile(s.total_bytes, s.available_bytes, s.available_known,
                                         s.load_present ? std::optional<uint8_t>(s.load_percent) : std::nullopt);
}

models::MemoryProfile current_memory_profile(const LocalProvider& provider) {
  return memory_profile(resource_snapshot(provider));
}

models::MemoryFigures memory_figures(const ResourceSnapshot& s) {
  models::MemoryFigures f;
  // An unknown amount leaves the field at its default, so available_bytes is not mistaken for a
  // measured figure.
  if (s.available_known) f.available_ram_bytes = s.available_bytes;
  f.total_ram_bytes = s.total_bytes;
  if (s.load_present) f.memory_load_percent = s.load_percent;
  f.reclaimable_bytes = s.reclaimable_bytes;
  f.embedding_jobs = s.embedding_count;
  return f;
}

Json memory_assessments(LocalProvider& provider) {
  models::EngineManager& engine = *provider.engine();
  // Both servers are measured once, before the loop, so the files are judged against the same two
  // figures. A server without a reading counts as 0 and adds nothing.
  const uint64_t chat_rss = models::server_rss(engine, models::ServerRole::kChat).value_or(0);
  const uint64_t embedding_rss = models::server_rss(engine, models::ServerRole::kEmbedding).value_or(0);
  const ResourceSnapshot snapshot = provider_resources(provider);
  Json out = Json::array();
  for (const auto& model : provider.model_summaries()) {
    const bool chat = model.kind == models::ModelKind::kChat;
    for (const auto& file : model.files) {
      // Has to match the form of the engine's model_key, since it is compared with
      // chat_server_model below.
      const std::string key = model.id + "@" + file.quant;
      const models::LaunchPlan plan =
          plan_launch(provider, key, chat ? models::ServerRole::kChat : models::ServerRole::kEmbedding);
      // A fresh copy per file keeps the bytes added for one file out of the next one's sum.
      ResourceSnapshot s = snapshot;
      if (chat) {
        if (!s.chat_server_model || *s.chat_server_model != key) {
          s.reclaimable_bytes = saturating_add(s.reclaimable_bytes, chat_rss);
        }
        // The profile does not depend on reclaimable_bytes, so the addition above cannot change
        // this test. With a chat server of 3 GiB and an embedding server of 1 GiB, another chat
        // file gets 4 GiB on a low-memory computer and 3 GiB otherwise; the running chat file gets
        // 1 GiB or nothing.
        if (memory_profile(s) == models::MemoryProfile::kLowMemory) {
          s.reclaimable_bytes = saturating_add(s.reclaimable_bytes, embedding_rss);
        }
      }
      const models::MemoryAssessment verdict = models::assess_memory(memory_figures(s), memory_profile(s), plan);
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
      // A matched process without a reading adds 0 but still sets the sum, so the result is then 0
      // and not none. Readings of 10, 20 and none give 30.
      sum = saturating_add(sum.value_or(0), e.rss_bytes.value_or(0));
    }
  }
  return sum;
}

Json resource_status(LocalProvider& provider, int self_pid) {
  const models::HardwareInfo hardware = models::hardware_snapshot();
  const ResourceSnapshot s = provider_resources(provider);
  const std::optional<uint64_t> chat_rss = models::server_rss(*provider.engine(), models::ServerRole::kChat);
  const std::optional<uint64_t> embedding_rss = models::server_rss(*provider.engine(), models::ServerRole::kEmbedding);

  const std::vector<platform::ProcessEntry> table = platform::read_process_table();
  std::optional<uint64_t> host_rss;
  for (const auto& e : table) {
    // A value of 0 can mean the process was found without a reading; host_rss stays empty when the
    // table has no such entry.
    if (e.pid == self_pid) host_rss = e.rss_bytes.value_or(0);
  }
  const std::optional<uint64_t> webview_rss = webview_resident_bytes(table, self_pid);
  std::optional<uint64_t> summed;
  // Missing figures are skipped, and the sum stays empty when all four are missing.
  for (const auto& figure : {chat_rss, embedding_rss, host_rss, webview_rss}) {
    if (figure) summed = saturating_add(summed.value_or(0), *figure);
  }
  const models::MemoryProfile profile = memory_profile(s);
  // Follows the profile alone; the configured context, reported next to it, plays no part.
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

}  // namespace zedevared_uzo::providers
