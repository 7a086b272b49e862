#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedevared_uzo::platform {

namespace fs = std::filesystem;

// Physical memory as the kernel reports it.
struct MemoryStatus {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint8_t load_percent = 0;  // share of memory in use, (total - available) / total, at most 100
};

// Reads /proc/meminfo text: MemTotal and MemAvailable (in kB). None when
// either is missing or unreadable, or when the total is 0.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

// The processors listed by /proc/cpuinfo.
struct CpuListing {
  uint64_t processors = 0;  // "processor" entries
  std::string brand;        // "model name" of the first processor, untrimmed; "" when none
};

CpuListing parse_cpuinfo(std::string_view text);

// Counts the physical cores under a sysfs CPU folder (normally
// /sys/devices/system/cpu): one core per distinct `core_cpus_list` (else
// `thread_siblings_list`) among cpu<N>/topology. None when no CPU folder
// has a readable list.
std::optional<uint64_t> count_physical_cores(const fs::path& cpu_root);

// The live figures of this computer, read afresh on every call. Each call is
// independent and thread-safe.
std::optional<MemoryStatus> read_memory_status();  // none when /proc/meminfo cannot be read
uint64_t online_processor_count();                 // sysconf; 0 when unknown
CpuListing read_cpu_listing();                     // empty when /proc/cpuinfo cannot be read
std::optional<uint64_t> read_physical_cores();     // count_physical_cores of the live sysfs folder

// One graphics device as Vulkan enumerates it.
struct GpuDevice {
  std::string name;                 // the device name, as the driver gives it
  bool cpu_type = false;            // a software rasteriser running on the processor
  uint64_t device_local_bytes = 0;  // sum of the device-local memory heaps
  uint64_t other_bytes = 0;         // sum of the other heaps (host memory it can use)
};

// Loads the Vulkan loader (libvulkan.so.1) at run time and lists the physical
// devices of a fresh instance, which is destroyed before returning. Empty when
// the loader is missing or no instance can be made. Thread-safe; the caller
// runs it once per process since it loads the installed drivers.
std::vector<GpuDevice> enumerate_vulkan_devices();

}  // namespace zedevared_uzo::platform
