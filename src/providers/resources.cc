#include "providers/resources.h"

#include "models/hardware.h"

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
  return models::classify_memory_profile(s.total_bytes, s.available_bytes, s.available_known,
                                         s.load_present ? std::optional<uint8_t>(s.load_percent) : std::nullopt);
}

models::MemoryProfile current_memory_profile(const LocalProvider& provider) {
  return memory_profile(resource_snapshot(provider));
}

models::MemoryFigures memory_figures(const ResourceSnapshot& s) {
  models::MemoryFigures f;
  if (s.available_known) f.available_ram_bytes = s.available_bytes;
  f.total_ram_bytes = s.total_bytes;
  if (s.load_present) f.memory_load_percent = s.load_percent;
  f.reclaimable_bytes = s.reclaimable_bytes;
  f.embedding_jobs = s.embedding_count;
  return f;
}

}  // namespace zedevared_uzo::providers
