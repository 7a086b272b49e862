/*
 * Gathers memory, processor, physical core and GPU figures on Linux. The parsers take text or a
 * directory as an argument, so they run on made-up input as well as on the real /proc and /sys
 * paths that the thin read functions hand them. A figure that cannot be had comes back as an empty
 * optional, an empty listing or zero, and the caller must treat that as unknown. Vulkan is looked
 * up at run time, so the program starts without it.
 */
#include "core/saturating.h"
#include "platform/system_info.h"

#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>

#include "platform/fs.h"

namespace zedevared_uzo::platform {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The result is a view into the caller's buffer, so it lives no longer than that text. The casts
// matter because isspace is undefined for negative char values.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Calls `visit(key, value)` for every "key: value" line, both sides trimmed.
template <class Visit>
void for_each_field(std::string_view text, Visit visit) {
  while (!text.empty()) {
    // With no newline left, eol is npos and substr takes the whole rest, so an unterminated last
    // line is still visited.
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Only the first colon splits, so a value may hold colons itself. Lines without one, such as
    // the blanks between processor blocks, are skipped.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    visit(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
  }
}

// "24682084 kB" -> bytes, saturating; none unless it is digits and "kB".
std::optional<uint64_t> parse_kib(std::string_view value) {
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
  // A number too large for 64 bits is an error here and gives none; saturation covers only counts
  // that fit but overflow once multiplied.
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  if (trim_ascii(std::string_view(end, value.data() + value.size() - end)) != "kB") return std::nullopt;
  // The largest count that still fits is 2^54 - 1; from 2^54 kB on, the product would wrap, so the
  // maximum is returned.
  return kib > kU64Max / 1024 ? kU64Max : kib * 1024;
}

}  // namespace

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total;
  std::optional<uint64_t> available;
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    // The first readable value wins. One that fails to parse leaves the optional empty, so a later
    // line with the same key may still fill it.
    if (key == "MemTotal" && !total) total = parse_kib(value);
    if (key == "MemAvailable" && !available) available = parse_kib(value);
  });
  // A zero total is refused because it is the divisor below.
  if (!total || !available || *total == 0) return std::nullopt;
  MemoryStatus status;
  status.total_bytes = *total;
  status.available_bytes = *available;
  // The share in use, rounded to the nearest percent; 128-bit so no total overflows.
  const unsigned __int128 used = *available >= *total ? 0 : *total - *available;
  // Adding half the total before dividing rounds to nearest: total 1000 and available 335 give
  // used 665, then (66500 + 500) / 1000 = 67.
  status.load_percent = static_cast<uint8_t>(std::min<unsigned __int128>(100, (used * 100 + *total / 2) / *total));
  return status;
}

CpuListing parse_cpuinfo(std::string_view text) {
  CpuListing listing;
  bool have_brand = false;
  for_each_field(text, [&](std::string_view key, std::string_view value) {
    // The count rises before any model name in the same block is seen, so the test below relies on
    // each block starting with its processor line.
    if (key == "processor") ++listing.processors;
    // The brand belongs to the first processor only.
    if (key == "model name" && listing.processors == 1 && !have_brand) {
      listing.brand = std::string(value);
      have_brand = true;
    }
  });
  return listing;
}

// Counts cores as the number of different sibling lists: if cpu0 and cpu4 both read "0,4", the set
// keeps one entry for the two.
std::optional<uint64_t> count_physical_cores(const fs::path& cpu_root) {
  std::error_code ec;
  fs::directory_iterator it(cpu_root, ec);
  if (ec) return std::nullopt;
  std::set<std::string> cores;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The length test rejects a bare "cpu", for which all_of would see an empty range and answer
    // true.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    // The threads of one core share one list; newer kernels name it core_cpus_list.
    for (const char* file : {"core_cpus_list", "thread_siblings_list"}) {
      auto list = read_file(entry.path() / "topology" / file);
      if (list && !trim_ascii(*list).empty()) {
        cores.insert(std::string(trim_ascii(*list)));
        // One list per CPU is enough; the second name is tried only when the first is missing or
        // blank.
        break;
      }
    }
  }
  // No list at all means the topology is unknown, which is not the same as zero cores.
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::optional<MemoryStatus> read_memory_status() {
  auto text = read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

uint64_t online_processor_count() {
  // sysconf answers -1 on failure, which becomes 0.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

CpuListing read_cpu_listing() {
  auto text = read_file("/proc/cpuinfo");
  if (!text) return {};
  return parse_cpuinfo(*text);
}

std::optional<uint64_t> read_physical_cores() { return count_physical_cores("/sys/devices/system/cpu"); }

// Loads the library, creates a short-lived instance, copies what is needed from each device, then
// tears down in reverse order. Any step that fails leaves the list empty.
std::vector<GpuDevice> enumerate_vulkan_devices() {
  void* library = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  std::vector<GpuDevice> devices;
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library, "vkGetInstanceProcAddr"));
  auto create_instance =
      get_proc ? reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance")) : nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  if (create_instance != nullptr) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "rizuzavov";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    // The handle is not to be relied on after a failure, so it is set back to null and the block
    // below is skipped.
    if (create_instance(&info, nullptr, &instance) != VK_SUCCESS) instance = VK_NULL_HANDLE;
  }
  if (instance != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get_proc(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get_proc(instance, "vkGetPhysicalDeviceProperties"));
    auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        get_proc(instance, "vkGetPhysicalDeviceMemoryProperties"));
    uint32_t count = 0;
    // The first call only asks for the count, which sizes the array for the second.
    if (enumerate && properties && memory && enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
      std::vector<VkPhysicalDevice> handles(count);
      const VkResult listed = enumerate(instance, &count, handles.data());
      // The device list can change between the calls. Incomplete still means the entries written
      // are valid, and count now holds how many there are.
      if (listed == VK_SUCCESS || listed == VK_INCOMPLETE) {
        handles.resize(count);
        for (VkPhysicalDevice handle : handles) {
          VkPhysicalDeviceProperties props{};
          properties(handle, &props);
          VkPhysicalDeviceMemoryProperties mem{};
          memory(handle, &mem);
          GpuDevice device;
          device.name.assign(props.deviceName, ::strnlen(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
          device.cpu_type = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
          for (uint32_t i = 0; i < mem.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
            const VkMemoryHeap& heap = mem.memoryHeaps[i];
            // The reference picks which total this heap adds to, so device-local and other memory
            // are summed apart.
            uint64_t& sum =
                (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) ? device.device_local_bytes : device.other_bytes;
            sum = saturating_add(sum, heap.size);
          }
          devices.push_back(std::move(device));
        }
      }
    }
    // This must come before dlclose, since the function pointers lead into the loaded library.
    if (destroy) destroy(instance, nullptr);
  }
  ::dlclose(library);
  return devices;
}

}  // namespace zedevared_uzo::platform
