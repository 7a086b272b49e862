// How soon a stop ends a reply with web search on: the time from cancelling
// the turn to the command's answer, for a stop while the first engine holds
// its answer (the search), while the query planner streams, and, as the
// baseline, while the reply itself streams. The stand-in engine and the
// stand-in search hosts stall for 30 s, so every figure is the stop path.
// The goal is well under 200 ms for the first two.
//
// Usage: rz_bench_web_stop [runs]   (default 9)
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/state.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "support/command_harness.h"
#include "support/stand_in_web.h"

namespace zu = zedevared_uzo;
using zu::Json;
using zu::bench::Clock;

namespace {

const std::filesystem::path kFake = RZ_FAKE_LLAMA_SERVER;
// How long a turn may take to reach the stage it is stopped in.
constexpr std::chrono::seconds kReachWithin{20};

// Cancels the turn when `trigger` says an event shows the stage to stop in.
class StopChannel final : public zu::app::Channel {
 public:
  StopChannel(std::function<bool(const Json&)> trigger, std::function<void()> stop)
      : trigger_(std::move(trigger)), stop_(std::move(stop)) {}
  void send(const Json& event) override {
    if (trigger_(event) && !stopped_at_) {  // a trigger-less channel never reads the time
      stopped_at_ = Clock::now();
      stop_();
    }
  }
  std::optional<Clock::time_point> stopped_at_;

 private:
  std::function<bool(const Json&)> trigger_;
  std::function<void()> stop_;
};

Json slow_events(const Json& first) {
  Json events = Json::array({first});
  for (int i = 0; i < 300; ++i) events.push_back(Json{{"delay_ms", 100}});
  return events;
}

Json content(const std::string& text) {
  return Json{{"data", Json{{"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", text}}}}})}}}};
}

// How a turn is stopped: when an event shows the stage, or (no trigger) as
// soon as the engine has received `chat_requests` chat requests and the
// search hosts `web_requests` more requests.
struct StopAt {
  std::function<bool(const Json&)> event;
  size_t chat_requests = 0;
  size_t web_requests = 0;
};

class Bench {
 public:
  Bench() : pinned_(figures()) {
    h_.state().engine->set_config({kFake, kFake, zu::models::EngineBackend::kCpu});
    h_.state().engine->publish_ready(true);
    h_.state().web_env = web_.env();
    web_.set_brave({200, "text/html", zu::testing::brave_fixture({{"Gold", "http://pages.example/g", "Gold"}}),
                    std::chrono::seconds(30)});
  }

  // Milliseconds from the stop to the command's answer for a turn in a new
  // conversation (after one earlier exchange without web search when
  // `earlier`), web search on or off.
  double stop_ms(Json scenario, const std::string& key, bool earlier, bool web, const StopAt& at) {
    const auto record = h_.paths().root / (key + ".jsonl");
    scenario["record_file"] = record.string();
    std::ofstream(h_.state().models_dir / (key + ".gguf")) << scenario.dump();
    zu::bench::check(zu::db::store_setting(h_.state().db, "activeModel", key), "activeModel");
    const std::string id = h_.call("create_conversation").answer.value["id"];
    if (earlier) send(id, std::make_shared<StopChannel>([](const Json&) { return false; }, [] {}))->wait();
    h_.call_json("set_conversation_web_search", Json{{"id", id}, {"enabled", web}});
    auto stop = [this, id] { h_.state().generations.cancel_by_key(id); };
    auto channel = std::make_shared<StopChannel>(
        at.event ? at.event : [](const Json&) { return false; }, stop);
    const size_t web_before = web_.requests().size();
    auto reply = send(id, channel);
    if (!at.event) {
      const auto deadline = Clock::now() + kReachWithin;
      while (requests(record) < at.chat_requests || web_.requests().size() < web_before + at.web_requests) {
        if (Clock::now() > deadline) {
          stop();
          zu::bench::die(key + ": the turn did not reach its stage (engine " + std::to_string(requests(record)) +
                         " of " + std::to_string(at.chat_requests) + " requests, search hosts " +
                         std::to_string(web_.requests().size() - web_before) + " of " +
                         std::to_string(at.web_requests) + ") within " + std::to_string(kReachWithin.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      channel->stopped_at_ = Clock::now();
      stop();
    }
    const zu::app::Answered answer = reply->wait(std::chrono::seconds(60));
    if (!channel->stopped_at_) zu::bench::die(key + ": the turn was never stopped");
    if (answer.kind == zu::app::Answered::Kind::kRefused) zu::bench::die(key + ": " + answer.value.dump());
    return std::chrono::duration<double, std::milli>(Clock::now() - *channel->stopped_at_).count();
  }

 private:
  static zu::models::HardwareFigures figures() {
    zu::models::HardwareFigures f;
    f.memory = zu::platform::MemoryStatus{16 * zu::models::kGiB, 12 * zu::models::kGiB, 25};
    f.logical_cores = 8;
    f.counted_cores = 4;
    f.cpu_brand = "Bench CPU";
    return f;
  }

  static size_t requests(const std::filesystem::path& record) {
    std::ifstream in(record);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::shared_ptr<zu::app::TestReply> send(const std::string& id, std::shared_ptr<zu::app::Channel> channel) {
    auto reply = std::make_shared<zu::app::TestReply>();
    h_.dispatcher().invoke(zu::app::IpcRequest{
        "send_message",
        Json{{"conversationId", id}, {"content", "What is the gold price?"}, {"onEvent", Json{{"__channel__", 1}}}},
        [channel](std::string_view) -> std::shared_ptr<zu::app::Channel> { return channel; }, reply});
    return reply;
  }

  zu::models::ScopedHardwareFigures pinned_;
  zu::app::CommandHarness h_{zu::commands::command_table()};
  zu::testing::StandInWeb web_;
};

void print_row(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s median %8.1f ms   worst %8.1f ms\n", name, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  Bench bench;
  const Json answer = Json{{"events", Json::array({content("Earlier answer."), Json{{"data", "[DONE]"}}})}};
  const Json stalled = Json{{"events", slow_events(content("gold"))}};
  std::vector<double> search, planner, stream;
  for (int i = 0; i < runs; ++i) {
    const std::string n = std::to_string(i);
    // A first question: no planner; the first engine has the request and
    // stalls.
    search.push_back(bench.stop_ms(Json::object(), "search" + n + "@F32", false, true, {{}, 0, 1}));
    // A second question: the planner streams one delta and stalls.
    planner.push_back(bench.stop_ms(Json{{"script", Json::array({answer, stalled})}}, "planner" + n + "@F32", true,
                                    true, {{}, 2, 0}));
    // The baseline: web search off, the reply streams one delta and stalls.
    stream.push_back(bench.stop_ms(Json{{"chat", stalled}}, "stream" + n + "@F32", false, false,
                                   {[](const Json& e) { return e["type"] == "content"; }}));
  }
  std::printf("stop to answer, %d runs each (goal for the web stage: under 200 ms)\n", runs);
  print_row("stop during the search", search);
  print_row("stop while the planner streams", planner);
  print_row("baseline: stop while the reply streams", stream);
  return 0;
}
