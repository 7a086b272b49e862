/*
 * Checks the hardware rules in layers: the pure functions against tables of boundary values, then
 * build_hardware_info from made-up figures down to the exact JSON text, and last the live snapshot
 * with its pinned replacement. The last test works on process-wide state: gpu_probe() keeps its
 * first result, and a ScopedHardwareFigures changes what hardware_snapshot() reports until its
 * block ends. The two pins therefore sit in separate blocks and never overlap.
 */
#include "models/hardware.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::models {
namespace {

// Fractions in halves are exact here: 7.5 GiB is 8053063680 bytes, so GiB(7.5) - 1 is one byte
// under the bound. Others, such as 9.99, are cut to a whole byte.
constexpr uint64_t GiB(double n) { return static_cast<uint64_t>(n * static_cast<double>(kGiB)); }

// An absent load becomes 0, because this helper always fills in the memory status. The brand is
// padded with blanks and a tab so that the trimming in build_hardware_info shows.
HardwareFigures hardware_figures(uint64_t total, uint64_t available, std::optional<uint8_t> load) {
  HardwareFigures f;
  f.memory = platform::MemoryStatus{total, available, load.value_or(0)};
  f.logical_cores = 8;
  f.counted_cores = 4;
  f.cpu_brand = "  Test CPU \t";
  return f;
}

TEST(MemoryProfileRuleTest, Table) {
  struct Case {
    double total_gib;
    double available_gib;
    bool available_known;
    std::optional<uint8_t> load;
    MemoryProfile want;
  };
  using enum MemoryProfile;
  // The rows sit on and just beside each bound. For 16 GiB total, 8 available and load 95, the 8
  // GiB lift the pressure, and 16 is under 24, which gives STANDARD. With 7.99 GiB available at
  // load 90 the pressure stays, and the total alone decides: 24 gives STANDARD, 23.99 LOW_MEMORY.
  const Case cases[] = {
      {0, 0, false, std::nullopt, kLowMemory},  // nothing reported
      {16, 6, true, 92, kLowMemory},            // pressure, under 24 GiB
      {32, 6, true, 92, kStandard},             // pressure, 24 GiB or more
      {32, 6, true, 50, kStandard},             // no pressure, under 8 GiB available
      {32, 12, true, std::nullopt, kHighMemory},
      {10, 4, true, 0, kStandard},  // the bounds themselves are not low
      {9.99, 9, true, 0, kLowMemory},
      {32, 3.99, true, 0, kLowMemory},
      {16, 8, true, 95, kStandard},    // 8 GiB available lifts the pressure
      {32, 8, true, 95, kHighMemory},  // ... and then 24 GiB total is high
      {24, 7.99, true, 90, kStandard},
      {23.99, 7.99, true, 90, kLowMemory},
      {32, 12, true, 89, kHighMemory},
      {32, 12, false, 95, kStandard},  // without a known figure, a loaded system is under pressure
  };
  for (const Case& c : cases) {
    // The load goes through std::to_string because a uint8_t streamed directly would print as a
    // character, not as a number.
    EXPECT_EQ(classify_memory_profile(GiB(c.total_gib), GiB(c.available_gib), c.available_known, c.load), c.want)
        << c.total_gib << " GiB total, " << c.available_gib << " available, load "
        << (c.load ? std::to_string(*c.load) : "none");
  }
}

TEST(HardwareRulesTest, TiersThreadsAndCores) {
  struct TierCase {
    uint64_t total;
    const char* tier;
  };
  // Each bound is tried at its exact byte and one byte below, so a change from "at least" to "more
  // than" fails here.
  for (const TierCase& c : {TierCase{0, "low"}, TierCase{GiB(7.5) - 1, "low"}, TierCase{GiB(7.5), "ok"},
                            TierCase{GiB(15.5) - 1, "ok"}, TierCase{GiB(15.5), "good"}}) {
    EXPECT_EQ(hardware_tier(c.total), c.tier) << c.total;
  }
  EXPECT_EQ(recommended_threads(0), 1u);
  EXPECT_EQ(recommended_threads(1), 1u);
  EXPECT_EQ(recommended_threads(12), 12u);
  EXPECT_EQ(recommended_threads(24), 12u);
  EXPECT_EQ(physical_core_count(24, 48), 24u);
  // Without a count the logical processors are halved: 6 gives 3, while 1 / 2 rounds down to 0 and
  // is raised to 1.
  EXPECT_EQ(physical_core_count(std::nullopt, 6), 3u);
  EXPECT_EQ(physical_core_count(std::nullopt, 1), 1u);
  EXPECT_EQ(physical_core_count(0, 4), 0u);  // a count that succeeded stays as counted
}

TEST(HardwareRulesTest, AdapterChoice) {
  using platform::GpuDevice;
  struct Case {
    const char* what;
    std::vector<GpuDevice> devices;
    std::optional<std::string> name;
  };
  // Each device lists its name, whether it is of CPU type, its dedicated bytes and its shared
  // bytes. In the last row the CPU device has 64 GiB dedicated and still loses to an adapter with
  // none, so the skipping must come before the comparison.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"software only", {{"llvmpipe (LLVM 15.0.6, 256 bits)", true, 0, 8 * kGiB}}, std::nullopt},
      {"blank names", {{"", false, kGiB, 0}, {" \t ", false, 2 * kGiB, 0}}, std::nullopt},
      {"most dedicated memory", {{"Small", false, kGiB, 0}, {"Big", false, 8 * kGiB, 0}}, "Big"},
      {"equal dedicated, more shared", {{"A", false, 4 * kGiB, kGiB}, {"B", false, 4 * kGiB, 2 * kGiB}}, "B"},
      {"full tie keeps the earlier", {{"A", false, 4 * kGiB, kGiB}, {"B", false, 4 * kGiB, kGiB}}, "A"},
      {"name trimmed, software skipped", {{"  Radeon  ", false, 0, kGiB}, {"cpu", true, 64 * kGiB, 0}}, "Radeon"},
  };
  for (const Case& c : cases) {
    const GpuProbe probe = choose_gpu(c.devices);
    EXPECT_EQ(probe.adapter_name, c.name) << c.what;
    // The backend follows from the name: vulkan when an adapter was chosen, cpu when none was
    // left.
    EXPECT_EQ(probe.backend, c.name ? GpuBackend::kVulkan : GpuBackend::kCpu) << c.what;
  }
}

TEST(HardwareInfoTest, BuiltFromFigures) {
  // Tier and profile are separate rules: 16 GiB is above the 15.5 GiB bound for "good", yet load
  // 92 with 6 GiB available makes the profile LOW_MEMORY.
  const HardwareInfo low = build_hardware_info(hardware_figures(GiB(16), GiB(6), 92), {});
  EXPECT_EQ(low.memory_profile, MemoryProfile::kLowMemory);
  EXPECT_EQ(low.suggested_context, 4096u);
  EXPECT_EQ(low.tier, "good");
  EXPECT_EQ(low.cpu_brand, "Test CPU");
  EXPECT_EQ(low.physical_cores, 4u);
  EXPECT_EQ(low.recommended_threads, 4u);

  const HardwareInfo high =
      build_hardware_info(hardware_figures(GiB(32), GiB(12), 40), GpuProbe{"Radeon", GpuBackend::kVulkan});
  EXPECT_EQ(high.memory_profile, MemoryProfile::kHighMemory);
  // Comparing the whole text fixes the key order as well as the values. 32 GiB is 34359738368
  // bytes and 12 GiB is 12884901888.
  EXPECT_EQ(dump_compact(to_json(high)),
            R"({"totalRamBytes":34359738368,"availableRamBytes":12884901888,"availableRamKnown":true,)"
            R"("memoryLoadPercent":40,"memoryProfile":"HIGH_MEMORY","suggestedContext":16384,"logicalCores":8,)"
            R"("physicalCores":4,"cpuBrand":"Test CPU","os":"linux","arch":"x86_64","recommendedThreads":4,)"
            R"("tier":"good","gpuName":"Radeon","engineBackend":"vulkan"})");

  // Every query failed: zeros, no load, cores from the logical count.
  HardwareFigures failed;
  const HardwareInfo none = build_hardware_info(failed, {});
  EXPECT_EQ(
      dump_compact(to_json(none)),
      R"({"totalRamBytes":0,"availableRamBytes":0,"availableRamKnown":false,"memoryLoadPercent":null,)"
      R"("memoryProfile":"LOW_MEMORY","suggestedContext":4096,"logicalCores":1,"physicalCores":1,"cpuBrand":"",)"
      R"("os":"linux","arch":"x86_64","recommendedThreads":1,"tier":"low","gpuName":null,"engineBackend":"cpu"})");
  failed.logical_cores = 6;
  EXPECT_EQ(build_hardware_info(failed, {}).physical_cores, 3u);
}

TEST(HardwareSnapshotTest, LiveProbeAndPinnedFigures) {
  // Taken before any pin exists, so that the end of the test can compare against it.
  const HardwareInfo live = hardware_snapshot();
  EXPECT_GT(live.total_ram_bytes, 0u);
  EXPECT_TRUE(live.available_ram_known);
  EXPECT_GE(live.logical_cores, 1u);
  EXPECT_GE(live.physical_cores, 1u);
  // The live record carries whatever the one graphics probe found.
  EXPECT_EQ(&gpu_probe(), &gpu_probe());
  // Holds as long as nothing in this process has called override_gpu_probe, whose probe would take
  // the place of the live one.
  EXPECT_EQ(live.engine_backend, to_string(gpu_probe().backend));
  EXPECT_EQ(live.gpu_name, gpu_probe().adapter_name);

  {
    // The omitted second argument is an empty probe, so this computer's own adapter does not show
    // in the pinned record.
    ScopedHardwareFigures pin(hardware_figures(GiB(32), GiB(6), 92));
    EXPECT_EQ(hardware_snapshot().memory_profile, MemoryProfile::kStandard);
    EXPECT_EQ(hardware_snapshot().engine_backend, "cpu");  // the pinned probe found no adapter
    EXPECT_FALSE(hardware_snapshot().gpu_name);
    const Json reply = get_hardware_info();
    EXPECT_EQ(reply["memoryProfile"], "STANDARD");
    EXPECT_EQ(reply["memoryLoadPercent"], 92);
    EXPECT_EQ(reply["engineBackend"], "cpu");
    // The absent adapter still counts: its key is present with null.
    EXPECT_EQ(reply.size(), 15u);
  }
  {
    ScopedHardwareFigures pin(hardware_figures(GiB(32), GiB(12), 40), GpuProbe{"Radeon", GpuBackend::kVulkan});
    EXPECT_EQ(hardware_snapshot().engine_backend, "vulkan");
    EXPECT_EQ(hardware_snapshot().gpu_name, "Radeon");
    EXPECT_EQ(get_hardware_info()["gpuName"], "Radeon");
  }
  // The total is compared because it stays put between two snapshots, while available memory
  // moves.
  EXPECT_EQ(hardware_snapshot().total_ram_bytes, live.total_ram_bytes);
}

}  // namespace
}  // namespace zedevared_uzo::models
