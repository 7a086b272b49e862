/*
 * Checks the argument lists that build_engine_arguments makes from a LaunchSpec, and the launch
 * flag table with its reader. Argument lists are compared whole, so a moved, missing or extra
 * argument fails. The table tests go from the embedded document to small ones put together by
 * document(), and end with loads that must abort, each run in a child process. The expected chat
 * lists and the shipped-table test hold the same flag values, so an edit to the shipped entries
 * concerns both.
 */
#include "models/inference_table.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "models/engine.h"

namespace zedevared_uzo::models {
namespace {

std::vector<std::string> args_for(LaunchSpec spec) { return build_engine_arguments(spec); }

// With threads at 0 the expected lists carry no "-t" at all; offload decides between "-ngl" 99 and
// 0.
LaunchSpec chat_spec(std::string key, uint32_t threads = 4, bool offload = false) {
  LaunchSpec spec;
  spec.model_path = "/m/model.gguf";
  spec.model_key = std::move(key);
  spec.credential_file = "/logs/keys/llama-chat-00.key";
  spec.context = 4096;
  spec.threads = threads;
  spec.port = 4321;
  spec.graphics_offload = offload;
  return spec;
}

using Args = std::vector<std::string>;

TEST(EngineArguments, ChatAndEmbeddingLaunchesGiveTheExactLists) {
  const Args chat_prefix = {"-m", "/m/model.gguf", "--host", "127.0.0.1", "--port",    "4321",
                            "-c", "4096",          "-np",    "1",         "--no-webui"};
  const Args tail = {"--api-key-file", "/logs/keys/llama-chat-00.key", "--cors-origins", "http://127.0.0.1"};
  auto join = [](std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Listed models and the defaults differ only in the two reasoning values: "off" and "none" here,
  // "auto" for both below.
  const Args listed = {"--jinja", "-fa",         "auto", "--reasoning", "off", "--reasoning-format",
                       "none",    "--cache-ram", "256"};
  const Args defaults = {"--jinja", "-fa",         "auto", "--reasoning", "auto", "--reasoning-format",
                         "auto",    "--cache-ram", "256"};
  struct Case {
    const char* name;
    LaunchSpec spec;
    Args expected;
  };
  // The thread count is left at the value LaunchSpec starts with, and the list expected for this
  // spec has no "-t".
  LaunchSpec embedding;
  embedding.model_path = "/m/e5.gguf";
  embedding.model_key = "multilingual-e5-small@Q8_0";
  embedding.credential_file = "/logs/keys/llama-embedding-00.key";
  embedding.context = 512;
  embedding.port = 4321;
  embedding.embedding = true;
  embedding.graphics_offload = true;
  LaunchSpec embedding_cpu = embedding;
  embedding_cpu.graphics_offload = false;
  embedding_cpu.threads = 1;
  const Args embedding_tail = {"--api-key-file", "/logs/keys/llama-embedding-00.key", "--cors-origins",
                               "http://127.0.0.1"};
  const Args embedding_prefix = {"-m", "/m/e5.gguf", "--host", "127.0.0.1", "--port",    "4321",
                                 "-c", "512",        "-np",    "1",         "--no-webui"};
  // An embedding launch gets these in place of the chat flags, so neither "--jinja" nor
  // "--cache-ram" appears. Both batch values equal the context of 512 set above.
  const Args embedding_flags = {"--embedding", "--pooling", "mean", "-b", "512", "-ub", "512"};
  // The model id is the part of the key before "@", matched with letter case: "gemma-3-4b-it@Q8_0"
  // finds the listed entry whatever the quant, while "Gemma-3-4b-it@Q4_K_M" falls back to the
  // defaults.
  const Case cases[] = {
      {"listed chat model, threads 4", chat_spec("qwen3-4b-instruct-2507@Q4_K_M"),
       join({chat_prefix, {"-ngl", "0", "-t", "4"}, listed, tail})},
      {"any quant of a listed model", chat_spec("gemma-3-4b-it@Q8_0", 0),
       join({chat_prefix, {"-ngl", "0"}, listed, tail})},
      {"graphics offload, threads 1", chat_spec("allam-7b-instruct@Q4_K_M", 1, true),
       join({chat_prefix, {"-ngl", "99", "-t", "1"}, listed, tail})},
      {"unknown model gets the defaults", chat_spec("my-import@Q4_0", 0),
       join({chat_prefix, {"-ngl", "0"}, defaults, tail})},
      {"letter case differs: defaults", chat_spec("Gemma-3-4b-it@Q4_K_M", 0),
       join({chat_prefix, {"-ngl", "0"}, defaults, tail})},
      {"a key without @ is all model id", chat_spec("jais-family-2p7b-chat", 0),
       join({chat_prefix, {"-ngl", "0"}, listed, tail})},
      {"embedding with offload, threads 0", embedding,
       join({embedding_prefix, {"-ngl", "99"}, embedding_flags, embedding_tail})},
      {"embedding on the CPU build, threads 1", embedding_cpu,
       join({embedding_prefix, {"-ngl", "0", "-t", "1"}, embedding_flags, embedding_tail})},
  };
  for (const auto& c : cases) EXPECT_EQ(args_for(c.spec), c.expected) << c.name;
}

TEST(EngineArguments, PathsPassAsTheirBytes) {
  LaunchSpec spec = chat_spec("x@y");
  // The bytes ff and fe never occur in valid UTF-8, so any re-encoding of the path on its way
  // would change or reject it.
  spec.model_path = std::string("/m/\xff\xfe-model.gguf");
  // Index 1 is the value that follows "-m".
  EXPECT_EQ(args_for(spec)[1], "/m/\xff\xfe-model.gguf");
}

TEST(InferenceTable, ShippedTableHoldsTheFourChatModels) {
  const InferenceFile& table = inference_table();
  // Equal addresses show that the second call returns the stored table and does not parse again.
  EXPECT_EQ(&table, &inference_table());
  EXPECT_EQ(table.version, 1u);
  EXPECT_EQ(table.cpu_gpu_layers, 0u);
  EXPECT_EQ(table.models.size(), 4u);
  // Together with the size of 4 checked above, finding these ids with non-default reasoning values
  // shows that the table holds no others.
  for (const char* id : {"qwen3-4b-instruct-2507", "gemma-3-4b-it", "jais-family-2p7b-chat", "allam-7b-instruct"}) {
    const Flags& f = table.flags_for(id);
    EXPECT_TRUE(f.jinja) << id;
    EXPECT_EQ(f.flash_attn, "auto") << id;
    EXPECT_EQ(f.reasoning, "off") << id;
    EXPECT_EQ(f.reasoning_format, "none") << id;
  }
  // This id has no entry, so the answer comes from the defaults, where reasoning is "auto" and not
  // "off".
  EXPECT_EQ(table.flags_for("multilingual-e5-small").reasoning, "auto");
  // The document ends its lines with CRLF.
  EXPECT_NE(embedded_inference_json().find("\r\n"), std::string_view::npos);
}

// "on" differs from the "x" and "y" used in the entries below, so a lookup that fell back to the
// defaults can be told apart.
constexpr const char* kFlags = R"({"jinja": true, "flashAttn": "on", "reasoning": "auto", "reasoningFormat": "auto"})";

// The extra text lands after the models value and before the closing brace, so it has to begin
// with a comma. The 7 layers differ from the field's initial 0, which shows that the value was
// really read.
std::string document(const std::string& models, const std::string& extra = "") {
  return std::string(R"({"version": 1, "cpuGpuLayers": 7, "defaults": )") + kFlags + R"(, "models": )" + models +
         extra + "}";
}

TEST(InferenceTable, ReaderRules) {
  // Maintainers' keys are skipped; a model id given twice keeps the later entry.
  auto ok = parse_inference_file(document(
      R"({"a": {"jinja": true, "flashAttn": "x", "reasoning": "r", "reasoningFormat": "f", "notes": "n",
              "benchmarkContext": 4096, "templateId": "t", "reasoningExpected": false},
          "a": {"jinja": false, "flashAttn": "y", "reasoning": "r2", "reasoningFormat": "f2"}})",
      R"(, "evidence": "text", "llamaCppBuild": "b1")"));
  ASSERT_TRUE(ok) << to_string(ok.error());
  EXPECT_EQ(ok->cpu_gpu_layers, 7u);
  EXPECT_FALSE(ok->flags_for("a").jinja);
  EXPECT_EQ(ok->flags_for("a").flash_attn, "y");
  EXPECT_EQ(ok->flags_for("b").flash_attn, "on");
  // An empty map is valid: every lookup then gives the defaults.
  EXPECT_TRUE(parse_inference_file(document("{}")));

  const char* broken[] = {
      R"({"version": 1, "cpuGpuLayers": 0, "models": {}})",                                // no defaults
      R"({"version": 1, "version": 1, "cpuGpuLayers": 0, "defaults": {}, "models": {}})",  // key twice
      R"({"version": -1, "cpuGpuLayers": 0, "models": {}})",                               // negative
      R"({"version": 1.5, "cpuGpuLayers": 0, "models": {}})",                              // fraction
      R"({"version": 4294967296, "cpuGpuLayers": 0, "models": {}})",                       // above u32
      R"({"version": 1, "cpuGpuLayers": "0", "models": {}})",                              // wrong type
      R"({"version": 1, "cpuGpuLayers": 0, "defaults": {"jinja": true}, "models": {}})",   // flags missing
  };
  for (const char* text : broken) EXPECT_FALSE(parse_inference_file(text)) << text;
  // The entry lacks reasoningFormat. An entry must be complete, as nothing is taken over from the
  // defaults.
  EXPECT_FALSE(parse_inference_file(document(R"({"a": {"jinja": true, "flashAttn": "x", "reasoning": "r"}})")));
  // The number 1 is not accepted as a boolean.
  EXPECT_FALSE(parse_inference_file(
      document(R"({"a": {"jinja": 1, "flashAttn": "x", "reasoning": "r", "reasoningFormat": "f"}})")));
  // Repeated keys are tolerated among the model ids only, so a second "jinja" inside the defaults
  // fails.
  EXPECT_FALSE(parse_inference_file(
      std::string(R"({"version": 1, "cpuGpuLayers": 0, "defaults": {"jinja": true, "jinja": true, )") +
      R"("flashAttn": "x", "reasoning": "r", "reasoningFormat": "f"}, "models": {}})"));
}

TEST(InferenceTableDeathTest, ABrokenTableStopsTheProcess) {
  // In this style the child starts the test binary afresh instead of going on from a bare fork,
  // which keeps threads already running in the parent from upsetting it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The version is right here; parsing fails first, on a missing field.
  EXPECT_DEATH(load_inference_file_or_die(R"({"version": 1})"), "catalog/inference.json is valid: json: missing field");
  std::string v2 = document("{}");
  // The 12 characters replaced are the quoted key, colon, space and digit, so this depends on the
  // exact spacing that document() writes.
  v2.replace(v2.find("\"version\": 1"), 12, "\"version\": 2");
  // This document parses, since the reader does not check the version; the loader is what turns it
  // down.
  EXPECT_DEATH(load_inference_file_or_die(v2), "catalog/inference.json version 2 is not supported");
}

}  // namespace
}  // namespace zedevared_uzo::models
