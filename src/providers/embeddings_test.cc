/*
 * Tests the embedding path from answer body to result, then the launch planning beside it. The
 * parser tests feed raw bodies straight in. The request tests write a JSON scenario under the name
 * of a model file, so the key passed to request_embeddings also chooses how the fake engine
 * answers. Total memory is pinned per fixture, which decides whether embedding may run beside a
 * chat reply. After failed requests the tests read the activity tracker, since a slot that stayed
 * taken would outlive its request.
 */
#include "providers/embeddings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "models/hardware.h"
#include "providers/launch_planning.h"
#include "providers/local_provider.h"
#include "support/real_engine.h"
#include "support/test_profile.h"

namespace zedevared_uzo::providers {
namespace {

using models::kGiB;
using zedevared_uzo::testing::kFakeEngine;

using Vectors = std::vector<std::vector<float>>;

// Accepted bodies are compared as whole vectors of rows, so order, row count and values are all
// checked at once. Refused bodies are checked for the kind of error.
TEST(EmbeddingsResponseTest, RowsAndVectors) {
  struct Case {
    const char* name;
    std::string body;
    Vectors vectors;
  };
  // In the second case the row without an index, the one with -3 and the bare string all count as
  // 0. The stable sort keeps them in body order as {1}, {2} and {}, and the row with index 1 moves
  // from first to last.
  const std::vector<Case> cases = {
      {"sorted by index",
       R"({"data":[{"index":2,"embedding":[2]},{"index":0,"embedding":[0]},{"index":1,"embedding":[1]}]})",
       {{0.f}, {1.f}, {2.f}}},
      {"missing indexes count as 0 and keep their order",
       R"({"data":[{"index":1,"embedding":[9]},{"embedding":[1]},{"index":-3,"embedding":[2]},"row"]})",
       {{1.f}, {2.f}, {}, {9.f}}},
      {"non-numbers are skipped", R"({"data":[{"index":0,"embedding":[1,"x",2.5,null]}]})", {{1.f, 2.5f}}},
      {"a missing embedding is empty", R"({"data":[{"index":0,"embedding":"x"}],"usage":{}})", {{}}},
      {"empty data", R"({"data":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_embeddings_response(c.body);
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    EXPECT_EQ(*parsed, c.vectors);
  }
  // These are valid JSON without a "data" array, including a body whose top level is itself an
  // array, so they fail on shape and not on decoding.
  for (const char* bad : {R"({"data":{}})", R"({"object":"list"})", "[]"}) {
    auto parsed = parse_embeddings_response(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(to_string(parsed.error()), "bad embeddings response");
  }
  auto not_json = parse_embeddings_response("<html>");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().as<AppError::Http>(), nullptr);
}

// Builds a real provider and engine manager over a temporary directory. Members are destroyed in
// reverse order, so dir_ comes first: the provider and the engine manager drop their references
// before the directory holding their logs and models goes away.
class EmbeddingsRequestTest : public ::testing::Test {
 protected:
  // The total picks the memory profile: the default 16 GiB lets embedding run during a chat reply,
  // while 8 GiB makes it wait. Half of the total is given as available.
  explicit EmbeddingsRequestTest(uint64_t total = 16 * kGiB)
      : pinned_({platform::MemoryStatus{total, total / 2, 50}, 8, 4, "CPU"}) {
    http_ = *platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"});
    engine_ = std::make_shared<models::EngineManager>(dir_ / "logs", kFakeEngine, http_);
    provider_ =
        std::make_unique<LocalProvider>(engine_, dir_ / "models", http_, std::unordered_map<std::string, uint32_t>{});
    std::filesystem::create_directories(dir_ / "models");
    std::filesystem::create_directories(dir_ / "logs");
  }
  // The file must be named after the full key with its quant, because the provider looks models up
  // by key. Call this before the request that uses the key.
  void scenario(const std::string& key, const Json& value) {
    std::ofstream(dir_ / "models" / (key + ".gguf")) << value.dump();
  }

  zedevared_uzo::testing::TempDir dir_;
  models::ScopedHardwareFigures pinned_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<models::EngineManager> engine_;
  std::unique_ptr<LocalProvider> provider_;
};

TEST_F(EmbeddingsRequestTest, AsksTheEmbeddingServer) {
  const auto record = dir_ / "requests.jsonl";
  // The order 2, 0, 1 makes the rows come back shuffled, so a client that trusted their position
  // would hand out the wrong vectors.
  scenario("emb@F32", Json{{"record_file", record.string()}, {"embeddings", {{"dim", 4}, {"order", {2, 0, 1}}}}});
  auto vectors = request_embeddings(*provider_, "emb@F32", {"a", "b", "c"}, {});
  ASSERT_TRUE(vectors) << to_string(vectors.error());
  ASSERT_EQ(vectors->size(), 3u);
  // Asking for "b" alone gives a reference vector, so the test need not know which numbers the
  // fake engine produces.
  auto single = request_embeddings(*provider_, "emb@F32", {"b"}, {});
  ASSERT_TRUE(single);
  EXPECT_EQ((*vectors)[1], (*single)[0]);  // the row of "b" came back in its place
  EXPECT_EQ(engine_->engine_snapshot().embedding->model_key, "emb@F32");

  std::ifstream in(record);
  std::string line;
  // The first recorded line belongs to the call with three texts. The body is compared as text,
  // which also fixes the key order and spacing.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(Json::parse(line)["body"], R"({"input":["a","b","c"],"model":"emb@F32"})");
  EXPECT_EQ(Json::parse(line)["contentType"], "application/json");
}

TEST_F(EmbeddingsRequestTest, EngineErrorsAreSanitised) {
  scenario("emb@F32", Json{{"embeddings", {{"status", 500}, {"body", "secret {key} here"}}}});
  auto vectors = request_embeddings(*provider_, "emb@F32", {"a"}, {});
  ASSERT_FALSE(vectors);
  EXPECT_EQ(to_string(vectors.error()), "engine_error: 500 Internal Server Error: secret [redacted] here");
  ASSERT_TRUE(vectors.error().engine_reply());
  EXPECT_EQ(vectors.error().engine_reply()->status, 500);
  // The body is plain text with no error object, so the type stays empty while the status is still
  // carried.
  EXPECT_EQ(vectors.error().engine_reply()->type, "");

  // What the engine said travels as data: its status and its error's type.
  scenario("big@F32", Json{{"embeddings",
                            {{"status", 500},
                             {"body", R"({"error":{"code":500,"message":"input (700 tokens) is too large to process.)"
                                      R"( increase the physical batch size","type":"server_error"}})"}}}});
  vectors = request_embeddings(*provider_, "big@F32", {"a"}, {});
  ASSERT_FALSE(vectors);
  ASSERT_TRUE(vectors.error().engine_reply());
  EXPECT_EQ(vectors.error().engine_reply()->status, 500);
  EXPECT_EQ(vectors.error().engine_reply()->type, "server_error");

  // Status 200 with an unusable body takes the parser's error path instead of the engine's.
  scenario("bad@F32", Json{{"embeddings", {{"status", 200}, {"body", R"({"object":"list"})"}}}});
  vectors = request_embeddings(*provider_, "bad@F32", {"a"}, {});
  ASSERT_FALSE(vectors);
  EXPECT_EQ(to_string(vectors.error()), "bad embeddings response");
  // Three requests have failed by now, so a count of 0 shows that each of them gave its slot back.
  EXPECT_EQ(provider_->activity()->active_embedding_count(), 0u);
}

TEST_F(EmbeddingsRequestTest, StandardComputerRunsBesideAChatReply) {
  scenario("emb@F32", Json::object());
  // The slot is held for as long as `chat` lives, so it must stay in scope during the request.
  auto chat = provider_->activity()->acquire_chat_slot(true);
  ASSERT_TRUE(chat);
  EXPECT_TRUE(request_embeddings(*provider_, "emb@F32", {"a"}, {}));
}

TEST_F(EmbeddingsRequestTest, AHungServerFailsAtTheTimeLimitAndFreesTheSlot) {
  scenario("emb@F32", Json{{"embeddings", {{"delay_ms", 20'000}}}});
  // Nothing cancels this token, so the time limit of 300 ms is what ends the wait, long before the
  // delay of 20 s is over.
  const CancellationToken token;
  auto vectors = request_embeddings(*provider_, "emb@F32", {"a"}, token, std::chrono::milliseconds(300));
  ASSERT_FALSE(vectors);
  EXPECT_NE(vectors.error().as<AppError::Http>(), nullptr) << to_string(vectors.error());
  EXPECT_EQ(provider_->activity()->active_embedding_count(), 0u);
}

TEST_F(EmbeddingsRequestTest, CancellingEndsAWaitingRequest) {
  const auto record = dir_ / "requests.jsonl";
  // The delay of 120 s is below the default limit of 300 s, so a timeout cannot be what ends this
  // request early.
  scenario("emb@F32", Json{{"record_file", record.string()}, {"embeddings", {{"delay_ms", 120'000}}}});
  const CancellationToken token;
  // Cancel once the server has the request, so the wait is under way.
  std::thread canceller([&] {
    while (!std::filesystem::exists(record)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  auto vectors = request_embeddings(*provider_, "emb@F32", {"a"}, token);
  // Join before the first fatal assertion: ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(vectors);
  const auto* coded = vectors.error().as<AppError::Coded>();
  ASSERT_NE(coded, nullptr) << to_string(vectors.error());
  EXPECT_EQ(std::string_view(coded->code), "cancelled");
  EXPECT_EQ(provider_->activity()->active_embedding_count(), 0u);
}

// The same set-up with 8 GiB in total, which puts the provider in the low-memory profile.
class LowMemoryEmbeddingsTest : public EmbeddingsRequestTest {
 protected:
  LowMemoryEmbeddingsTest() : EmbeddingsRequestTest(8 * kGiB) {}
};

TEST_F(LowMemoryEmbeddingsTest, DefersWhileAChatReplyRuns) {
  scenario("emb@F32", Json::object());
  {
    auto chat = provider_->activity()->acquire_chat_slot(true);
    ASSERT_TRUE(chat);
    auto vectors = request_embeddings(*provider_, "emb@F32", {"a"}, {});
    ASSERT_FALSE(vectors);
    EXPECT_EQ(to_string(vectors.error()),
              "embedding_deferred: A chat reply is using memory, so file indexing will wait.");
  }
  // The inner scope has released the chat slot, so the same call now goes through: the refusal was
  // temporary and left nothing behind.
  EXPECT_TRUE(request_embeddings(*provider_, "emb@F32", {"a"}, {}));
}

// Checks planning alone, with no engine binary given and no server started. The model figures come
// from the bundled catalog that the provider loads in its constructor, so a change to that
// catalog's entry can change the numbers here.
TEST(LaunchPlanningTest, PlansKeysAgainstTheCatalog) {
  zedevared_uzo::testing::TempDir dir;
  auto http = *platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"});
  auto engine = std::make_shared<models::EngineManager>(dir / "logs", std::nullopt, http);
  // The model's limit of 4096 lies below the configured context of 8192 set next, which makes the
  // capping visible further down.
  LocalProvider provider(engine, dir / "models", http, {{"qwen3-4b-instruct-2507", 4096}});
  provider.set_engine_settings(8192, 2);
  std::filesystem::create_directories(dir / "models");
  // Five bytes on disk make this quant count as installed and give it a size that cannot be
  // mistaken for the catalog's.
  std::ofstream(dir / "models" / "qwen3-4b-instruct-2507@Q3_K_M.gguf") << "12345";

  models::LaunchPlan plan = plan_launch(provider, "qwen3-4b-instruct-2507@Q4_K_M", models::ServerRole::kChat);
  EXPECT_EQ(plan.model_id, "qwen3-4b-instruct-2507");
  EXPECT_EQ(plan.quant, "Q4_K_M");
  EXPECT_GT(plan.file_size, 0u);  // the catalog's size: no file on disk
  EXPECT_EQ(plan.min_ram_gb, 7.0);
  // The plan keeps the configured 8192 uncapped; the model's limit takes effect in
  // server_options_for.
  EXPECT_EQ(plan.requested_context, 8192u);
  ASSERT_EQ(plan.alternatives.size(), 1u);
  EXPECT_EQ(plan.alternatives[0].quant, "Q3_K_M");
  EXPECT_TRUE(plan.alternatives[0].installed);
  EXPECT_EQ(plan_launch(provider, "qwen3-4b-instruct-2507@Q3_K_M", models::ServerRole::kChat).file_size, 5u);

  // Unknown models, keys without and with several at signs (split at the
  // first one, as everywhere).
  plan = plan_launch(provider, "mystery", models::ServerRole::kChat);
  EXPECT_EQ(plan.model_id, "mystery");
  EXPECT_EQ(plan.quant, "");
  EXPECT_EQ(plan.context_length, 0u);
  EXPECT_EQ(plan.min_ram_gb, 0.0);
  EXPECT_TRUE(plan.alternatives.empty());
  EXPECT_EQ(plan.kind, models::LaunchKind::kChat);
  plan = plan_launch(provider, "a@b@c", models::ServerRole::kEmbedding);
  EXPECT_EQ(plan.model_id, "a");
  EXPECT_EQ(plan.quant, "b@c");
  // The embedding role asks for 512 whatever the chat context setting is.
  EXPECT_EQ(plan.requested_context, 512u);
  EXPECT_EQ(plan.kind, models::LaunchKind::kEmbedding);

  // min(8192, 4096) gives 4096 for the model with a limit; the unknown one has no limit and keeps
  // 8192.
  EXPECT_EQ(server_options_for(provider, models::ServerRole::kChat, "qwen3-4b-instruct-2507@Q4_K_M").context, 4096u);
  EXPECT_EQ(server_options_for(provider, models::ServerRole::kChat, "mystery@Q4").context, 8192u);
  EXPECT_EQ(server_options_for(provider, models::ServerRole::kEmbedding, "mystery@Q4").context, 512u);
}

}  // namespace
}  // namespace zedevared_uzo::providers
