#include "providers/chat_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "models/hardware.h"
#include "providers/local_provider.h"
#include "support/real_engine.h"
#include "support/test_profile.h"

namespace zedevared_uzo::providers {
namespace {

using namespace std::chrono_literals;

// What a parser held when feeding stopped, copied out because the parser itself ends with parse().
// After a failure the deltas from before it are still here, so a test can tell whether text got
// through ahead of the error.
struct Parsed {
  std::vector<std::string> deltas;  // "r:" or "c:" and the text
  Status status;
  bool done = false;
  std::optional<std::string> finish_reason;
  // The engine's own figure as last sent, not the speed that stream_tokens_per_second works out.
  std::optional<double> pps;
  std::optional<uint64_t> completion_tokens;
};

// Feeds the chunks in order, stopping at the first failure.
Parsed parse(const std::vector<std::string>& chunks, std::optional<std::string> credential = std::nullopt) {
  Parsed out;
  // The parser stores a reference to the callback, not a copy, so this must be a named local
  // declared before the parser. A lambda handed straight to the constructor would become a
  // temporary and leave that reference dangling.
  DeltaCallback on_delta = [&](const StreamDelta& d) {
    out.deltas.push_back((d.kind == StreamDelta::Kind::kReasoning ? "r:" : "c:") + d.text);
  };
  ChatEventParser parser(on_delta, std::move(credential));
  for (const auto& chunk : chunks) {
    out.status = parser.feed(chunk);
    // Without the stop, the next chunk's success would overwrite the failure in status.
    if (!out.status) break;
  }
  out.done = parser.done();
  out.finish_reason = parser.finish_reason();
  out.pps = parser.predicted_per_second();
  out.completion_tokens = parser.completion_tokens();
  return out;
}

// Chunks stand for network reads, so their borders need not match line ends. Only complete lines
// can yield deltas, and done turns true only where the [DONE] line is among them.
TEST(ChatEventParserTest, LinesAndPayloads) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> deltas;
    bool done;
  };
  // One payload has a blank after the colon and the other has none, so cases that use both cover
  // both forms. Neither ends in a line feed: each case adds its own line end, or leaves it off to
  // show that the rest stays unparsed.
  const std::string a = R"(data: {"choices":[{"delta":{"content":"A"}}]})";
  const std::string b = R"(data:{"choices":[{"delta":{"content":"B"}}]})";
  // In the split-line case the cuts fall after 10 and 17 bytes, inside the word choices and after
  // its colon, so only the last chunk completes the line. The UTF-8 case parts the two bytes of a
  // single character, which therefore must be joined before the JSON is parsed. The DATA: line is
  // dropped because field names are matched with their case.
  const std::vector<Case> cases = {
      {"data with and without a blank", {a + "\n", b + "\n"}, {"c:A", "c:B"}, false},
      {"[DONE] ends the stream", {a + "\ndata: [DONE]\n" + b + "\n"}, {"c:A"}, true},
      {"[DONE] without a blank", {"data:[DONE]\n" + a + "\n"}, {}, true},
      {"CRLF line ends", {a + "\r\n\r\n" + b + "\r\n"}, {"c:A", "c:B"}, false},
      {"other fields, capitals, pings and comments",
       {": ping\nevent: x\nDATA: {\"choices\":[{\"delta\":{\"content\":\"X\"}}]}\nid: 1\n\n" + a + "\n"},
       {"c:A"},
       false},
      {"a final line without a line feed is never parsed", {a + "\n" + b}, {"c:A"}, false},
      {"a line split over chunks", {a.substr(0, 10), a.substr(10, 7), a.substr(17) + "\n"}, {"c:A"}, false},
      {"a UTF-8 character split in two",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"\xd8", "\xb3\"}}]}\n"},
       {"c:\xd8\xb3"},
       false},
      {"reasoning first, empty strings give nothing",
       {R"(data: {"choices":[{"delta":{"content":"C","reasoning_content":"R"}}]})"
        "\n"
        R"(data: {"choices":[{"delta":{"content":"","reasoning_content":""}}]})"
        "\n"},
       {"r:R", "c:C"},
       false},
      {"only the first choice counts",
       {R"(data: {"choices":[{"delta":{"content":"1"}},{"delta":{"content":"2"}}]})"
        "\n"},
       {"c:1"},
       false},
      {"payloads that are not JSON objects are ignored",
       {"data: not json\ndata: [1,2]\ndata: \"text\"\n" + a + "\n"},
       {"c:A"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.chunks);
    // Success is required in every case, the one with broken JSON included: a payload that cannot
    // be used is skipped and does not end the stream.
    ASSERT_TRUE(p.status) << to_string(p.status.error());
    EXPECT_EQ(p.deltas, c.deltas);
    EXPECT_EQ(p.done, c.done);
  }
}

// A value of the wrong kind neither fails the stream nor clears an earlier good one. The speed 3
// survives the text "fast", the reason "length" survives the number 7, and the 30 tokens survive
// both -1 and 2.5.
TEST(ChatEventParserTest, FiguresAndFinishReason) {
  const Parsed p = parse({
      R"(data: {"choices":[{"delta":{},"finish_reason":null}],"timings":{"predicted_per_second":3}})"
      "\n",
      R"(data: {"choices":[{"delta":{},"finish_reason":"length"}],"timings":{"predicted_per_second":"fast"}})"
      "\n",
      R"(data: {"choices":[{"delta":{},"finish_reason":7}],"usage":{"completion_tokens":30}})"
      "\n",
      R"(data: {"choices":[],"usage":{"completion_tokens":-1}})"
      "\n",
      R"(data: {"usage":{"completion_tokens":2.5}})"
      "\n",
  });
  ASSERT_TRUE(p.status);
  EXPECT_EQ(p.finish_reason, "length");
  EXPECT_EQ(p.pps, 3.0);
  EXPECT_EQ(p.completion_tokens, 30u);
}

// The presence of the error key decides, not its value, so even null fails the feed. The value is
// written as compact JSON, which is why a plain string keeps its quotes.
TEST(ChatEventParserTest, ErrorsEndTheStream) {
  struct Case {
    const char* name;
    std::string line;
    std::string message;
  };
  // Serves both as the parser's credential and as part of the third case's error text, so that
  // case passes only if the text is replaced before it reaches the message.
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"null", R"(data: {"error":null})", "engine_error: null"},
      {"a string keeps its quotes", R"(data: {"error":"bad"})", R"(engine_error: "bad")"},
      {"the credential is redacted", R"(data: {"error":{"message":"key )" + key + R"("}})",
       R"(engine_error: {"message":"key [redacted]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The late delta is a complete line in the same chunk as the error. Finding no deltas shows
    // that feed() returns at the error line and does not work through the rest of the chunk.
    const Parsed p = parse({c.line + "\n" + R"(data: {"choices":[{"delta":{"content":"late"}}]})" + "\n"}, key);
    ASSERT_FALSE(p.status);
    EXPECT_EQ(to_string(p.status.error()), c.message);
    EXPECT_TRUE(p.deltas.empty());
  }
  // The value is 1002 characters as JSON, 1000 letters and two quotes, and is cut to 400. The size
  // is taken from the message field, so the code that to_string puts in front is not part of the
  // 400.
  const std::string long_error = R"(data: {"error":")" + std::string(1000, 'x') + "\"}\n";
  const Parsed cut = parse({long_error});
  ASSERT_FALSE(cut.status);
  EXPECT_EQ(cut.status.error().as<AppError::Coded>()->message.size(), 400u);
}

// The engine's refusal of a prompt larger than its context reads as
// message_too_long and carries its counts as data on the error, for a second,
// smaller prompt. The text says what the usable counts tell; a count left
// out, zero, negative, beyond 64 bits or not a number is no count. Any other
// error carries none.
TEST(ChatEventParserTest, AContextRefusalCarriesTheEngineCounts) {
  // Common to all refusals, whatever the counts. The words of a case follow it directly, so they
  // bring their own punctuation: a colon when the prompt's count is known, a comma when only the
  // context is.
  constexpr std::string_view kLead = "message_too_long: the message is too long for this model's context";
  struct Case {
    const char* name;
    std::string counts;  // the refusal's keys after "type"
    std::string words;   // after the lead
    std::optional<uint64_t> prompt_tokens;
    std::optional<uint64_t> context;
  };
  // 18446744073709551616 is one above UINT64_MAX, so the JSON library reads it as a floating-point
  // number and it is no more a count than 2368.5. The value one lower still fits and must come
  // through exactly, without a detour through double.
  const std::vector<Case> cases = {
      {"both counts", R"("n_prompt_tokens":2368,"n_ctx":2048)",
       ": the prompt has 2368 tokens, and the context holds 2048", 2368, 2048},
      {"the prompt's count left out", R"("n_ctx":2048)", ", which holds 2048 tokens", std::nullopt, 2048},
      {"the context left out", R"("n_prompt_tokens":2368)", ": the prompt has 2368 tokens", 2368, std::nullopt},
      {"both left out", "", "", std::nullopt, std::nullopt},
      {"a context of zero", R"("n_prompt_tokens":2368,"n_ctx":0)", ": the prompt has 2368 tokens", 2368,
       std::nullopt},
      {"a prompt of zero tokens", R"("n_prompt_tokens":0,"n_ctx":2048)", ", which holds 2048 tokens", std::nullopt,
       2048},
      {"negative counts", R"("n_prompt_tokens":-5,"n_ctx":-1)", "", std::nullopt, std::nullopt},
      {"counts beyond 64 bits", R"("n_prompt_tokens":18446744073709551616,"n_ctx":99999999999999999999999)", "",
       std::nullopt, std::nullopt},
      {"the largest 64-bit count", R"("n_prompt_tokens":18446744073709551615,"n_ctx":4096)",
       ": the prompt has 18446744073709551615 tokens, and the context holds 4096", UINT64_MAX, 4096},
      {"fractions and texts", R"("n_prompt_tokens":2368.5,"n_ctx":"2048")", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added only when keys follow. A stray one before the closing brace would make
    // the payload invalid JSON, which the parser ignores, and the case would then see no failure
    // at all.
    const std::string keys = c.counts.empty() ? "" : "," + c.counts;
    const Parsed p = parse({R"(data: {"error":{"code":400,"type":"exceed_context_size_error")" + keys + "}}\n"});
    ASSERT_FALSE(p.status);
    EXPECT_EQ(to_string(p.status.error()), std::string(kLead) + c.words);
    // The outer optional marks the error as a refusal and is set even when neither count is
    // usable; what is known is told by the two optionals inside it.
    const std::optional<ContextCounts>& counts = p.status.error().context_refusal();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->prompt_tokens, c.prompt_tokens);
    EXPECT_EQ(counts->context, c.context);
  }
  // Counts alone do not make a refusal: with another type the same keys are left in an ordinary
  // engine_error and no counts are attached.
  const Parsed other = parse({R"(data: {"error":{"type":"server_error","n_prompt_tokens":1,"n_ctx":2}})"
                              "\n"});
  ASSERT_FALSE(other.status);
  EXPECT_TRUE(other.status.error().is_coded("engine_error"));
  EXPECT_FALSE(other.status.error().context_refusal());
}

TEST(ChatEventParserTest, CapsALineWithoutLineFeed) {
  DeltaCallback ignore = [](const StreamDelta&) {};
  ChatEventParser parser(ignore, std::nullopt);
  const std::string mib(1 << 20, 'x');
  // Sixteen chunks of 1 MiB fill the buffer to exactly kMaxStreamLine, which is still allowed. The
  // single byte fed afterwards is the first to go over, so the limit itself is an accepted length.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(parser.feed(mib));
  Status over = parser.feed("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()), "engine_error: stream line longer than 16 MiB");
}

TEST(ChatEventParserTest, TokensPerSecond) {
  DeltaCallback ignore = [](const StreamDelta&) {};
  const std::string delta = R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                            "\n";
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += delta;

  // With neither an engine figure nor a usage report, each delta counts as one token: 20 over 4 s
  // gives 5.
  ChatEventParser counted(ignore, std::nullopt);
  ASSERT_TRUE(counted.feed(twenty));
  EXPECT_DOUBLE_EQ(*stream_tokens_per_second(counted, 4s), 5.0);

  // A reported token count outranks the number of deltas: 30 over 4 s gives 7.5, where the 20
  // deltas would give 5.
  ChatEventParser with_usage(ignore, std::nullopt);
  ASSERT_TRUE(with_usage.feed(twenty + R"(data: {"choices":[],"usage":{"completion_tokens":30}})"
                                       "\n"));
  EXPECT_DOUBLE_EQ(*stream_tokens_per_second(with_usage, 4s), 7.5);

  // Zero is a figure like any other. The engine's value wins because it was sent, not because it
  // is positive, so there is no fall back to 20 / 4.
  ChatEventParser engine_figure(ignore, std::nullopt);
  ASSERT_TRUE(engine_figure.feed(twenty + R"(data: {"timings":{"predicted_per_second":0}})"
                                          "\n"));
  EXPECT_EQ(stream_tokens_per_second(engine_figure, 4s), 0.0);

  // Without a single delta there is no speed, although 30 tokens over 4 s could be divided.
  ChatEventParser nothing(ignore, std::nullopt);
  ASSERT_TRUE(nothing.feed(R"(data: {"choices":[],"usage":{"completion_tokens":30}})"
                           "\n"));
  EXPECT_EQ(stream_tokens_per_second(nothing, 4s), std::nullopt);

  // An elapsed time of zero is raised to 0.001 s, so one delta gives 1 / 0.001 = 1000 and nothing
  // is divided by zero.
  ChatEventParser instant(ignore, std::nullopt);
  ASSERT_TRUE(instant.feed(delta));
  EXPECT_DOUBLE_EQ(*stream_tokens_per_second(instant, 0ns), 1000.0);
}

// The whole text is compared, so a change in key order fails as surely as a changed value. Numbers
// that JSON cannot express keep their key and become null, while the negative max_tokens is passed
// on as it is.
TEST(ChatCompletionBodyTest, KeysInOrderAndNonFiniteAsNull) {
  ChatRequest request{"m@Q4", {{"user", "Hi"}}, std::nan(""), INFINITY, -5};
  EXPECT_EQ(dump_compact(chat_completion_body(request)),
            R"({"max_tokens":-5,"messages":[{"content":"Hi","role":"user"}],"model":"m@Q4","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":null,"top_p":null})");
}

}  // namespace
}  // namespace zedevared_uzo::providers

namespace zedevared_uzo::providers {
namespace {

using zedevared_uzo::testing::kFakeEngine;

// The provider's chat_stream against the stand-in engine over real HTTP.
class ChatStreamTest : public ::testing::Test {
 protected:
  // Pins the hardware figures before the engine manager and the provider are built, so that the
  // memory profile follows from total and not from the computer running the tests. The default of
  // 16 GiB counts as a standard computer.
  explicit ChatStreamTest(uint64_t total = 16 * models::kGiB)
      : pinned_({platform::MemoryStatus{total, total * 3 / 4, 25}, 8, 4, "CPU"}) {
    // The tests write model files through std::ofstream, which does not create missing directories
    // and would fail without a sound.
    std::filesystem::create_directories(dir_ / "models");
    std::filesystem::create_directories(dir_ / "logs");
    http_ = *platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"});
    engine_ = std::make_shared<models::EngineManager>(dir_ / "logs", kFakeEngine, http_);
    // The provider shares the engine manager with the fixture, so stopping a server or taking a
    // snapshot through engine_ concerns the same processes that the provider uses.
    provider_ =
        std::make_unique<LocalProvider>(engine_, dir_ / "models", http_, std::unordered_map<std::string, uint32_t>{});
  }
  // Plays one scenario through the provider. Deltas are appended to the caller's vector and never
  // cleared here, so a test that runs twice with the same vector sees both runs together.
  Result<StreamSummary> run(const Json& scenario, std::vector<std::string>* deltas,
                            const CancellationToken& token = {}) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a server is started to read it.
    std::ofstream(dir_ / "models" / "m@F32.gguf") << scenario.dump();
    (void)engine_->stop_model_process(models::ServerRole::kChat);  // a fresh scenario each run
    DeltaCallback on_delta = [&](const StreamDelta& d) {
      deltas->push_back((d.kind == StreamDelta::Kind::kReasoning ? "r:" : "c:") + d.text);
    };
    return provider_->chat_stream({"m@F32", {{"user", "Hi"}}, 0.7, 0.9, 64}, on_delta, token);
  }

  // Members are destroyed in reverse order: the provider and the fixture's hold on the engine
  // manager go first, then the pinned figures, and the directory holding the models and logs last.
  // Keep the directory on top.
  zedevared_uzo::testing::TempDir dir_;
  models::ScopedHardwareFigures pinned_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<models::EngineManager> engine_;
  std::unique_ptr<LocalProvider> provider_;
};

TEST_F(ChatStreamTest, CrlfPingsAndSplitWrites) {
  const std::string arabic = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7";  // split inside its second letter below
  // The events are played in array order. The comment line and the one after [DONE] must leave no
  // trace, the split one must come out as a single delta, and the fourth kind, with an empty
  // delta, brings only the finish reason and the usage.
  Json events = Json::array({
      Json{{"raw", ": ping\r\n\r\n"}},
      Json{{"data", Json{{"choices", Json::array({Json{{"delta", {{"content", arabic}}}}})}}}, {"split_at", {3, 41}}},
      Json{{"data", Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})},
                         {"usage", {{"completion_tokens", 1}}}}}},
      Json{{"data", "[DONE]"}},
      Json{{"data", Json{{"choices", Json::array({Json{{"delta", {{"content", "after done"}}}}})}}}},
  });
  std::vector<std::string> deltas;
  auto summary = run(Json{{"chat", {{"crlf", true}, {"events", events}}}}, &deltas);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(deltas, std::vector<std::string>{"c:" + arabic});
  EXPECT_EQ(summary->finish_reason, "stop");
  EXPECT_EQ(summary->completion_tokens, 1u);
  // Only the presence of a speed is checked, because the time it is divided by is real and differs
  // from run to run.
  EXPECT_TRUE(summary->tokens_per_sec.has_value());
  EXPECT_EQ(provider_->activity()->active_chat_count(), 0u);
}

TEST_F(ChatStreamTest, ErrorStatusIsSanitisedAndNoDeltaIsNoSpeed) {
  std::vector<std::string> deltas;
  auto summary = run(Json{{"chat", {{"status", 500}, {"body", "bad key {key}"}}}}, &deltas);
  ASSERT_FALSE(summary);
  EXPECT_EQ(to_string(summary.error()), "engine_error: 500 Internal Server Error: bad key [redacted]");

  // The reply reports five tokens but carries no text. That is a success without a speed, and the
  // finish reason stays unset because no event named one.
  summary =
      run(Json{{"chat", {{"events", Json::array({Json{{"data", Json{{"usage", {{"completion_tokens", 5}}}}}}})}}}},
          &deltas);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->tokens_per_sec, std::nullopt);
  EXPECT_EQ(summary->finish_reason, std::nullopt);
}

// A refusal answered with status 400 whose body runs past 64 KiB (a long
// message before the counts) is still the refusal, counts and all.
TEST_F(ChatStreamTest, ALongRefusalBodyIsStillARefusal) {
  // The message alone is 102400 bytes and stands before the type and the counts. Reading only the
  // first 64 KiB would cut the JSON inside that message, and neither the type nor the counts could
  // be found.
  const Json body{{"error",
                   {{"code", 400},
                    {"message", std::string(100 * 1024, 'x')},
                    {"type", "exceed_context_size_error"},
                    {"n_prompt_tokens", 5000},
                    {"n_ctx", 4096}}}};
  std::vector<std::string> deltas;
  auto summary = run(Json{{"chat", {{"status", 400}, {"body", body.dump()}}}}, &deltas);
  ASSERT_FALSE(summary);
  // The wording is the same as for a refusal that arrives as a stream event, so callers need not
  // know which way the engine answered.
  EXPECT_EQ(to_string(summary.error()),
            "message_too_long: the message is too long for this model's context: the prompt has 5000 tokens, and the "
            "context holds 4096");
  ASSERT_TRUE(summary.error().context_refusal());
  EXPECT_EQ(summary.error().context_refusal()->prompt_tokens, 5000u);
}

// The engine's process ends while it answers: the connection breaks after
// the first delta, and the failure names the engine, not the network.
TEST_F(ChatStreamTest, AnEngineThatDiesMidStreamIsEngineStopped) {
  // The pause leaves time for the first delta to be read before the process exits, which makes
  // this an end in the middle of an answer and not one before any text.
  Json events = Json::array({Json{{"data", Json{{"choices", Json::array({Json{{"delta", {{"content", "Half"}}}}})}}}},
                             Json{{"delay_ms", 50}}, Json{{"exit", 1}}});
  std::vector<std::string> deltas;
  auto summary = run(Json{{"chat", {{"events", events}}}}, &deltas);
  ASSERT_FALSE(summary);
  EXPECT_EQ(to_string(summary.error()),
            "engine_stopped: the model's engine stopped while answering; send again to restart it");
  // Exactly one delta: once text has reached the callback the request is not repeated by itself,
  // since a second answer would be added to the half already shown.
  EXPECT_EQ(deltas, std::vector<std::string>{"c:Half"});
  EXPECT_EQ(provider_->activity()->active_chat_count(), 0u);

  // Sent again, the engine is started anew and answers.
  std::ofstream(dir_ / "models" / "m@F32.gguf") << "{}";
  deltas.clear();
  // Called directly because run() would stop the chat server first. Here the provider itself has
  // to cope with a process that ended on its own.
  summary = provider_->chat_stream({"m@F32", {{"user", "Hi"}}, 0.7, 0.9, 64},
                                   [&](const StreamDelta& d) { deltas.push_back(d.text); }, {});
  ASSERT_TRUE(summary) << to_string(summary.error());
}

// The engine ends right after it refuses a prompt: the next request finds
// its port closed (or the process gone) and is answered by a server started
// again.
TEST_F(ChatStreamTest, AServerGoneAfterRefusingIsStartedAgainForTheNextRequest) {
  // With every character counted as a token, the prompt of 40000 characters overruns the context
  // while "Hi" fits. One scenario can thus refuse and answer in turn, and the process ends after
  // each refusal.
  std::ofstream(dir_ / "models" / "m@F32.gguf")
      << Json{{"count_chars_as_tokens", {{"ascii", 1}, {"other", 1}}}, {"exit_after_refusing", true}}.dump();
  (void)engine_->stop_model_process(models::ServerRole::kChat);
  std::string reply;
  const DeltaCallback on_delta = [&](const StreamDelta& d) { reply += d.text; };
  // Each round leaves a live server behind, the one that answered "Hi". The next round's refusal
  // ends that one in turn, so the restart is tested repeatedly and not just on a first start.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto refused = provider_->chat_stream({"m@F32", {{"user", std::string(40000, 'x')}}, 0.7, 0.9, 64}, on_delta, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().context_refusal()) << to_string(refused.error());
    reply.clear();
    auto answered = provider_->chat_stream({"m@F32", {{"user", "Hi"}}, 0.7, 0.9, 64}, on_delta, {});
    ASSERT_TRUE(answered) << to_string(answered.error());
    // The reply is compared as a whole, so an answer delivered twice would fail too.
    EXPECT_EQ(reply, "Hello from the stand-in.");
  }
}

// An engine that answers with a head (and perhaps an event without text) and
// then ends has shown the person nothing: the request is sent once more to a
// server started again. A second such end is the engine stopping.
TEST_F(ChatStreamTest, AnEngineGoneBeforeTheFirstDeltaIsStartedAgainOnce) {
  // A delta with a role but no content never reaches the callback, so after this event the person
  // has still seen nothing and a repeat is allowed.
  const Json role_only{{"data", Json{{"choices", Json::array({Json{{"delta", {{"role", "assistant"}}}}})}}}};
  const Json answer{{"data", Json{{"choices", Json::array({Json{{"delta", {{"content", "Again"}}}}})}}}};
  const std::string marker = (dir_ / "ended-once").string();
  // Ends the process only while the marker file does not exist yet. The restarted server plays the
  // same events, finds the marker, passes over this one and goes on to the answer.
  const Json ends_once{{"exit", 1}, {"marker", marker}};
  struct Case {
    const char* name;
    Json events;
    std::vector<std::string> deltas;
  };
  // The last case has an exit without a marker, so the second server ends as well. Only one repeat
  // is made, and the failure is then reported.
  for (const Case& c : {Case{"a head alone", Json::array({ends_once, answer}), {"c:Again"}},
                        Case{"an event without text", Json::array({role_only, ends_once, answer}), {"c:Again"}},
                        Case{"ends every time", Json::array({role_only, Json{{"exit", 1}}}), {}}}) {
    SCOPED_TRACE(c.name);
    // A marker left by the previous case would turn the exit off, and the case would pass without
    // any restart.
    std::filesystem::remove(marker);
    std::vector<std::string> deltas;
    auto summary = run(Json{{"chat", {{"events", c.events}}}}, &deltas);
    EXPECT_EQ(deltas, c.deltas);
    const std::string outcome = summary ? std::string("answered") : to_string(summary.error());
    EXPECT_EQ(outcome, c.deltas.empty()
                           ? "engine_stopped: the model's engine stopped while answering; send again to restart it"
                           : "answered");
    // The slot must be free after a repeat that succeeded and after one that failed.
    EXPECT_EQ(provider_->activity()->active_chat_count(), 0u);
  }
}

TEST_F(ChatStreamTest, ACancelledTokenEndsTheStreamAsSuccess) {
  // Fifty deltas 100 ms apart last about five seconds, so seeing just one of them means that the
  // cancellation cut the stream short.
  Json events = Json::array();
  for (int i = 0; i < 50; ++i) {
    events.push_back(Json{{"data", Json{{"choices", Json::array({Json{{"delta", {{"content", "x"}}}}})}}}});
    events.push_back(Json{{"delay_ms", 100}});
  }
  CancellationToken token;
  std::vector<std::string> deltas;
  std::ofstream(dir_ / "models" / "m@F32.gguf") << Json{{"chat", {{"events", events}}}}.dump();
  // Cancels from inside the first delta, while the request is still under way. run() cannot be
  // used here, because its own callback only collects.
  DeltaCallback on_delta = [&](const StreamDelta& d) {
    deltas.push_back(d.text);
    token.cancel();
  };
  auto summary = provider_->chat_stream({"m@F32", {{"user", "Hi"}}, 0.7, 0.9, 64}, on_delta, token);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_EQ(summary->finish_reason, "cancelled");
  // A cancelled stream still gets a speed, since a delta had arrived before it ended.
  EXPECT_TRUE(summary->tokens_per_sec.has_value());
  EXPECT_EQ(deltas.size(), 1u);

  // Already cancelled before the call: the server is still made ready, then
  // the stream ends at once.
  auto again = provider_->chat_stream({"m@F32", {{"user", "Hi"}}, 0.7, 0.9, 64}, on_delta, token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->finish_reason, "cancelled");
  EXPECT_EQ(provider_->activity()->active_chat_count(), 0u);
}

// The counterpart of the low-memory test: at 16 GiB a chat neither waits for the embedding slot
// nor stops the embedding server.
TEST_F(ChatStreamTest, StandardComputerKeepsTheEmbeddingServer) {
  std::ofstream(dir_ / "models" / "emb@F32.gguf") << "{}";
  auto embedded = provider_->embed("emb@F32", {"a"}, {});
  ASSERT_TRUE(embedded) << to_string(embedded.error());
  // The guard stays in a named variable so that the slot is held while the chat runs; a discarded
  // result would give it back at once.
  auto indexing = provider_->activity()->try_acquire_embedding_slot(true);
  std::vector<std::string> deltas;
  ASSERT_TRUE(run(Json::object(), &deltas));
  EXPECT_TRUE(engine_->engine_snapshot().embedding.has_value());
}

// The same fixture with 8 GiB, few enough to count as low memory, where chat and embedding servers
// do not run side by side.
class LowMemoryChatStreamTest : public ChatStreamTest {
 protected:
  LowMemoryChatStreamTest() : ChatStreamTest(8 * models::kGiB) {}
};

TEST_F(LowMemoryChatStreamTest, MakesRoomAndRefusesWhileIndexing) {
  std::ofstream(dir_ / "models" / "emb@F32.gguf") << "{}";
  auto embedded = provider_->embed("emb@F32", {"a"}, {});
  ASSERT_TRUE(embedded) << to_string(embedded.error());
  // Makes sure the embedding server is running beforehand; otherwise its absence at the end would
  // prove nothing.
  ASSERT_TRUE(engine_->engine_snapshot().embedding.has_value());
  std::vector<std::string> deltas;
  {
    // Held only to the end of this block. The chat after the block is the same request, so the
    // freed slot is what turns the refusal into an answer.
    auto indexing = provider_->activity()->try_acquire_embedding_slot(true);
    auto refused = run(Json::object(), &deltas);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().as<AppError::Coded>()->code, std::string_view("embedding_busy"));
  }
  auto summary = run(Json::object(), &deltas);
  ASSERT_TRUE(summary) << to_string(summary.error());
  EXPECT_FALSE(engine_->engine_snapshot().embedding.has_value());  // stopped to make room
  EXPECT_FALSE(provider_->activity()->process_cleanup_failed());
}

}  // namespace
}  // namespace zedevared_uzo::providers
