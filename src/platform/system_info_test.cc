/*
 * Checks the parsers on fixed text and a made-up sysfs tree, then runs the live probes on the
 * machine at hand. The fixed cases pin exact values, while the live ones assert only bounds that
 * hold whatever the hardware.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::platform {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(MeminfoTest, ReadsTotalAvailableAndLoad) {
  auto status = parse_meminfo(
      "MemTotal:       16777216 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    1342177 kB\n"
      "Buffers:            9264 kB\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->total_bytes, 16ull << 30);
  // 1342177 of 16777216 kB is about 8 % available, which leaves the 92 % expected below.
  EXPECT_EQ(status->available_bytes, 1342177ull * 1024);
  EXPECT_EQ(status->load_percent, 92);  // 92.0 % in use

  struct Case {
    const char* what;
    const char* text;
  };
  // Each row breaks one condition of the parser, and one unusable field is enough to refuse the
  // whole text.
  const Case unreadable[] = {
      {"empty", ""},
      {"no MemAvailable", "MemTotal: 1024 kB\nMemFree: 10 kB\n"},
      {"no MemTotal", "MemAvailable: 10 kB\n"},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n"},
      {"not a number", "MemTotal: lots kB\nMemAvailable: 10 kB\n"},
      {"unknown unit", "MemTotal: 1024 MB\nMemAvailable: 10 kB\n"},
  };
  for (const Case& c : unreadable) EXPECT_FALSE(parse_meminfo(c.text)) << c.what;

  // More available than total (a racing kernel figure) is no load; a huge total saturates.
  auto odd = parse_meminfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->load_percent, 0);
  // The count is 2^64 - 1, the largest that still parses, so this reaches the clamp in the
  // multiplication and not the parse error.
  auto huge = parse_meminfo("MemTotal: 18446744073709551615 kB\nMemAvailable: 0 kB\n");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->total_bytes, UINT64_MAX);
  EXPECT_EQ(huge->load_percent, 100);
}

TEST(CpuinfoTest, CountsProcessorsAndTakesTheFirstBrand) {
  // The second block's model name differs to show that it is ignored, and the padding around the
  // first shows the trimming.
  const auto listing = parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t:   AMD Ryzen 7 5800X 8-Core Processor  \n\n"
      "processor\t: 1\nmodel name\t: Other\n\n");
  EXPECT_EQ(listing.processors, 2u);
  EXPECT_EQ(listing.brand, "AMD Ryzen 7 5800X 8-Core Processor");

  // Text without processor lines is not an error: the listing keeps its defaults.
  const auto none = parse_cpuinfo("Features\t: fp asimd\n");
  EXPECT_EQ(none.processors, 0u);
  EXPECT_EQ(none.brand, "");
}

TEST(TopologyTest, CountsDistinctCoresFromSysfs) {
  TempDir root;
  // Two cores with two threads each, one lone core, plus entries that are not CPUs.
  write_text(root / "cpu0/topology/core_cpus_list", "0,4\n");
  write_text(root / "cpu4/topology/core_cpus_list", "0,4\n");
  write_text(root / "cpu1/topology/core_cpus_list", "1,5\n");
  write_text(root / "cpu5/topology/core_cpus_list", "1,5\n");
  write_text(root / "cpu2/topology/thread_siblings_list", "2\n");  // older kernels
  // This name starts with "cpu" but goes on with letters. Were it accepted, its list "9" would
  // make a fourth core.
  write_text(root / "cpufreq/topology/core_cpus_list", "9\n");
  write_text(root / "cpuidle/x", "");
  // With neither list file present, this CPU adds nothing to the set.
  write_text(root / "cpu3/online", "0\n");  // offline: no topology
  EXPECT_EQ(count_physical_cores(root.path()), 3u);

  TempDir empty;
  // An existing folder without CPUs and a folder that cannot be opened take different paths to the
  // same empty answer.
  EXPECT_FALSE(count_physical_cores(empty.path()));
  EXPECT_FALSE(count_physical_cores(empty / "missing"));
}

TEST(LiveProbeTest, ReportsThisComputer) {
  const auto memory = read_memory_status();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->load_percent, 100);
  EXPECT_GE(online_processor_count(), 1u);
  EXPECT_GE(read_cpu_listing().processors, 1u);
  // Whatever drivers are installed, listing them loads and unloads cleanly.
  for (const GpuDevice& d : enumerate_vulkan_devices()) EXPECT_LE(d.name.size(), 256u);
}

}  // namespace
}  // namespace zedevared_uzo::platform
