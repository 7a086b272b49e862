/*
 * Pins the memory verdict for a model launch down to single bytes. Small builders make launch
 * plans and memory figures, and a table of rows runs them through assess_memory_for_file, checking
 * outcome, reason, context and derived flags together. Further tests cover the JSON form, the
 * limit named for a cut context, the smaller file that assess_memory adds, and the on-disk lookup
 * with its cursor over alternatives. The verdicts work on made-up figures, so they do not depend
 * on the memory of the computer running them; only the last test touches the file system, in a
 * temporary directory.
 */
#include "models/memory_assessment.h"

#include "models/hardware.h"
#include "models/recommendation.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::models {
namespace {

// Typed as 64-bit so that products such as 600 * kMiB are computed in uint64_t, like the byte
// counts they are compared with.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kQwen = 4'969'254'912;  // measured working set, Q4_K_M, up to 4096
// The reason changes 1.5 GiB above the measured working set. At kQwen + kMargin, which is
// 6,579,867,648 bytes, the rows expect short_smoke_not_a_ceiling; one byte less gives
// tight_available.
constexpr uint64_t kMargin = kGiB + kGiB / 2;

using O = MemoryOutcome;
using P = MemoryProfile;

// The kind stays at LaunchPlan's default; only embedding() sets one. A min_ram of 0.0 keeps the
// catalog minimum out of play, so a row that passes none tests the other rules alone.
LaunchPlan chat(std::string id, std::string quant, uint64_t size, uint32_t requested, uint32_t model_context,
                double min_ram = 0.0) {
  LaunchPlan p;
  p.model_id = std::move(id);
  p.quant = std::move(quant);
  p.file_size = size;
  p.requested_context = requested;
  p.context_length = model_context;
  p.min_ram_gb = min_ram;
  return p;
}

// Leaves the model's context length unset, and the rows expect the requested 512 back unchanged.
// Only the file size varies, because the embedding rows compare memory with the size and carry no
// measured estimate.
LaunchPlan embedding(uint64_t size) {
  LaunchPlan p;
  p.model_id = "multilingual-e5-small";
  p.quant = "Q8_0";
  p.file_size = size;
  p.requested_context = 512;
  p.kind = LaunchKind::kEmbedding;
  return p;
}

// The defaults describe a quiet 16 GiB computer, so a row spells out only what it tests. Passing
// std::nullopt for the first argument means that available memory could not be measured, which is
// different from zero bytes.
MemoryFigures figures(std::optional<uint64_t> available, uint64_t total = 16 * kGiB,
                      std::optional<uint32_t> load = std::nullopt, uint64_t reclaimable = 0, uint32_t jobs = 0) {
  // Positional, so the order must follow the fields of MemoryFigures. The total and the
  // reclaimable bytes have the same type, and swapping them would still compile.
  return {available, total, load, reclaimable, jobs};
}

// One row of the table. The profile is given by hand and not worked out from the figures, so a row
// can pair values no real computer has, such as 64 GiB available out of a total of 8, to show that
// running indexing alone is enough to block. An empty estimate means that none is expected.
struct Case {
  const char* name;
  MemoryFigures figures;
  P profile;
  LaunchPlan plan;
  O outcome;
  const char* reason;
  uint32_t launch_context;
  bool limited;
  std::optional<uint64_t> estimate;
};

TEST(MemoryAssessment, CaseTable) {
  // Shared by the threshold rows. The model id and quant have a measured working set, and the
  // requested context equals the model's own 4096, so no cut by the model gets in the way of the
  // byte limits.
  const LaunchPlan qwen = chat("qwen3-4b-instruct-2507", "Q4_K_M", 2'500'000'000, 4096, 4096);
  // A' in the row names is available plus reclaimable memory. The low-memory embedding row has 400
  // + 256 = 656 MiB for a 400 MiB file that needs 256 MiB on top, and just passes. On a low-memory
  // computer a request for 8192 first drops to 4096. It then drops to 2048 for the measured file
  // at 5 GiB available but not at 16 GiB; without an estimate, exactly 5 GiB keeps 4096 and one
  // byte less gives 2048.
  const Case cases[] = {
      // Embedding servers.
      {"embedding 300 MiB, memory unknown",
       figures(std::nullopt),
       P::kStandard,
       embedding(300 * kMiB),
       O::kAllow,
       "ok",
       512,
       false,
       {}},
      {"embedding 600 MiB, memory unknown",
       figures(std::nullopt),
       P::kStandard,
       embedding(600 * kMiB),
       O::kUnknown,
       "measurement_unknown",
       512,
       false,
       {}},
      {"embedding exactly 512 MiB, memory unknown",
       figures(std::nullopt),
       P::kStandard,
       embedding(512 * kMiB),
       O::kAllow,
       "ok",
       512,
       false,
       {}},
      {"embedding low memory, A' = S + 256 MiB",
       figures(400 * kMiB, 8 * kGiB, {}, 256 * kMiB),
       P::kLowMemory,
       embedding(400 * kMiB),
       O::kAllow,
       "ok",
       512,
       false,
       {}},
      {"embedding low memory, one byte less",
       figures(400 * kMiB - 1, 8 * kGiB, {}, 256 * kMiB),
       P::kLowMemory,
       embedding(400 * kMiB),
       O::kBlock,
       "insufficient_memory",
       512,
       false,
       {}},
      {"embedding standard, file = A'",
       figures(400 * kMiB),
       P::kStandard,
       embedding(400 * kMiB),
       O::kAllow,
       "ok",
       512,
       false,
       {}},
      {"embedding standard, file one byte above A'",
       figures(400 * kMiB - 1),
       P::kStandard,
       embedding(400 * kMiB),
       O::kBlock,
       "insufficient_memory",
       512,
       false,
       {}},
      // Chat: indexing on a low-memory computer.
      {"low memory while indexing runs",
       figures(64 * kGiB, 8 * kGiB, {}, 0, 1),
       P::kLowMemory,
       qwen,
       O::kBlock,
       "embedding_busy",
       4096,
       false,
       {}},
      {"indexing on a standard computer does not matter", figures(64 * kGiB, 16 * kGiB, {}, 0, 1), P::kStandard, qwen,
       O::kAllowWithWarning, "short_smoke_not_a_ceiling", 4096, false, kQwen},
      // Context.
      {"requested 0 and model context 0",
       figures(16 * kGiB),
       P::kStandard,
       chat("import", "Q4_0", kGiB, 0, 0),
       O::kAllowWithWarning,
       "no_verified_estimate",
       4096,
       false,
       {}},
      {"requested above the model's context", figures(8 * kGiB), P::kStandard,
       chat("qwen3-4b-instruct-2507", "Q4_K_M", 2'500'000'000, 8192, 4096), O::kAllowWithWarning,
       "context_exceeds_model", 4096, true, kQwen},
      {"low memory: first and second cut", figures(5 * kGiB, 8 * kGiB), P::kLowMemory,
       chat("qwen3-4b-instruct-2507", "Q4_K_M", 2'500'000'000, 8192, 0), O::kAllowWithWarning, "tight_available", 2048,
       true, kQwen},
      {"low memory: first cut only", figures(16 * kGiB, 8 * kGiB), P::kLowMemory,
       chat("qwen3-4b-instruct-2507", "Q4_K_M", 2'500'000'000, 8192, 0), O::kAllowWithWarning, "excessive_context",
       4096, true, kQwen},
      {"low memory, no estimate, A just below 5 GiB",
       figures(5 * kGiB - 1, 8 * kGiB),
       P::kLowMemory,
       chat("import", "Q4_0", kGiB, 4096, 0),
       O::kAllowWithWarning,
       "no_verified_estimate",
       2048,
       true,
       {}},
      {"low memory, no estimate, A = 5 GiB",
       figures(5 * kGiB, 8 * kGiB),
       P::kLowMemory,
       chat("import", "Q4_0", kGiB, 4096, 0),
       O::kAllowWithWarning,
       "no_verified_estimate",
       4096,
       false,
       {}},
      {"no measured figure beyond its largest context",
       figures(16 * kGiB),
       P::kStandard,
       chat("jais-family-2p7b-chat", "Q4_K_M", 1'700'000'000, 4096, 4096, 4.0),
       O::kAllowWithWarning,
       "no_verified_estimate",
       4096,
       false,
       {}},
      // Thresholds around the measured working set (one byte either side).
      {"A' one byte below the estimate", figures(kQwen - 1), P::kStandard, qwen, O::kBlock, "insufficient_memory", 4096,
       false, kQwen},
      {"A' equal to the estimate", figures(kQwen), P::kStandard, qwen, O::kAllowWithWarning, "tight_available", 4096,
       false, kQwen},
      {"A' one byte below the margin", figures(kQwen + kMargin - 1), P::kStandard, qwen, O::kAllowWithWarning,
       "tight_available", 4096, false, kQwen},
      {"A' at the margin", figures(kQwen + kMargin), P::kStandard, qwen, O::kAllowWithWarning,
       "short_smoke_not_a_ceiling", 4096, false, kQwen},
      {"reclaimable memory counts", figures(kQwen, 16 * kGiB, {}, kMargin), P::kStandard, qwen, O::kAllowWithWarning,
       "short_smoke_not_a_ceiling", 4096, false, kQwen},
      {"memory load 90", figures(kQwen + kGiB, 16 * kGiB, 90), P::kStandard, qwen, O::kAllowWithWarning,
       "memory_pressure", 4096, false, kQwen},
      {"memory load 89", figures(kQwen + kGiB, 16 * kGiB, 89), P::kStandard, qwen, O::kAllowWithWarning,
       "tight_available", 4096, false, kQwen},
      {"file larger than A'",
       figures(2 * kGiB),
       P::kStandard,
       chat("import", "Q4_0", 2 * kGiB + 1, 4096, 0),
       O::kBlock,
       "insufficient_memory",
       4096,
       false,
       {}},
      // Available memory unknown.
      {"unknown, estimate applies, 16 GiB", figures(std::nullopt, 16 * kGiB), P::kStandard, qwen, O::kAllowWithWarning,
       "measurement_unknown", 4096, false, kQwen},
      {"unknown, estimate applies, one byte less", figures(std::nullopt, 16 * kGiB - 1), P::kStandard, qwen,
       O::kUnknown, "measurement_unknown", 4096, false, kQwen},
      {"unknown, no estimate, 16 GiB",
       figures(std::nullopt, 16 * kGiB),
       P::kStandard,
       chat("import", "Q4_0", kGiB, 4096, 0),
       O::kAllowWithWarning,
       "no_verified_estimate",
       4096,
       false,
       {}},
      {"unknown, no estimate, 8 GiB",
       figures(std::nullopt, 8 * kGiB),
       P::kStandard,
       chat("import", "Q4_0", kGiB, 4096, 0),
       O::kUnknown,
       "measurement_unknown",
       4096,
       false,
       {}},
      {"unknown, above the device",
       figures(std::nullopt, 7 * kGiB),
       P::kLowMemory,
       chat("import", "Q4_0", kGiB, 2048, 0, 8.0),
       O::kBlock,
       "exceeds_device_profile",
       2048,
       false,
       {}},
      // The catalog minimum against the total.
      {"minimum 8.0 on 7.5 GiB",
       figures(6 * kGiB, 7 * kGiB + kGiB / 2),
       P::kLowMemory,
       chat("import", "Q4_0", kGiB, 2048, 0, 8.0),
       O::kBlock,
       "exceeds_device_profile",
       2048,
       false,
       {}},
      {"minimum 8.0 on 7.9 GiB",
       figures(6 * kGiB, 7 * kGiB + kGiB * 9 / 10),
       P::kLowMemory,
       chat("import", "Q4_0", kGiB, 2048, 0, 8.0),
       O::kAllowWithWarning,
       "no_verified_estimate",
       2048,
       false,
       {}},
  };
  // The checks are EXPECT, not ASSERT, so one run reports every row that differs, and the name
  // streamed into each check tells which row it was.
  for (const auto& c : cases) {
    const MemoryAssessment a = assess_memory_for_file(c.figures, c.profile, c.plan);
    EXPECT_EQ(a.outcome, c.outcome) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    // Compared through the lookup and not with literal text, so rewording a sentence in the
    // message table needs no change here. For "ok" the lookup falls back to its default sentence.
    EXPECT_EQ(a.message, memory_reason_message(c.reason)) << c.name;
    EXPECT_EQ(a.launch_context, c.launch_context) << c.name;
    EXPECT_EQ(a.context_limited, c.limited) << c.name;
    EXPECT_EQ(a.estimate_bytes, c.estimate) << c.name;
    EXPECT_EQ(a.estimate_kind, c.estimate ? "short_smoke_working_set" : "none") << c.name;
    // An unknown verdict stops activation just as a block does: with no measurement and too little
    // to go on, the model is not started. A warning leaves activation open.
    EXPECT_EQ(a.blocks_activation, c.outcome == O::kBlock || c.outcome == O::kUnknown) << c.name;
    // Holds for blocked rows too: the per-file verdict limits starting a model, not fetching its
    // file.
    EXPECT_FALSE(a.blocks_download) << c.name;
    EXPECT_EQ(a.profile, c.profile) << c.name;
  }
}

TEST(MemoryAssessment, DeviceGuidanceAndJsonForm) {
  // 6 GiB available is ample for the 1 GiB file, so the verdicts below turn on the catalog minimum
  // against the 8 GiB total.
  const MemoryFigures f = figures(6 * kGiB, 8 * kGiB);
  // The minimum may exceed the total by up to 0.25 GiB: 8 + 0.25 = 8.25 still counts as within,
  // and 8.26 does not. By the same rule a minimum of 8.0 is blocked on 7.5 GiB (7.75) but passes
  // on 7.9 GiB (8.15) in the table above.
  EXPECT_EQ(assess_memory_for_file(f, P::kLowMemory, chat("x", "q", kGiB, 2048, 0, 8.25)).device_guidance,
            "within_catalog_total");
  const MemoryAssessment above = assess_memory_for_file(f, P::kLowMemory, chat("x", "q", kGiB, 2048, 0, 8.26));
  EXPECT_EQ(above.device_guidance, "below_catalog_total");
  // The whole string is compared, so the key order and the explicit nulls for absent values are
  // part of the expected form, not just the values.
  EXPECT_EQ(dump_compact(to_json(above)),
            R"({"outcome":"BLOCK","profile":"LOW_MEMORY","reason":"exceeds_device_profile",)"
            R"("message":"This model is above the memory profile for this computer.","launchContext":2048,)"
            R"("contextLimited":false,"estimateBytes":null,"estimateKind":"none",)"
            R"("deviceGuidance":"below_catalog_total","alternativeQuant":null,"alternativeInstalled":false,)"
            R"("blocksActivation":true,"blocksDownload":false,"contextLimit":null})");
  EXPECT_EQ(memory_reason_message("ok"), "The model can start.");
  // An unlisted code gets the same sentence as "ok", so a new reason code needs its own message or
  // it will read as if the model can start.
  EXPECT_EQ(memory_reason_message("anything"), "The model can start.");
}

// Which limit cut the launch context, so the page can name it: 22 GiB free
// and a model that reads 2048 tokens is the model's limit, not memory's.
TEST(MemoryAssessment, NamesTheLimitThatCutTheContext) {
  // The low-memory rows have 6 GiB available, above the 5 GiB point where the table's second cut
  // sets in, so only the first cap of 4096 acts. In the third row the model's own 4096 already
  // brings 8192 down to that cap, which then removes nothing more, and the limit named is "model".
  const struct {
    const char* name;
    MemoryFigures figures;
    P profile;
    LaunchPlan plan;
    uint32_t launch_context;
    std::optional<std::string> limit;
  } cases[] = {
      {"the model's own length", figures(22 * kGiB, 32 * kGiB), P::kHighMemory, chat("x", "q", kGiB, 8192, 2048), 2048,
       "model"},
      {"the low-memory cap", figures(6 * kGiB, 8 * kGiB), P::kLowMemory, chat("x", "q", kGiB, 8192, 32768), 4096,
       "memory"},
      {"the model's length below the cap", figures(6 * kGiB, 8 * kGiB), P::kLowMemory,
       chat("x", "q", kGiB, 8192, 4096), 4096, "model"},
      {"not cut", figures(22 * kGiB, 32 * kGiB), P::kHighMemory, chat("x", "q", kGiB, 4096, 8192), 4096,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const MemoryAssessment a = assess_memory_for_file(c.figures, c.profile, c.plan);
    EXPECT_EQ(a.launch_context, c.launch_context) << c.name;
    EXPECT_EQ(a.context_limit, c.limit) << c.name;
  }
}

TEST(MemoryAssessment, OffersASmallerFile) {
  // Takes the plan by value, so a shared plan such as warn below keeps its own list and can be
  // reused with different alternatives.
  auto with = [](LaunchPlan p, std::vector<LaunchAlternative> alts) {
    p.alternatives = std::move(alts);
    return p;
  };
  // 3 GiB lies between the file sizes used here: the 4 GiB embedding file is blocked, while those
  // of 2 GiB and 1 GiB fit.
  const MemoryFigures f = figures(3 * kGiB, 16 * kGiB);
  // Blocking: an installed passing file further down wins over an earlier uninstalled one.
  auto a = assess_memory(f, P::kStandard,
                         with(embedding(4 * kGiB), {{"Q8_0", 4 * kGiB, 0, true},  // same size: never considered
                                                    {"Q6_K", 2 * kGiB, 0, false},
                                                    {"Q5_K", 5 * kGiB, 0, true},  // larger: not considered
                                                    {"Q4_K", kGiB, 0, true}}));
  EXPECT_EQ(a.reason, "insufficient_memory");
  EXPECT_EQ(a.alternative_quant, "Q4_K");
  EXPECT_TRUE(a.alternative_installed);
  // Blocking with only uninstalled passing files: the first one, not installed.
  a = assess_memory(f, P::kStandard,
                    with(embedding(4 * kGiB), {{"Q6_K", 2 * kGiB, 0, false}, {"Q4_K", kGiB, 0, false}}));
  EXPECT_EQ(a.alternative_quant, "Q6_K");
  EXPECT_FALSE(a.alternative_installed);
  // A warning is offered only an installed file.
  const LaunchPlan warn = chat("import", "Q8_0", 2 * kGiB, 4096, 0);
  a = assess_memory(f, P::kStandard, with(warn, {{"Q4_0", kGiB, 0, false}}));
  EXPECT_EQ(a.outcome, O::kAllowWithWarning);
  EXPECT_FALSE(a.alternative_quant);
  a = assess_memory(f, P::kStandard, with(warn, {{"Q4_0", kGiB, 0, true}}));
  EXPECT_EQ(a.alternative_quant, "Q4_0");
  EXPECT_EQ(a.reason, "no_verified_estimate");  // the file's own verdict stays
  // An allowed file is offered nothing.
  a = assess_memory(f, P::kStandard, with(embedding(kGiB), {{"Q4_0", kMiB, 0, true}}));
  EXPECT_EQ(a.outcome, O::kAllow);
  EXPECT_FALSE(a.alternative_quant);
}

TEST(MemoryAssessment, InstalledFilesAndAlternatives) {
  zedevared_uzo::testing::TempDir dir;
  const auto writable = dir / "models";
  const auto read_only = dir / "shared";
  // The files are split between the two directories so that the lookups below can tell which
  // directory supplied the answer.
  zedevared_uzo::testing::write_text(writable / "m@Q8_0.gguf", "x");
  zedevared_uzo::testing::write_text(read_only / "m@Q4_K_M.gguf", "x");
  std::filesystem::create_directories(writable / "m@Q2_K.gguf");  // a directory is no file
  EXPECT_TRUE(model_file_exists(writable, std::nullopt, "m@Q8_0"));
  EXPECT_FALSE(model_file_exists(writable, std::nullopt, "m@Q4_K_M"));
  EXPECT_TRUE(model_file_exists(writable, read_only, "m@Q4_K_M"));
  EXPECT_FALSE(model_file_exists(writable, read_only, "m@Q2_K"));

  // The current quant appears twice, and the second time as the last entry, so the cursor has to
  // skip every match and still report the end.
  const std::vector<CatalogFileFigures> files = {
      {"Q8_0", 8, 8.0}, {"Q4_K_M", 4, 4.0}, {"Q2_K", 2, 2.0}, {"Q4_K_M", 4, 4.0}};
  // The cursor keeps only a pointer to the list, so files must outlive it. Each call moves the
  // cursor on, which makes the order of the calls below matter.
  AlternativeFileCursor cursor{"m", "Q4_K_M", &files, {writable, read_only}};
  auto first = next_alternative_file(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->quant, "Q8_0");
  EXPECT_TRUE(first->installed);
  auto second = next_alternative_file(cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->quant, "Q2_K");
  // The entry is still returned although only a directory has its file name; it is merely marked
  // as not installed.
  EXPECT_FALSE(second->installed);
  EXPECT_EQ(second->min_ram_gb, 2.0);
  EXPECT_FALSE(next_alternative_file(cursor));
}

}  // namespace
}  // namespace zedevared_uzo::models
