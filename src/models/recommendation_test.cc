/*
 * Checks the model recommendation and the memory reason texts against small tables and one run on
 * the bundled catalog. Each recommendation test pairs a catalog with a machine description, both
 * built by the two helpers below, and compares the returned model id, quant and warning. The
 * tables pass the case's label or code into the assertions, so a failure names its row.
 */
#include "models/recommendation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zedevared_uzo::models {
namespace {

// Takes sizes in GiB, fractions allowed, and casts them to whole bytes, cutting off any fraction
// of a byte. The core count stays at 4, so between calls only the two memory sizes differ.
HardwareInfo machine(double total_gib, double available_gib) {
  HardwareFigures f;
  f.memory =
      platform::MemoryStatus{static_cast<uint64_t>(total_gib * kGiB), static_cast<uint64_t>(available_gib * kGiB), 30};
  f.logical_cores = 4;
  return build_hardware_info(f, {});
}

// Makes one file per need, in the given order, named Q0, Q1 and so on, so an expected quant is
// simply the index of the chosen file. An empty list gives a model without files.
Catalog catalog_with_needs(std::vector<double> needs, ModelKind kind = ModelKind::kChat) {
  Catalog c;
  c.default_chat_model = "m";
  CatalogModel m;
  m.id = "m";
  m.kind = kind;
  for (size_t i = 0; i < needs.size(); ++i) {
    m.files.push_back(ModelFile{"Q" + std::to_string(i), "https://h/f", 1000 + i, std::nullopt, needs[i]});
  }
  // The other chat model goes in first, so code that took the first catalog entry instead of
  // looking up the default id would not return "m".
  c.models.push_back(CatalogModel{.id = "other", .kind = ModelKind::kChat, .name = "other"});
  c.models.push_back(std::move(m));
  return c;
}

TEST(RecommendModelTest, ChoosesTheFirstFittingFile) {
  struct Case {
    const char* what;
    std::vector<double> needs;
    double total_gib;
    double available_gib;
    std::optional<std::string> quant;  // none: no recommendation
    std::optional<std::string> warning;
  };
  // In the first row 8.2 exceeds the 8 GiB total by 0.2 and Q0 is still expected, with a warning
  // because only 6 GiB is available. In the fourth, 12 is too much for 8 but 7 is not, which gives
  // Q1. When nothing fits, the last file is expected, with "low_ram".
  const Case cases[] = {
      {"fits within the quarter GiB, low memory", {8.2, 6.0}, 8, 6, "Q0", "low_memory"},
      {"nothing fits", {6.0, 5.0}, 4, 3, "Q1", "low_ram"},
      {"plenty of memory", {12, 10}, 32, 16, "Q0", std::nullopt},
      {"second file fits", {12, 7}, 8, 6, "Q1", "low_memory"},
      {"a NaN need never fits", {std::nan(""), 5}, 32, 16, "Q1", std::nullopt},
      {"no files", {}, 32, 16, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = recommend_model(catalog_with_needs(c.needs), machine(c.total_gib, c.available_gib));
    // A fatal assertion, because the lines after it dereference both optionals: once they agree, a
    // present result means a present expected quant.
    ASSERT_EQ(r.has_value(), c.quant.has_value()) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->model_id, "m") << c.what;
    EXPECT_EQ(r->quant, *c.quant) << c.what;
    EXPECT_EQ(r->warning, c.warning) << c.what;
  }
}

TEST(RecommendModelTest, NoneWithoutAChatDefault) {
  Catalog missing = catalog_with_needs({5});
  missing.default_chat_model = "absent";
  EXPECT_FALSE(recommend_model(missing, machine(32, 16)));
  // The default id exists here but names an embedding model, so the lookup has to check the kind
  // as well as the id.
  EXPECT_FALSE(recommend_model(catalog_with_needs({5}, ModelKind::kEmbedding), machine(32, 16)));
}

TEST(RecommendModelTest, BundledCatalogAndWrittenForm) {
  const auto r = recommend_model(parse_bundled_catalog(), machine(8, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact(to_json(*r)),
            R"({"modelId":"qwen3-4b-instruct-2507","quant":"Q4_K_M","sizeBytes":2497281120,"warning":"low_memory"})");
  const auto roomy = recommend_model(parse_bundled_catalog(), machine(32, 20));
  ASSERT_TRUE(roomy);
  // Only the tail is compared: a missing warning is written as null, not left out, whichever file
  // the larger machine gets.
  EXPECT_EQ(dump_compact(to_json(*roomy)).ends_with(R"("warning":null})"), true);
}

TEST(MemoryReasonMessageTest, EachCodeHasItsText) {
  struct Case {
    std::string_view code;
    const char* message;
  };
  // The last four rows, among them the empty code, a capital letter and a trailing space, share
  // the text of "ok": codes match exactly, and an unknown one gets that text too.
  const Case cases[] = {
      {"insufficient_memory", "Not enough available memory to load this model."},
      {"exceeds_device_profile", "This model is above the memory profile for this computer."},
      {"excessive_context",
       "The saved context is longer than this computer will load. The saved setting was not changed."},
      {"context_exceeds_model",
       "The saved context is longer than this model supports. The saved setting was not changed."},
      {"measurement_unknown", "Available memory could not be measured, so the model was not started."},
      {"tight_available", "Available memory is tight for this model."},
      {"memory_pressure", "The operating system reports memory pressure."},
      {"no_verified_estimate", "This model has no verified memory measurement."},
      {"short_smoke_not_a_ceiling", "The memory figure is a short smoke observation, not a proven maximum."},
      {"embedding_busy", "Document indexing is still using memory."},
      {"embedding_deferred", "A chat reply is using memory, so file indexing will wait."},
      {"session_memory", "Available memory fell too low to continue this reply. The model file was not changed."},
      {"process_cleanup_failed", "The previous model process did not exit."},
      {"ok", "The model can start."},
      {"", "The model can start."},
      {"Insufficient_memory", "The model can start."},
      {"insufficient_memory ", "The model can start."},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_reason_message(c.code), c.message) << c.code;
}

}  // namespace
}  // namespace zedevared_uzo::models
