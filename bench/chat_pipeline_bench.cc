// A reply through the whole pipeline (send_message on the real dispatcher, a
// test profile, the provider, the event parser and the channel) beside the
// same completion requested directly over HTTP from the same running server.
// The real engine (scripts/build-engine.sh) runs the looping tiny model, so
// both generate exactly max_tokens tokens. Figures: content tokens per second
// delivered (deltas over the time from the first to the last delta), and the
// time to the first content event beside the direct time to the first token.
//
// Usage: rz_bench_chat_pipeline [runs]   (default 9)
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "support/command_harness.h"
#include "app/state.h"
#include "bench_support.h"
#include "chat/prompt.h"
#include "commands/command_table.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "providers/chat_stream.h"
#include "providers/launch_planning.h"
#include "support/tiny_gguf.h"

namespace zu = zedevared_uzo;
using zu::bench::check;
using zu::bench::Clock;

namespace {

constexpr int64_t kMaxTokens = 512;

struct Figures {
  double first_ms = 0;      // request (or command) start to the first content
  double tokens_per_s = 0;  // deltas / (last delta - first delta)
  size_t deltas = 0;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

Figures figures_of(Clock::time_point start, const std::vector<Clock::time_point>& at) {
  Figures f;
  f.deltas = at.size();
  if (at.empty()) return f;
  f.first_ms = ms_between(start, at.front());
  const double span = ms_between(at.front(), at.back()) / 1000.0;
  f.tokens_per_s = span > 0 ? static_cast<double>(at.size() - 1) / span : 0;
  return f;
}

// Content events timed as they reach the channel.
class TimingChannel final : public zu::app::Channel {
 public:
  void send(const zu::Json& event) override {
    std::lock_guard lock(mutex_);
    if (event["type"] == "content") at_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> at_;
};

Figures through_pipeline(zu::app::CommandHarness& h, const std::string& conversation) {
  auto channel = std::make_shared<TimingChannel>();
  auto reply = std::make_shared<zu::app::TestReply>();
  zu::app::IpcRequest request{
      "send_message",
      zu::Json{{"conversationId", conversation}, {"content", "Go on."}, {"onEvent", zu::Json{{"__channel__", 1}}}},
      [channel](std::string_view) -> std::shared_ptr<zu::app::Channel> { return channel; }, reply};
  const auto start = Clock::now();
  h.dispatcher().invoke(std::move(request));
  const auto answered = reply->wait(std::chrono::minutes(5));
  if (answered.kind != zu::app::Answered::Kind::kOk) zu::bench::die("send_message: " + answered.value.dump());
  return figures_of(start, channel->times());
}

Figures direct(zu::state::AppState& st, const std::string& key) {
  zu::providers::LocalProvider& provider = *st.local_provider;
  const auto assessment = check(zu::providers::plan_chat_server(provider, key), "plan");
  auto options = zu::providers::server_options_for(provider, zu::models::ServerRole::kChat, key);
  options.context = assessment.launch_context;
  const auto endpoint = check(st.engine->ensure_engine(zu::models::ServerRole::kChat, options), "engine");
  auto request = zu::models::local_request(endpoint, "/v1/chat/completions");
  request.headers.emplace_back("Content-Type", "application/json");
  // The prompt the pipeline sends for the first message of a conversation.
  zu::providers::ChatRequest chat{
      key, {{"system", std::string(zu::chat::kQuestionRule)}, {"user", "Go on."}}, 0.7, 0.9, kMaxTokens};
  request.body = zu::dump_compact(zu::providers::chat_completion_body(chat));

  std::vector<Clock::time_point> at;
  zu::providers::DeltaCallback on_delta = [&](const zu::providers::StreamDelta& d) {
    if (d.kind == zu::providers::StreamDelta::Kind::kContent) at.push_back(Clock::now());
  };
  zu::providers::ChatEventParser parser(on_delta, endpoint.credential);
  const auto start = Clock::now();
  check(st.http->stream(
            request, nullptr, [](const zu::platform::HttpResponseHead&) -> zu::Status { return {}; },
            [&](std::string_view bytes) { return parser.feed(bytes); }),
        "direct request");
  return figures_of(start, at);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::filesystem::path real = RZ_REAL_LLAMA_SERVER;
  if (!std::filesystem::exists(real)) zu::bench::die("the real engine is not built (scripts/build-engine.sh)");
  // A computer with room to spare, so that no memory rule interferes.
  zu::models::HardwareFigures hw;
  hw.memory = zu::platform::MemoryStatus{16 * zu::models::kGiB, 12 * zu::models::kGiB, 25};
  hw.logical_cores = 8;
  hw.counted_cores = 4;
  zu::models::ScopedHardwareFigures pinned(hw);

  zu::app::CommandHarness h(zu::commands::command_table());
  zu::state::AppState& st = h.state();
  st.engine->set_config({real, real, zu::models::EngineBackend::kCpu});
  st.engine->publish_ready(true);
  const std::string key = "loop@F32";
  zu::testing::write_tiny_gguf(st.models_dir / (key + ".gguf"), zu::testing::TinyModelKind::kLoop);
  check(zu::db::store_setting(st.db, "activeModel", key), "setting");
  zu::db::Assistant assistant;
  assistant.id = "bench";
  assistant.name = "Bench";
  assistant.max_tokens = kMaxTokens;
  check(zu::db::with_database(st.db, [&](zu::db::Connection& c) { return zu::db::save_assistant(c, assistant); }),
        "assistant");
  // A new conversation per reply, so that both prompts are the same.
  const auto new_conversation = [&] {
    return h.call("create_conversation", R"({"assistantId":"bench"})").answer.value["id"].get<std::string>();
  };

  through_pipeline(h, new_conversation());  // starts the server and warms it
  std::vector<double> pipe_tps, pipe_first, direct_tps, direct_first;
  for (int i = 0; i < runs; ++i) {
    const Figures d = direct(st, key);
    const Figures p = through_pipeline(h, new_conversation());
    direct_tps.push_back(d.tokens_per_s);
    direct_first.push_back(d.first_ms);
    pipe_tps.push_back(p.tokens_per_s);
    pipe_first.push_back(p.first_ms);
    std::printf(
        "  run %d: pipeline %zu deltas %.0f tok/s, first content %.1f ms | direct %zu deltas %.0f tok/s, "
        "first token %.1f ms\n",
        i + 1, p.deltas, p.tokens_per_s, p.first_ms, d.deltas, d.tokens_per_s, d.first_ms);
  }
  std::printf("chat pipeline vs direct HTTP, real engine, tiny looping model, %lld tokens, %d runs (medians)\n",
              static_cast<long long>(kMaxTokens), runs);
  std::printf("  tokens/s to the channel: %.0f (direct baseline %.0f, ratio %.3f)\n", median(pipe_tps),
              median(direct_tps), median(direct_tps) > 0 ? median(pipe_tps) / median(direct_tps) : 0);
  std::printf("  time to first content event: %.1f ms (direct first token %.1f ms, ratio %.2f)\n", median(pipe_first),
              median(direct_first), median(direct_first) > 0 ? median(pipe_first) / median(direct_first) : 0);
  return 0;
}
