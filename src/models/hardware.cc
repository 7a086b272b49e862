/*
 * Turns memory, processor and graphics readings into one hardware record with derived advice such
 * as a memory profile, a context size and a thread count. Without pinned values, hardware_snapshot
 * reads memory and processors afresh on each call, while the real graphics probe runs once and is
 * kept. A ScopedHardwareFigures object replaces both kinds of reading, and override_gpu_probe
 * replaces the probe alone; pinned_mutex guards these replacements. The classifying functions
 * depend on their arguments alone.
 */
#include "models/hardware.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "core/text.h"

namespace zedevared_uzo::models {

namespace {

constexpr uint64_t k4GiB = 4 * kGiB;
constexpr uint64_t k8GiB = 8 * kGiB;
constexpr uint64_t k10GiB = 10 * kGiB;
constexpr uint64_t k24GiB = 24 * kGiB;

struct Pinned {
  HardwareFigures figures;
  GpuProbe gpu;
};

std::mutex pinned_mutex;
std::optional<Pinned> pinned;            // guarded by pinned_mutex
std::optional<GpuProbe> probe_override;  // guarded by pinned_mutex

GpuProbe probe_gpu() {
  GpuProbe probe = choose_gpu(platform::enumerate_vulkan_devices());
  log::get("zedevared_uzo::models::hardware")
      ->info("graphics probe: backend={} adapter={}", to_string(probe.backend), probe.adapter_name.value_or("none"));
  return probe;
}

}  // namespace

std::string_view to_string(GpuBackend backend) {
  switch (backend) {
    case GpuBackend::kCpu:
      return "cpu";
    case GpuBackend::kVulkan:
      return "vulkan";
    case GpuBackend::kMetal:
      return "metal";
  }
  return "cpu";
}

MemoryProfile classify_memory_profile(uint64_t total, uint64_t available, bool available_known,
                                      std::optional<uint8_t> load) {
  // A total of 0, from a failed reading, ends here too and gets the most cautious profile.
  if (total < k10GiB) return MemoryProfile::kLowMemory;
  if (available_known && available < k4GiB) return MemoryProfile::kLowMemory;
  // High load counts as pressure unless at least 8 GiB are known to be free. With 32 GiB in total
  // and a load of 95, 6 GiB free gives kStandard, while 10 GiB free gives kHighMemory.
  const bool pressure = load.has_value() && *load >= 90 && !(available_known && available >= k8GiB);
  if (pressure) return total >= k24GiB ? MemoryProfile::kStandard : MemoryProfile::kLowMemory;
  if (total < k24GiB) return MemoryProfile::kStandard;
  if (available_known && available < k8GiB) return MemoryProfile::kStandard;
  return MemoryProfile::kHighMemory;
}

std::string_view hardware_tier(uint64_t total_bytes) {
  const double gib = static_cast<double>(total_bytes) / static_cast<double>(kGiB);
  // The bounds lie half a GiB under 16 and 8, so a total reported slightly short keeps its tier:
  // 15.6 GiB is still "good".
  if (gib >= 15.5) return "good";
  if (gib >= 7.5) return "ok";
  return "low";
}

uint32_t recommended_threads(uint64_t physical_cores) {
  if (physical_cores == 0) return 1;
  // The minimum is taken in 64 bits before narrowing, so a huge count cannot wrap: 6 cores give 6,
  // 16 give 12.
  return static_cast<uint32_t>(std::min<uint64_t>(physical_cores, 12));
}

uint64_t physical_core_count(std::optional<uint64_t> counted, uint64_t logical_cores) {
  if (counted) return *counted;
  // Assumes two logical cores per physical one: 8 give 4, and a single one gives 1 instead of 0. A
  // counted value is passed through as it is, even 0.
  return std::max<uint64_t>(logical_cores / 2, 1);
}

GpuProbe choose_gpu(const std::vector<platform::GpuDevice>& devices) {
  const platform::GpuDevice* best = nullptr;
  std::string best_name;
  for (const platform::GpuDevice& device : devices) {
    if (device.cpu_type) continue;
    std::string name(trim_white_space(utf8_lossy(device.name)));
    // Devices without a readable name are passed over, so a kVulkan result has a non-empty name.
    if (name.empty()) continue;
    // Device-local memory decides first and other memory breaks a tie. The comparisons are strict,
    // so of two equal devices the earlier one stays.
    const bool better =
        best == nullptr || device.device_local_bytes > best->device_local_bytes ||
        (device.device_local_bytes == best->device_local_bytes && device.other_bytes > best->other_bytes);
    if (better) {
      best = &device;
      best_name = std::move(name);
    }
  }
  if (best == nullptr) return {};
  return GpuProbe{std::move(best_name), GpuBackend::kVulkan};
}

const GpuProbe& gpu_probe() {
  // Probed on the first call and kept until the process exits, so a later change of graphics
  // devices goes unnoticed.
  static const GpuProbe probe = probe_gpu();
  return probe;
}

HardwareFigures read_hardware_figures() {
  HardwareFigures figures;
  figures.memory = platform::read_memory_status();
  const platform::CpuListing cpus = platform::read_cpu_listing();
  figures.logical_cores = platform::online_processor_count();
  if (figures.logical_cores == 0) figures.logical_cores = cpus.processors;
  figures.counted_cores = platform::read_physical_cores();
  figures.cpu_brand = cpus.brand;
  return figures;
}

HardwareInfo build_hardware_info(const HardwareFigures& figures, const GpuProbe& gpu) {
  HardwareInfo info;
  if (figures.memory) {
    info.total_ram_bytes = figures.memory->total_bytes;
    info.available_ram_bytes = figures.memory->available_bytes;
    info.memory_load_percent = std::min<uint8_t>(figures.memory->load_percent, 100);
  }
  // Derived from the total, not from the free bytes, so that 0 bytes free on a machine with a
  // known total counts as a real reading.
  info.available_ram_known = info.total_ram_bytes != 0;
  info.memory_profile = classify_memory_profile(info.total_ram_bytes, info.available_ram_bytes,
                                                info.available_ram_known, info.memory_load_percent);
  info.suggested_context = suggested_context(info.memory_profile);
  // Raised to at least 1 before the physical count is estimated from it.
  info.logical_cores = std::max<uint64_t>(figures.logical_cores, 1);
  info.physical_cores = physical_core_count(figures.counted_cores, info.logical_cores);
  info.cpu_brand = std::string(trim_white_space(utf8_lossy(figures.cpu_brand)));
  info.os = "linux";
  info.arch = "x86_64";
  info.recommended_threads = recommended_threads(info.physical_cores);
  info.tier = std::string(hardware_tier(info.total_ram_bytes));
  info.gpu_name = gpu.adapter_name;
  info.engine_backend = std::string(to_string(gpu.backend));
  return info;
}

// Pinned values win over the override, and the override over the real probe. The lock is released
// before the probe, so a slow first enumeration does not block other users of the mutex.
GpuProbe detected_gpu() {
  {
    std::lock_guard lock(pinned_mutex);
    if (pinned) return pinned->gpu;
    if (probe_override) return *probe_override;
  }
  return gpu_probe();
}

void override_gpu_probe(GpuProbe probe) {
  std::lock_guard lock(pinned_mutex);
  probe_override = std::move(probe);
}

HardwareInfo hardware_snapshot() {
  {
    std::lock_guard lock(pinned_mutex);
    if (pinned) return build_hardware_info(pinned->figures, pinned->gpu);
  }
  // Runs after the lock is released because detected_gpu takes the same mutex, which is not
  // recursive; calling it with the lock held would deadlock.
  return build_hardware_info(read_hardware_figures(), detected_gpu());
}

// There is a single slot, and the destructor empties it without restoring earlier figures, so keep
// only one such object alive at a time.
ScopedHardwareFigures::ScopedHardwareFigures(HardwareFigures figures, GpuProbe gpu) {
  std::lock_guard lock(pinned_mutex);
  pinned = Pinned{std::move(figures), std::move(gpu)};
}

ScopedHardwareFigures::~ScopedHardwareFigures() {
  std::lock_guard lock(pinned_mutex);
  pinned.reset();
}

Json to_json(const HardwareInfo& info) {
  Json j = Json::object();
  j["totalRamBytes"] = info.total_ram_bytes;
  j["availableRamBytes"] = info.available_ram_bytes;
  j["availableRamKnown"] = info.available_ram_known;
  // An absent load or graphics name is written as null, so the keys are present in every record.
  j["memoryLoadPercent"] = or_null(info.memory_load_percent);
  j["memoryProfile"] = to_string(info.memory_profile);
  j["suggestedContext"] = info.suggested_context;
  j["logicalCores"] = info.logical_cores;
  j["physicalCores"] = info.physical_cores;
  j["cpuBrand"] = info.cpu_brand;
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["recommendedThreads"] = info.recommended_threads;
  j["tier"] = info.tier;
  j["gpuName"] = or_null(info.gpu_name);
  j["engineBackend"] = info.engine_backend;
  return j;
}

Json get_hardware_info() { return to_json(hardware_snapshot()); }

}  // namespace zedevared_uzo::models
