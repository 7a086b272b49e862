// The engine manager against the real llama-server that scripts/build-engine.sh
// installs at <build dir>/llama/llama-server, with the tiny generated model.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "models/engine.h"
#include "support/real_engine.h"
#include "support/test_profile.h"
#include "support/test_values.h"
#include "support/tiny_gguf.h"

namespace zedevared_uzo::models {
namespace {

using namespace std::chrono_literals;
using zedevared_uzo::testing::real_engine_path;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::TinyModelKind;

// Gives each test its own directory, HTTP client and manager. Members are destroyed in reverse
// order of declaration, so manager_ goes before dir_, which holds its logs and the model files;
// keep dir_ declared first.
class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RZ_REQUIRE_REAL_ENGINE();
    fs::create_directories(dir_ / "logs");
    http_ = zedevared_uzo::testing::http_client();
    manager_ = std::make_unique<EngineManager>(dir_ / "logs", real_engine_path(), http_);
  }

  ServerOptions model(TinyModelKind kind, const std::string& key, uint32_t context) {
    const fs::path path = dir_ / (key + ".gguf");
    zedevared_uzo::testing::write_tiny_gguf(path, kind);
    return ServerOptions{key, path, context, 2};
  }

  // Streams one completion; answers the content deltas joined, the last
  // finish reason and whether [DONE] arrived.
  struct Completion {
    std::string content;
    std::string finish_reason;
    bool done = false;
    // Stays -1 when no chunk reported usage, which keeps that case apart from a reported count of
    // 0.
    int64_t completion_tokens = -1;
  };
  // Fetches the whole body first and then splits it into lines, so this checks the stream's format
  // and not when its pieces arrive. Failures use EXPECT because ASSERT cannot be used in a
  // function that returns a value; a failed fetch gives back the default Completion, whose done is
  // false.
  Completion complete(const LocalEndpoint& endpoint, int max_tokens) {
    auto request = local_request(endpoint, "/v1/chat/completions");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = Json{
        {"max_tokens", max_tokens},
        {"messages", Json::array({Json{{"content", "Say hello."}, {"role", "user"}}})},
        {"model", "tiny@F32"},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"temperature", 0.8},
        {"top_p",
         0.95}}.dump();
    request.timeout = 120s;
    auto answer = http_->fetch(request);
    EXPECT_TRUE(answer) << (answer ? "" : to_string(answer.error()));
    Completion out;
    if (!answer) return out;
    EXPECT_EQ(answer->head.status, 200) << answer->body;
    std::istringstream lines(answer->body);
    std::string line;
    while (std::getline(lines, line)) {
      // Skips the blank lines between events; the 6 below is the length of "data: ".
      if (!line.starts_with("data: ")) continue;
      const std::string payload = line.substr(6);
      if (payload == "[DONE]") {
        out.done = true;
        continue;
      }
      const Json chunk = Json::parse(payload);
      // Usage has to be read before the check for empty choices: with include_usage the chunk that
      // carries the counts has an empty choices array and would otherwise be skipped.
      if (chunk.contains("usage")) out.completion_tokens = chunk["usage"]["completion_tokens"].get<int64_t>();
      if (chunk["choices"].empty()) continue;
      const Json& choice = chunk["choices"][0];
      // The chunk is const, so a missing key cannot be inserted by indexing and contains has to
      // come first. A null content, as a chunk that only names the role may have, adds nothing.
      if (choice["delta"].contains("content") && choice["delta"]["content"].is_string()) {
        out.content += choice["delta"]["content"].get<std::string>();
      }
      // Null until the reply ends, so only a string replaces the value.
      if (choice["finish_reason"].is_string()) out.finish_reason = choice["finish_reason"].get<std::string>();
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<platform::HttpClient> http_;
  std::unique_ptr<EngineManager> manager_;
};

TEST_F(RealEngineTest, ChatServerStreamsTheFixedReply) {
  const ServerOptions options = model(TinyModelKind::kReply, "tiny@F32", 2048);
  auto endpoint = manager_->ensure_engine(ServerRole::kChat, options);
  ASSERT_TRUE(endpoint) << to_string(endpoint.error());

  platform::HttpRequest health;
  health.url = endpoint->base_url + "/health";
  auto h = http_->fetch(health);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->head.status, 200);

  // The limit of 64 must leave room for the whole reply, or the finish reason would be "length"
  // instead of "stop".
  const Completion c = complete(*endpoint, 64);
  EXPECT_EQ(c.content, zedevared_uzo::testing::kTinyModelReply);
  EXPECT_EQ(c.finish_reason, "stop");
  EXPECT_TRUE(c.done);
  EXPECT_GT(c.completion_tokens, 0);

  // The same options reuse the running server.
  auto again = manager_->ensure_engine(ServerRole::kChat, options);
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(again->base_url, endpoint->base_url);
  EXPECT_EQ(stop_engine(*manager_), Json(nullptr));
}

TEST_F(RealEngineTest, LoopingModelRunsToTheTokenLimit) {
  auto endpoint = manager_->ensure_engine(ServerRole::kChat, model(TinyModelKind::kLoop, "loop@F32", 2048));
  ASSERT_TRUE(endpoint) << to_string(endpoint.error());
  const Completion c = complete(*endpoint, 12);
  EXPECT_EQ(c.finish_reason, "length");
  EXPECT_EQ(c.completion_tokens, 12);
  // Only the beginning is compared. The second "Hello" directly after the full stop shows that the
  // text started over instead of ending.
  EXPECT_TRUE(c.content.starts_with("Hello from a tiny test model.Hello")) << c.content;
}

TEST_F(RealEngineTest, EmbeddingServerReturnsVectors) {
  auto endpoint = manager_->ensure_engine(ServerRole::kEmbedding, model(TinyModelKind::kReply, "tiny@F32", 512));
  ASSERT_TRUE(endpoint) << to_string(endpoint.error());
  auto request = local_request(*endpoint, "/v1/embeddings");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"input":["hello world","مرحبا بالعالم"],"model":"tiny@F32"})";
  request.timeout = 60s;
  auto answer = http_->fetch(request);
  ASSERT_TRUE(answer) << to_string(answer.error());
  ASSERT_EQ(answer->head.status, 200) << answer->body;
  const Json body = Json::parse(answer->body);
  ASSERT_EQ(body["data"].size(), 2u);
  std::vector<std::vector<double>> vectors(2);
  // Rows are placed by their own index, not by their position in the answer. The bound check
  // protects the write into the two-element vector.
  for (const auto& row : body["data"]) {
    const auto index = row["index"].get<size_t>();
    ASSERT_LT(index, 2u);
    vectors[index] = row["embedding"].get<std::vector<double>>();
  }
  for (const auto& v : vectors) {
    // Also catches two rows with the same index, since the other vector would still be empty.
    ASSERT_EQ(v.size(), 64u);
    double norm = 0;
    for (double x : v) norm += x * x;
    // The vectors are expected at unit length: components 0.6 and 0.8, for example, give 0.36 +
    // 0.64 = 1.
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-3);
  }
  EXPECT_NE(vectors[0], vectors[1]);

  // Without the credential the server refuses.
  auto anonymous = http_->fetch(local_request({endpoint->base_url, std::nullopt}, "/v1/embeddings"));
  // A refusal is still an answer, so the fetch itself succeeds and the 401 is read from the head.
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->head.status, 401);
}

}  // namespace
}  // namespace zedevared_uzo::models
