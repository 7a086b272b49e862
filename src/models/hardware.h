#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/memory_profile.h"
#include "platform/system_info.h"

namespace zedevared_uzo::models {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// The engine backend the graphics probe found, by index: "cpu" (0),
// "vulkan" (1), "metal" (2). The probe sets cpu or vulkan only.
enum class GpuBackend : uint8_t { kCpu = 0, kVulkan = 1, kMetal = 2 };
std::string_view to_string(GpuBackend backend);

// What the graphics probe found: the chosen adapter's name and the backend.
struct GpuProbe {
  std::optional<std::string> adapter_name;
  GpuBackend backend = GpuBackend::kCpu;
};

// The hardware record, built whole by a snapshot and never changed.
struct HardwareInfo {
  uint64_t total_ram_bytes = 0;      // 0 when the memory query failed
  uint64_t available_ram_bytes = 0;  // 0 when the memory query failed
  bool available_ram_known = false;  // total_ram_bytes != 0
  std::optional<uint8_t> memory_load_percent;
  MemoryProfile memory_profile = MemoryProfile::kLowMemory;
  uint32_t suggested_context = 4096;
  uint64_t logical_cores = 1;
  uint64_t physical_cores = 1;
  std::string cpu_brand;
  std::string os;
  std::string arch;
  uint32_t recommended_threads = 1;
  std::string tier;  // "good", "ok", "low"
  std::optional<std::string> gpu_name;
  std::string engine_backend;  // "vulkan" or "cpu"
};

// The fifteen keys in declared order; absent load and adapter as null.
Json to_json(const HardwareInfo& info);

// The memory profile rule (GiB = 2^30 bytes): LOW_MEMORY under 10 GiB total
// or, when available memory is known, under 4 GiB available. A load of at
// least 90 % is memory pressure unless at least 8 GiB are known available;
// under pressure 24 GiB total or more is STANDARD, less LOW_MEMORY. Without
// pressure: STANDARD under 24 GiB total or under 8 GiB known available,
// else HIGH_MEMORY.
MemoryProfile classify_memory_profile(uint64_t total_bytes, uint64_t available_bytes, bool available_known,
                                      std::optional<uint8_t> load_percent);

// "good" from 15.5 GiB total, "ok" from 7.5 GiB, else "low".
std::string_view hardware_tier(uint64_t total_bytes);

// The physical cores capped at 12; 1 when there are none.
uint32_t recommended_threads(uint64_t physical_cores);

// The counted cores when the count succeeded, else half the logical
// processors, at least 1.
uint64_t physical_core_count(std::optional<uint64_t> counted, uint64_t logical_cores);

// The adapter choice: CPU-type devices and blank names (after trimming) are
// skipped; the most dedicated memory wins, then the most shared memory, and on
// a full tie the earlier device. None left: no name and backend cpu.
GpuProbe choose_gpu(const std::vector<platform::GpuDevice>& devices);

// The graphics probe, run once per process on first use (later callers wait
// for the first and share its result). Thread-safe.
const GpuProbe& gpu_probe();

// The graphics probe this process works with: the one pinned by a
// ScopedHardwareFigures, else the replacement set by override_gpu_probe,
// else the live probe. Thread-safe.
GpuProbe detected_gpu();

// Replaces the live probe for the rest of the process (the test profile's
// GPU backend variable). Thread-safe.
void override_gpu_probe(GpuProbe probe);

// The raw figures a snapshot is built from.
struct HardwareFigures {
  std::optional<platform::MemoryStatus> memory;  // none: the memory query failed
  uint64_t logical_cores = 0;                    // 0 counts as 1
  std::optional<uint64_t> counted_cores;         // none: no core information
  std::string cpu_brand;                         // as listed, untrimmed
};

// Reads the live figures of this computer.
HardwareFigures read_hardware_figures();

// Builds the record from figures and a graphics probe. Pure.
HardwareInfo build_hardware_info(const HardwareFigures& figures, const GpuProbe& gpu);

// A fresh record of this computer, built on the calling thread; never fails.
// While a ScopedHardwareFigures lives, it is built from the pinned figures.
// Thread-safe.
HardwareInfo hardware_snapshot();

// Pins the figures that hardware_snapshot() reports, process-wide, for the
// lifetime of the object (tests that need a given memory profile). Not
// nestable; the live probe is used again once the object is gone.
class ScopedHardwareFigures {
 public:
  explicit ScopedHardwareFigures(HardwareFigures figures, GpuProbe gpu = {});
  ~ScopedHardwareFigures();
  ScopedHardwareFigures(const ScopedHardwareFigures&) = delete;
  ScopedHardwareFigures& operator=(const ScopedHardwareFigures&) = delete;
};

// The `get_hardware_info` command: the snapshot as JSON. Never fails.
Json get_hardware_info();

}  // namespace zedevared_uzo::models
