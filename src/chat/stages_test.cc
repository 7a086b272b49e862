// The reply stages one at a time, and the pipeline through them, on a real
// database in a temporary folder and the local provider running the stand-in
// engine (a scenario file used as the model).
#include "chat/stages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/history.h"
#include "chat/model_choice.h"
#include "chat/reply.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "providers/launch_planning.h"
#include "support/test_profile.h"

namespace zedevared_uzo::chat {
namespace {

constexpr uint64_t kGiB = models::kGiB;
const std::filesystem::path kFake = RZ_FAKE_LLAMA_SERVER;

models::HardwareFigures figures(uint64_t total, uint64_t available) {
  models::HardwareFigures f;
  f.memory = platform::MemoryStatus{total, available, static_cast<uint8_t>((total - available) * 100 / total)};
  f.logical_cores = 8;
  f.counted_cores = 4;
  f.cpu_brand = "Test CPU";
  return f;
}

// The error code of a failed stage.
std::string code_of(const Status& status) { return status ? "ok" : std::string(error_kind_name(status.error())); }

db::Connection open_database(const std::filesystem::path& path) {
  auto connection = db::open_plaintext_database(path);
  EXPECT_TRUE(connection) << to_string(connection.error());
  return std::move(*connection);
}

class ReplyStagesTest : public ::testing::Test {
 protected:
  ReplyStagesTest() {
    pin(16 * kGiB, 12 * kGiB);
    std::filesystem::create_directories(dir_ / "models");
    engine_->set_config({kFake, kFake, models::EngineBackend::kCpu});
    engine_->publish_ready(true);
  }
  ~ReplyStagesTest() override { engine_->shutdown_engines(); }

  void pin(uint64_t total, uint64_t available) {
    pinned_.reset();
    pinned_.emplace(figures(total, available));
  }

  // Writes the scenario as the model file of `key` and selects it.
  void install_scenario(const Json& scenario, const std::string& key = "tiny@F32") {
    std::ofstream(dir_ / "models" / (key + ".gguf")) << scenario.dump();
    ASSERT_TRUE(db::store_setting(db_, "activeModel", key));
  }

  std::string new_conversation() {
    auto c =
        db::with_database(db_, [](db::Connection& c) { return db::create_conversation(c, db::kDefaultAssistantId); });
    EXPECT_TRUE(c);
    return c->id;
  }

  // A turn of `conversation` whose events are collected in events_.
  Turn turn(const std::string& conversation, std::optional<std::string> content = std::nullopt) {
    return Turn{conversation, std::move(content), [this](const Json& e) { events_.push_back(e); }};
  }

  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      const std::string type = e["type"].get<std::string>();
      out.push_back(type == "status" ? "status:" + e["stage"].get<std::string>() : type);
    }
    return out;
  }

  std::vector<db::ChatMessage> messages(const std::string& conversation) {
    auto list = load_history(db_, conversation);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<db::ChatMessage>{};
  }

  std::optional<models::ScopedHardwareFigures> pinned_;
  zedevared_uzo::testing::TempDir dir_;
  db::DatabaseSlot db_{open_database(dir_ / "chat.db")};
  std::shared_ptr<platform::HttpClient> http_ = *platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"});
  std::shared_ptr<models::EngineManager> engine_ = std::make_shared<models::EngineManager>(dir_.path(), kFake, http_);
  std::shared_ptr<providers::LocalProvider> local_ = std::make_shared<providers::LocalProvider>(
      engine_, dir_ / "models", http_, providers::build_context_limits(models::parse_bundled_catalog().models));
  providers::ProviderRegistry registry_ = providers::new_provider_registry(local_);
  TaskRegistry generations_;
  std::optional<models::Catalog> catalog_ = models::parse_bundled_catalog();
  ChatContext ctx_{db_, registry_, *local_, generations_, [this] { return catalog_; }, web_search::FetchEnv::closed()};
  std::vector<Json> events_;
};

TEST_F(ReplyStagesTest, RegisterTurnAdmitsOneTurnPerConversation) {
  Turn first = turn("c1");
  ASSERT_TRUE(register_turn(ctx_, first));
  Turn second = turn("c1");
  auto busy = register_turn(ctx_, second);
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "busy: a reply is already being generated");
  Turn other = turn("c2");
  EXPECT_TRUE(register_turn(ctx_, other));

  // A turn that arrives registered keeps its registration; stopping it
  // reaches the turn's token.
  Turn held{"c3", std::nullopt, {}, generations_.register_task("c3")};
  ASSERT_TRUE(register_turn(ctx_, held));
  EXPECT_TRUE(generations_.cancel_by_key("c3"));
  EXPECT_TRUE(held.token.is_cancelled());
}

TEST_F(ReplyStagesTest, LoadTurnChoosesTheModel) {
  Turn missing = turn("no-such-conversation");
  EXPECT_EQ(code_of(load_turn(ctx_, missing)), "not_found");

  const std::string id = new_conversation();
  Turn none = turn(id);
  EXPECT_EQ(code_of(load_turn(ctx_, none)), "no_model");

  install_scenario(Json::object());
  // While a catalog store holds the catalog the selected model still answers.
  catalog_.reset();
  Turn t = turn(id);
  ASSERT_TRUE(load_turn(ctx_, t));
  EXPECT_EQ(t.model_key, "tiny@F32");
  ASSERT_TRUE(t.assistant);
  EXPECT_EQ(t.assistant->id, db::kDefaultAssistantId);
  EXPECT_EQ(t.sampling.max_tokens, std::clamp<int64_t>(t.assistant->max_tokens, 64, 8192));

  ASSERT_TRUE(db::with_database(db_, [&](db::Connection& c) {
    return db::update_conversation_field(c, id, std::nullopt, std::nullopt, std::optional<std::string>("gone@Q4"));
  }));
  Turn conversation_model = turn(id);
  EXPECT_EQ(code_of(load_turn(ctx_, conversation_model)), "model_missing");
}

// Without a selection the recommended file answers when it is installed and
// the computer's memory does not rule it out ("low_ram"); otherwise an
// installed chat model means the person must choose one.
TEST_F(ReplyStagesTest, ResolveChatModelFallsBackToTheRecommendedFile) {
  const std::string q4 = "qwen3-4b-instruct-2507@Q4_K_M";
  const std::string q3 = "qwen3-4b-instruct-2507@Q3_K_M";
  const std::string gemma = "gemma-3-4b-it@Q3_K_M";
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t available;
    std::vector<std::string> installed;
    std::string active_model;
    bool catalog_held;
    std::string expected;  // a key, or the error code
  };
  const std::vector<Case> cases = {
      {"the recommended file", 16 * kGiB, 12 * kGiB, {q4, gemma}, "", false, q4},
      {"a low_memory warning still offers it", 8 * kGiB, 4 * kGiB + kGiB / 2, {q4}, "", false, q4},
      {"the low_ram file is never offered", 4 * kGiB, 3 * kGiB, {q3, q4}, "", false, "model_unselected"},
      {"the recommended file not installed", 16 * kGiB, 12 * kGiB, {q3, gemma}, "", false, "model_unselected"},
      {"a file outside the catalog is a chat model",
       16 * kGiB,
       12 * kGiB,
       {"mine@gguf"},
       "",
       false,
       "model_unselected"},
      {"only an embedding model", 16 * kGiB, 12 * kGiB, {"multilingual-e5-small@Q8_0"}, "", false, "no_model"},
      {"no default while a store holds the catalog", 16 * kGiB, 12 * kGiB, {q4}, "", true, "model_unselected"},
      {"the bundled catalog names the embedding model then",
       16 * kGiB,
       12 * kGiB,
       {"multilingual-e5-small@Q8_0"},
       "",
       true,
       "no_model"},
      {"a selection comes before the default", 16 * kGiB, 12 * kGiB, {q4, gemma}, gemma, false, gemma},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "models");
    std::filesystem::create_directories(dir_ / "models");
    for (const auto& key : c.installed) std::ofstream(dir_ / "models" / (key + ".gguf")) << "{}";
    ASSERT_TRUE(db::store_setting(db_, "activeModel", c.active_model));
    pin(c.total, c.available);
    catalog_ = c.catalog_held ? std::nullopt : std::optional(models::parse_bundled_catalog());
    const auto key = resolve_chat_model(ctx_, std::optional<std::string>(""), std::nullopt);
    EXPECT_EQ(key ? *key : std::string(error_kind_name(key.error())), c.expected);
  }
}

TEST_F(ReplyStagesTest, StoreQuestionTitlesAndAnnounces) {
  const std::string id = new_conversation();
  Turn without = turn(id);
  ASSERT_TRUE(store_question(ctx_, without));
  EXPECT_TRUE(messages(id).empty());
  EXPECT_TRUE(events_.empty());

  Turn t = turn(id, "Where is the file?\nMore");
  ASSERT_TRUE(store_question(ctx_, t));
  ASSERT_EQ(messages(id).size(), 1u);
  EXPECT_EQ(event_types(), std::vector<std::string>{"userMessage"});
  auto stored = db::with_database(db_, [&](db::Connection& c) { return db::get_conversation(c, id); });
  EXPECT_EQ((*stored)->title, "Where is the file?");

  Turn read = turn(id);
  ASSERT_TRUE(read_history(ctx_, read));
  EXPECT_EQ(read.history.back().content, "Where is the file?\nMore");
  Turn empty = turn(new_conversation());
  EXPECT_EQ(to_string(read_history(ctx_, empty).error()), "no user message to answer");
}

TEST_F(ReplyStagesTest, WaitForMemoryWaitsOnlyOnALowMemoryComputer) {
  auto indexing = local_->activity()->try_acquire_embedding_slot(true);
  Turn t = turn("c");
  EXPECT_TRUE(wait_for_memory(ctx_, t));  // standard memory: indexing may go on
  indexing.reset();
  pin(8 * kGiB, 4 * kGiB + kGiB / 2);
  EXPECT_TRUE(wait_for_memory(ctx_, t));  // low memory, nothing indexing
}

TEST_F(ReplyStagesTest, PlanServerAndBuildPrompt) {
  install_scenario(Json::object());
  Turn qualified = turn("c");
  qualified.model_key = "local:tiny@F32";
  ASSERT_TRUE(plan_server(ctx_, qualified));
  EXPECT_FALSE(qualified.assessment);

  Turn t = turn("c");
  t.model_key = "tiny@F32";
  ASSERT_TRUE(plan_server(ctx_, t));
  ASSERT_TRUE(t.assessment);
  EXPECT_GT(t.assessment->launch_context, 0u);
  EXPECT_TRUE(events_.empty());  // context not limited

  db::ChatMessage question;
  question.role = "user";
  question.content = "Q";
  t.history = {question};
  t.sampling.system_prompt = "Be brief.";
  ASSERT_TRUE(build_prompt(ctx_, t));
  ASSERT_EQ(t.prompt.messages.size(), 2u);
  EXPECT_EQ(t.prompt.messages[0].content, "Be brief.\n\n" + std::string(kQuestionRule));
  EXPECT_EQ(t.prompt.messages[1].content, "Q");
  EXPECT_TRUE(events_.empty());  // no citations
}

TEST_F(ReplyStagesTest, PrepareModelStreamReplyAndStoreAnswer) {
  const Json delta =
      Json{{"data", Json{{"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", "Hi."}}}}})}}}};
  install_scenario(Json{{"chat", {{"events", Json::array({delta, Json{{"data", "[DONE]"}}})}}}});
  const std::string id = new_conversation();
  Turn t = turn(id, "Hello");
  for (auto stage : {register_turn, load_turn, store_question, read_history, plan_server, build_prompt}) {
    ASSERT_TRUE(stage(ctx_, t));
  }
  ASSERT_TRUE(prepare_model(ctx_, t));
  EXPECT_EQ(t.model_name, "tiny@F32");
  ASSERT_TRUE(stream_reply(ctx_, t));
  EXPECT_EQ(t.answer, "Hi.");
  EXPECT_EQ(t.reasoning, "");
  ASSERT_TRUE(check_grounding(ctx_, t));
  ASSERT_TRUE(store_answer(ctx_, t));
  EXPECT_EQ(event_types(),
            (std::vector<std::string>{"userMessage", "status:loading_model", "status:generating", "content", "done"}));
  EXPECT_EQ(messages(id).back().content, "Hi.");

  // A blank reply is refused and nothing more is stored.
  Turn blank = turn(id);
  blank.answer = " \n";
  EXPECT_EQ(code_of(store_answer(ctx_, blank)), "empty_reply");
  EXPECT_EQ(messages(id).size(), 2u);

  // Below 1 GiB available the model is not asked.
  pin(16 * kGiB, kGiB - 1);
  Turn low = turn(id);
  low.model_key = "tiny@F32";
  EXPECT_EQ(code_of(prepare_model(ctx_, low)), "session_memory");
}

// Retrieval, the web search, source admission and the grounding check pass
// the turn through: the reply has no citations and no web query.
TEST_F(ReplyStagesTest, PipelineWithRetrievalWebSearchAdmissionAndGroundingStillEmpty) {
  install_scenario(Json::object());
  const std::string id = new_conversation();
  ASSERT_TRUE(generate_reply(ctx_, turn(id, "Hi")));
  const std::vector<std::string> types = event_types();
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
            (std::vector<std::string>{"userMessage", "status:loading_model", "status:generating"}));
  EXPECT_EQ(types.back(), "done");
  for (const auto& type : types) EXPECT_TRUE(type != "citations" && type != "webQuery") << type;
  const Json& done = events_.back()["message"];
  EXPECT_EQ(done["citations"], Json::array());
  EXPECT_FALSE(done.contains("webQuery"));

  // A failed turn is announced as the error event.
  events_.clear();
  EXPECT_FALSE(run_chat_turn(ctx_, turn("no-such-conversation", "Hi")));
  EXPECT_EQ(event_types(), std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace zedevared_uzo::chat
