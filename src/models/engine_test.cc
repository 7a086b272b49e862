#include "models/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "models/memory_assessment.h"
#include "support/bound_port.h"
#include "support/loopback_server.h"
#include "support/port_stealer.h"
#include "support/real_engine.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::models {
namespace {

using namespace std::chrono_literals;
using zedevared_uzo::testing::read_text;
using zedevared_uzo::testing::TempDir;
using zedevared_uzo::testing::write_text;

using zedevared_uzo::testing::http_client;
using zedevared_uzo::testing::kFakeEngine;

// Whether something answers /health on the port (any status).
bool port_answers(uint16_t port) {
  platform::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  r.timeout = 2s;
  return http_client()->fetch(r).has_value();
}

// A start's error for an assertion's message; empty when it started.
template <class T>
std::string start_error(const Result<T>& started) {
  return started ? std::string() : to_string(started.error());
}

uint16_t port_of(const LocalEndpoint& e) {
  return static_cast<uint16_t>(std::stoi(e.base_url.substr(e.base_url.rfind(':') + 1)));
}

std::vector<fs::path> key_files(const fs::path& logs) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs / "keys", ec)) out.push_back(e.path());
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs()); }

  fs::path logs() const { return dir_ / "logs"; }

  std::unique_ptr<EngineManager> manager(std::optional<fs::path> binary = kFakeEngine,
                                         std::chrono::milliseconds ready_deadline = 20s,
                                         std::chrono::milliseconds exit_wait = 3s) {
    EngineTimings t;
    t.readiness_wait = 2s;
    t.ready_deadline = ready_deadline;
    t.probe_interval = 50ms;
    t.exit_wait = exit_wait;
    return std::make_unique<EngineManager>(logs(), std::move(binary), http_client(), t);
  }

  // A scenario for the stand-in, passed to it as the model file.
  fs::path scenario(const Json& s) {
    const fs::path p = dir_ / ("model-" + std::to_string(++count_) + ".gguf");
    write_text(p, s.dump());
    return p;
  }

  static ServerOptions options(fs::path model, std::string key = "qwen3-4b-instruct-2507@Q4_K_M",
                               uint32_t threads = 0) {
    return ServerOptions{std::move(key), std::move(model), 4096, threads};
  }

  TempDir dir_;
  int count_ = 0;
};

TEST_F(EngineTest, StartsThroughTheLaunchPathAndAnswersAfterLoading) {
  auto m = manager();
  const fs::path argv_file = dir_ / "argv.json";
  const fs::path record = dir_ / "requests.jsonl";
  const fs::path health = dir_ / "health.jsonl";
  const auto model = scenario({{"load_ms", 400},
                               {"argv_file", argv_file.string()},
                               {"record_file", record.string()},
                               {"health_file", health.string()}});
  auto endpoint = m->ensure_engine(ServerRole::kChat, options(model, "qwen3-4b-instruct-2507@Q4_K_M", 1));
  ASSERT_TRUE(endpoint) << to_string(endpoint.error());
  ASSERT_TRUE(endpoint->credential);
  const std::string credential = *endpoint->credential;
  EXPECT_EQ(credential.size(), 64u);
  EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos);
  const uint16_t port = port_of(*endpoint);
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:" + std::to_string(port));

  // The credential file: private, in a private folder, one line, named by role.
  const auto keys = key_files(logs());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].filename().string().starts_with("llama-chat-"));
  EXPECT_EQ(keys[0].filename().string().size(), std::string("llama-chat-.key").size() + 32);
  EXPECT_EQ(read_text(keys[0]), credential + "\n");
  EXPECT_EQ(fs::status(keys[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(logs() / "keys").permissions() & fs::perms::all, fs::perms::owner_all);

  // The stand-in accepted exactly the arguments the command line builds.
  const Json argv = Json::parse(read_text(argv_file));
  LaunchSpec spec{model, "qwen3-4b-instruct-2507@Q4_K_M", keys[0], 4096, 1, port, false, false};
  EXPECT_EQ(argv.get<std::vector<std::string>>(), build_engine_arguments(spec));
  EXPECT_NE(read_text(logs() / "llama-chat.log").find("fake-llama-server: argv:"), std::string::npos);
  EXPECT_EQ(read_text(logs() / "llama-chat.log").find(credential), std::string::npos);

  // Requests built by local_request carry the credential; others are refused.
  auto request = local_request({endpoint->base_url + "/", endpoint->credential}, "/v1/embeddings");
  EXPECT_EQ(request.url, endpoint->base_url + "/v1/embeddings");
  request.body = R"({"input":["a"],"model":"m"})";
  auto answer = m->http().fetch(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.status, 200);
  auto anonymous = m->http().fetch(local_request({endpoint->base_url, std::nullopt}, "/v1/embeddings"));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->head.status, 401);
  EXPECT_NE(read_text(record).find("Bearer " + credential), std::string::npos);
  // The health probes carry no credential: the port is public until it is known to be the server's.
  std::istringstream probes(read_text(health));
  int probe_count = 0;
  for (std::string line; std::getline(probes, line); ++probe_count) {
    EXPECT_EQ(Json::parse(line)["authorization"], "") << line;
  }
  EXPECT_GE(probe_count, 1);

  const Json status = get_engine_status(*m);
  EXPECT_EQ(dump_compact(status),
            dump_compact(Json::parse(R"({"available":true,"ready":true,"binary":")" + kFakeEngine.string() +
                                     R"(","backend":"cpu","chat":{"modelKey":"qwen3-4b-instruct-2507@Q4_K_M","port":)" +
                                     std::to_string(port) + R"(},"embedding":null})")));
  EXPECT_TRUE(server_rss(*m, ServerRole::kChat).has_value());
  EXPECT_FALSE(server_rss(*m, ServerRole::kEmbedding).has_value());
}

TEST_F(EngineTest, AServerThatExitsWhileLoadingReportsItsLogTail) {
  auto m = manager();
  Json lines = Json::array();
  for (int i = 1; i <= 9; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("bad key {key} in use");
  auto r =
      m->ensure_engine(ServerRole::kChat, options(scenario({{"exit_before_ready", {{"code", 3}, {"lines", lines}}}})));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_coded("engine_failed"));
  const std::string text = to_string(r.error());
  EXPECT_EQ(text,
            "engine_failed: llama-server exited (exit code: 3): line 3\nline 4\nline 5\nline 6\nline 7\nline 8\n"
            "line 9\nbad key [redacted] in use");
  EXPECT_TRUE(key_files(logs()).empty());

  auto few =
      m->ensure_engine(ServerRole::kEmbedding,
                       options(scenario({{"exit_before_ready", {{"signal", 9}, {"lines", {"only line"}}}}}), "e@Q8_0"));
  ASSERT_FALSE(few);
  const std::string head = "engine_failed: llama-server exited (signal: 9): ";
  const std::string few_text = to_string(few.error());
  ASSERT_TRUE(few_text.starts_with(head)) << few_text;
  // The stand-in writes its argument line first, then the one line.
  EXPECT_TRUE(few_text.ends_with("\nonly line")) << few_text;
  EXPECT_EQ(std::count(few_text.begin(), few_text.end(), '\n'), 1);
}

TEST_F(EngineTest, AServerThatNeverGetsReadyIsKilledAtTheDeadline) {
  auto m = manager(kFakeEngine, 1500ms);
  const fs::path argv_file = dir_ / "argv.json";
  auto r = m->ensure_engine(ServerRole::kChat,
                            options(scenario({{"never_ready", true}, {"argv_file", argv_file.string()}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "engine_failed: timed out while loading the model");
  EXPECT_TRUE(key_files(logs()).empty());
  const auto argv = Json::parse(read_text(argv_file)).get<std::vector<std::string>>();
  const auto port = static_cast<uint16_t>(std::stoi(*(std::find(argv.begin(), argv.end(), "--port") + 1)));
  EXPECT_FALSE(port_answers(port));
  EXPECT_EQ(get_engine_status(*m)["chat"], Json(nullptr));
}

TEST_F(EngineTest, ACancelledStartKillsTheServerAndRemovesItsKey) {
  auto m = manager();
  const fs::path argv_file = dir_ / "argv.json";
  CancellationToken token;
  std::thread canceller([&] {
    while (!fs::exists(argv_file)) std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  auto r = m->ensure_engine(ServerRole::kChat,
                            options(scenario({{"never_ready", true}, {"argv_file", argv_file.string()}})), &token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_coded("cancelled"));
  EXPECT_TRUE(key_files(logs()).empty());
  const auto argv = Json::parse(read_text(argv_file)).get<std::vector<std::string>>();
  EXPECT_FALSE(port_answers(static_cast<uint16_t>(std::stoi(*(std::find(argv.begin(), argv.end(), "--port") + 1)))));
  EXPECT_FALSE(m->server_pid(ServerRole::kChat));
}

// A start abandoned while it loads, in place of a running server of other
// options: the replaced server stays stopped and the slot empty, nothing of
// the abandoned start is left, and its locks are free for the next start.
TEST_F(EngineTest, AnAbandonedStartReleasesItsLocksAndLeavesTheSlotEmpty) {
  auto m = manager();
  ASSERT_TRUE(m->ensure_engine(ServerRole::kChat, options(scenario({}), "old@Q4_K_M")));
  const std::optional<int> old_pid = m->server_pid(ServerRole::kChat);
  ASSERT_TRUE(old_pid);

  const fs::path argv_file = dir_ / "argv.json";
  CancellationToken token;
  auto start = std::async(std::launch::async, [&] {
    return m->ensure_engine(ServerRole::kChat,
                            options(scenario({{"never_ready", true}, {"argv_file", argv_file.string()}})), &token);
  });
  while (!fs::exists(argv_file) && start.wait_for(10ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(fs::exists(argv_file)) << start_error(start.get());
  token.cancel();
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  const auto abandoned = start.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(to_string(abandoned.error()), "cancelled: the model server start was cancelled");

  EXPECT_FALSE(platform::process_is_alive(*old_pid));
  EXPECT_FALSE(m->server_pid(ServerRole::kChat));
  EXPECT_EQ(get_engine_status(*m)["chat"], Json(nullptr));
  EXPECT_TRUE(key_files(logs()).empty());
  // The slot lock and the start lock are free: both roles start at once.
  auto next = std::async(std::launch::async, [&] {
    { auto slot = m->hold_slot(ServerRole::kChat); }
    auto chat = m->ensure_engine(ServerRole::kChat, options(scenario({}), "next@Q4_K_M"));
    auto embedding = m->ensure_engine(ServerRole::kEmbedding, options(scenario({}), "e@Q8_0"));
    return start_error(chat) + start_error(embedding);
  });
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(next.get(), "");
  EXPECT_TRUE(m->server_pid(ServerRole::kChat));
}

// A start stopped before it could begin (another start holds the start
// lock, or the engine is not ready yet) returns "cancelled" without waiting
// and starts nothing.
TEST_F(EngineTest, AStartStoppedBeforeItBeginsStartsNothing) {
  auto m = manager();
  const fs::path loading_argv = dir_ / "loading-argv.json";
  CancellationToken loading_token;
  auto loading = std::async(std::launch::async, [&] {
    return m->ensure_engine(ServerRole::kEmbedding,
                            options(scenario({{"never_ready", true}, {"argv_file", loading_argv.string()}}), "e@Q8_0"),
                            &loading_token);
  });
  while (!fs::exists(loading_argv) && loading.wait_for(10ms) != std::future_status::ready) {
  }
  ASSERT_TRUE(fs::exists(loading_argv)) << start_error(loading.get());

  const fs::path argv_file = dir_ / "argv.json";
  CancellationToken stopped;
  stopped.cancel();
  auto waiting = std::async(std::launch::async, [&] {
    return m->ensure_engine(ServerRole::kChat, options(scenario({{"argv_file", argv_file.string()}})), &stopped);
  });
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(start_error(waiting.get()), "cancelled: the model server start was cancelled");
  EXPECT_NE(loading.wait_for(0s), std::future_status::ready) << "it waited for the other start";
  loading_token.cancel();
  EXPECT_FALSE(loading.get());

  // Not ready: the readiness wait ends at the stop.
  m->publish_ready(false);
  auto not_ready =
      m->ensure_engine(ServerRole::kChat, options(scenario({{"argv_file", argv_file.string()}})), &stopped);
  EXPECT_EQ(start_error(not_ready), "cancelled: the model server start was cancelled");
  EXPECT_FALSE(fs::exists(argv_file));
}

// The stand-in's scripted stream reaches the client byte for byte.
TEST_F(EngineTest, StandInStreamsItsScript) {
  auto m = manager();
  const std::string arabic = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7";  // five letters
  auto event = [](const char* kind, Json value) {
    Json e = Json::object();
    e[kind] = std::move(value);
    return e;
  };
  Json choice = Json::object();
  choice["delta"]["content"] = arabic;
  Json delta = Json::object();
  delta["choices"] = Json::array({choice});
  Json reasoning = delta;
  reasoning["choices"][0]["delta"] = Json{{"reasoning_content", "think"}};
  Json error = Json::object();
  error["error"] = Json{{"code", 500}, {"message", "boom"}};
  Json split = event("data", delta);
  split["split_at"] = Json::array({8, 40});  // byte 40 lies inside the first letter
  const Json events =
      Json::array({event("raw", ": ping\n\n"), event("data", reasoning), split, event("delay_ms", 50),
                   event("data", error), event("data", "[DONE]"), event("raw", "data: tail without line feed")});
  auto endpoint = m->ensure_engine(
      ServerRole::kChat,
      options(scenario({{"chat", {{"events", events}, {"crlf", true}}}, {"embeddings", {{"order", {2, 0, 1}}}}})));
  ASSERT_TRUE(endpoint) << to_string(endpoint.error());
  auto answer = m->http().fetch(local_request(*endpoint, "/v1/chat/completions"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, ": ping\n\ndata: " + events[1]["data"].dump() + "\r\n\r\ndata: " + delta.dump() +
                              "\r\n\r\ndata: " + events[4]["data"].dump() + "\r\n\r\ndata: [DONE]\r\n\r\n" +
                              "data: tail without line feed");
  auto request = local_request(*endpoint, "/v1/embeddings");
  request.body = R"({"input":["a","b","c"],"model":"m"})";
  auto embedded = m->http().fetch(request);
  ASSERT_TRUE(embedded);
  const Json rows = Json::parse(embedded->body)["data"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["index"], 2);
  EXPECT_EQ(rows[1]["index"], 0);
  EXPECT_EQ(rows[0]["embedding"].size(), 8u);
  auto again = m->http().fetch(request);
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(again->body, embedded->body);  // deterministic
}

TEST_F(EngineTest, StandInRefusesWhatTheRealServerRefuses) {
  const auto model = scenario(Json::object());
  write_text(dir_ / "k.key", "key\n");
  const std::vector<std::string> base = {"-m", model.string(),   "--port",
                                         "1",  "--api-key-file", (dir_ / "k.key").string()};
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--bogus"}, {"--reasoning", "maybe"}, {"-c", "many"}, {"--pooling"}}) {
    platform::SpawnOptions spawn;
    spawn.program = kFakeEngine;
    spawn.args = base;
    spawn.args.insert(spawn.args.end(), extra.begin(), extra.end());
    auto child = platform::spawn_process(spawn);
    ASSERT_TRUE(child);
    auto status = (*child)->wait_for(20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->to_text(), "exit code: 1") << extra[0];
  }
}

TEST_F(EngineTest, MissingExecutableComesBeforeMissingModel) {
  auto none = manager(std::nullopt);
  auto r = none->ensure_engine(ServerRole::kChat, options(dir_ / "absent.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "engine_missing: llama-server binary not found");
  auto m = manager();
  r = m->ensure_engine(ServerRole::kChat, options(dir_ / "absent.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "no_model: model file missing: " + (dir_ / "absent.gguf").string());
  EXPECT_FALSE(fs::exists(logs() / "llama-chat.log"));
  EXPECT_FALSE(fs::exists(logs() / "keys"));
}

TEST_F(EngineTest, SameOptionsReuseTheServerAndChangesReplaceIt) {
  auto m = manager();
  const auto model = scenario(Json::object());
  auto first = m->ensure_engine(ServerRole::kChat, options(model));
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_TRUE(m->server_matches(ServerRole::kChat, options(model)));
  auto again = m->ensure_engine(ServerRole::kChat, options(model));
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(again->base_url, first->base_url);
  EXPECT_EQ(again->credential, first->credential);

  // Threads differ: a new server, the old one gone with its key file.
  EXPECT_FALSE(m->server_matches(ServerRole::kChat, options(model, "qwen3-4b-instruct-2507@Q4_K_M", 2)));
  auto changed = m->ensure_engine(ServerRole::kChat, options(model, "qwen3-4b-instruct-2507@Q4_K_M", 2));
  ASSERT_TRUE(changed) << to_string(changed.error());
  EXPECT_NE(changed->credential, first->credential);
  EXPECT_FALSE(port_answers(port_of(*first)));
  EXPECT_EQ(key_files(logs()).size(), 1u);

  // Context differs: replaced too.
  auto wider = options(model, "qwen3-4b-instruct-2507@Q4_K_M", 2);
  wider.context = 8192;
  auto third = m->ensure_engine(ServerRole::kChat, wider);
  ASSERT_TRUE(third) << to_string(third.error());
  EXPECT_NE(third->credential, changed->credential);

  // A configuration change of the backend replaces it as well.
  EngineConfig config = m->config();
  config.backend = EngineBackend::kVulkan;
  m->set_config(config);
  EXPECT_FALSE(m->server_matches(ServerRole::kChat, wider));
}

TEST_F(EngineTest, AServerThatEndedIsReplacedWithNewPortAndCredential) {
  auto m = manager();
  const auto model = scenario({{"exit_after_ms", 1500}});
  auto first = m->ensure_engine(ServerRole::kChat, options(model));
  ASSERT_TRUE(first) << to_string(first.error());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m->server_matches(ServerRole::kChat, options(model)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(get_engine_status(*m)["chat"], Json(nullptr));
  auto second = m->ensure_engine(ServerRole::kChat, options(model));
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_NE(second->credential, first->credential);
  // The ended server needs no termination to be stopped.
  const auto second_deadline = std::chrono::steady_clock::now() + 10s;
  while (m->server_matches(ServerRole::kChat, options(model)) && std::chrono::steady_clock::now() < second_deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(m->stop_model_process(ServerRole::kChat));
}

TEST_F(EngineTest, AFailingGraphicsBuildFallsBackToTheCpuBuild) {
  const fs::path gpu = dir_ / "gpu" / "llama-server";
  write_text(gpu, "#!/bin/sh\necho 'no vulkan device' >&2\nexit 1\n");
  fs::permissions(gpu, fs::perms::owner_all);
  auto m = manager();
  m->set_config({gpu, kFakeEngine, EngineBackend::kVulkan});
  const auto model = scenario(Json::object());
  auto r = m->ensure_engine(ServerRole::kChat, options(model));
  ASSERT_TRUE(r) << to_string(r.error());
  const EngineConfig after = m->config();
  EXPECT_EQ(after.binary, kFakeEngine);
  EXPECT_FALSE(after.cpu_binary);
  EXPECT_EQ(after.backend, EngineBackend::kCpu);
  EXPECT_TRUE(m->server_matches(ServerRole::kChat, options(model)));

  // A missing model is not retried: its error comes back as it is.
  m->set_config({gpu, kFakeEngine, EngineBackend::kVulkan});
  auto missing = m->ensure_engine(ServerRole::kEmbedding, options(dir_ / "absent.gguf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_coded("no_model"));
  EXPECT_EQ(m->config().backend, EngineBackend::kVulkan);

  // Fallback deleted from disk: the same executable runs again without offload.
  const fs::path gone = dir_ / "gone" / "llama-server";
  m->set_config({kFakeEngine, gone, EngineBackend::kVulkan});
  auto same = m->ensure_engine(ServerRole::kEmbedding, options(scenario({{"refuse_offload", true}}), "e@Q8_0"));
  ASSERT_TRUE(same) << to_string(same.error());
  EXPECT_EQ(m->config().binary, kFakeEngine);
  EXPECT_EQ(m->config().cpu_binary, gone);
  EXPECT_EQ(m->config().backend, EngineBackend::kCpu);

  // Both builds fail: the graphics build's error is the answer.
  m->set_config({gpu, gpu, EngineBackend::kVulkan});
  auto both = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object()), "other@Q4_0"));
  ASSERT_FALSE(both);
  EXPECT_NE(to_string(both.error()).find("no vulkan device"), std::string::npos);
}

TEST_F(EngineTest, AServerStartedForAWorkerThreadOutlivesIt) {
  auto m = manager();
  Result<LocalEndpoint> endpoint = fail(message_error("not run"));
  std::thread worker([&] { endpoint = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object()))); });
  worker.join();
  ASSERT_TRUE(endpoint) << to_string(endpoint.error());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(port_answers(port_of(*endpoint)));
  EXPECT_TRUE(m->server_pid(ServerRole::kChat).has_value());
}

// Helper mode of the next test: started as a child of the test, it starts a
// server through the engine manager, writes its process id and port, and
// waits to be killed.
TEST(EngineHelper, StartsAServerAndWaits) {
  const char* out = std::getenv("RZ_ENGINE_HELPER_OUT");
  if (out == nullptr) GTEST_SKIP() << "runs only as the helper of NoServerOutlivesAKilledApplication";
  const fs::path dir = fs::path(out).parent_path();
  fs::create_directories(dir / "logs");
  write_text(dir / "scenario.gguf", "{}");
  EngineManager m(dir / "logs", kFakeEngine, http_client());
  auto endpoint = m.ensure_engine(ServerRole::kChat, {"m@q", dir / "scenario.gguf", 512, 0});
  ASSERT_TRUE(endpoint) << start_error(endpoint);
  write_text(std::string(out) + ".tmp",
             std::to_string(*m.server_pid(ServerRole::kChat)) + " " + std::to_string(port_of(*endpoint)));
  fs::rename(std::string(out) + ".tmp", out);
  std::this_thread::sleep_for(300s);
}

TEST_F(EngineTest, NoServerOutlivesAKilledApplication) {
  const fs::path out = dir_ / "helper" / "server.txt";
  fs::create_directories(out.parent_path());
  platform::SpawnOptions helper_options;
  helper_options.program = fs::read_symlink("/proc/self/exe");
  helper_options.args = {"--gtest_filter=EngineHelper.StartsAServerAndWaits"};
  helper_options.environment = platform::current_environment();
  helper_options.environment.emplace_back("RZ_ENGINE_HELPER_OUT", out.string());
  helper_options.output_file = dir_ / "helper.log";
  auto helper = platform::spawn_process(helper_options);
  ASSERT_TRUE(helper);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(out)) << read_text(dir_ / "helper.log");
  int pid = 0;
  int port = 0;
  std::istringstream(read_text(out)) >> pid >> port;
  ASSERT_TRUE(platform::process_is_alive(pid));
  ASSERT_TRUE(port_answers(static_cast<uint16_t>(port)));

  ASSERT_TRUE((*helper)->kill());  // kill -9 of the application
  ASSERT_TRUE((*helper)->wait_for(10s));
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  while (platform::process_is_alive(pid) && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(platform::process_is_alive(pid)) << "the server outlived the killed application";
  EXPECT_FALSE(port_answers(static_cast<uint16_t>(port)));
}

TEST_F(EngineTest, StopEngineAndTheExitPathStopBothServers) {
  auto m = manager();
  auto chat = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object())));
  auto embedding = m->ensure_engine(ServerRole::kEmbedding, options(scenario(Json::object()), "e@Q8_0"));
  ASSERT_TRUE(chat && embedding) << start_error(chat) << start_error(embedding);
  EXPECT_EQ(key_files(logs()).size(), 2u);
  EXPECT_EQ(stop_engine(*m), Json(nullptr));
  EXPECT_FALSE(port_answers(port_of(*chat)));
  EXPECT_FALSE(port_answers(port_of(*embedding)));
  EXPECT_TRUE(key_files(logs()).empty());
  const Json status = get_engine_status(*m);
  EXPECT_EQ(status["chat"], Json(nullptr));
  EXPECT_EQ(status["embedding"], Json(nullptr));
  EXPECT_EQ(stop_engine(*m), Json(nullptr));  // nothing running
  EXPECT_TRUE(m->stop_model_process(ServerRole::kChat));

  chat = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object())));
  embedding = m->ensure_engine(ServerRole::kEmbedding, options(scenario(Json::object()), "e@Q8_0"));
  ASSERT_TRUE(chat && embedding) << start_error(chat) << start_error(embedding);
  m->shutdown_engines();
  EXPECT_TRUE(key_files(logs()).empty());
  EXPECT_FALSE(port_answers(port_of(*chat)));
  EXPECT_FALSE(port_answers(port_of(*embedding)));
}

TEST_F(EngineTest, TheExitPathSkipsASlotInUse) {
  auto m = manager();
  auto chat = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object())));
  auto embedding = m->ensure_engine(ServerRole::kEmbedding, options(scenario(Json::object()), "e@Q8_0"));
  ASSERT_TRUE(chat && embedding) << start_error(chat) << start_error(embedding);
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    const auto lock = m->hold_slot(ServerRole::kChat);  // as a start or stop in progress
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The exit path neither waits for the held slot nor stops its server.
  auto shutdown = std::async(std::launch::async, [&] { m->shutdown_engines(); });
  const bool returned = shutdown.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "shutdown_engines waited for a held slot";
  EXPECT_TRUE(port_answers(port_of(*chat)));
  EXPECT_FALSE(port_answers(port_of(*embedding)));
  release.set_value();
  holder.join();
  EXPECT_TRUE(m->server_pid(ServerRole::kChat).has_value());
  EXPECT_FALSE(m->server_pid(ServerRole::kEmbedding).has_value());
  EXPECT_EQ(key_files(logs()).size(), 1u);
}

// A server whose exit is not seen within the exit wait (a zero wait here) is
// reported, killed again and dropped with its credential file.
TEST_F(EngineTest, AStopThatOutlastsTheExitWaitIsReported) {
  auto m = manager(kFakeEngine, 20s, 0ms);
  // The kill is most often still being carried out when the zero wait
  // looks, but on a loaded machine the killed server may well run and end
  // before this thread looks (two busy loops on the test's two cores made 8
  // servers in a row end first): servers are started and stopped until the
  // wait has run out for one, each try a fresh chance.
  std::optional<AppError> timed_out;
  for (int attempt = 0; attempt < 200 && !timed_out; ++attempt) {
    auto chat = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object())));
    ASSERT_TRUE(chat) << to_string(chat.error());
    const int pid = *m->server_pid(ServerRole::kChat);
    auto stopped = m->stop_model_process(ServerRole::kChat);
    if (!stopped) timed_out = std::move(stopped.error());
    EXPECT_FALSE(m->server_pid(ServerRole::kChat).has_value());
    EXPECT_TRUE(key_files(logs()).empty());
    const auto gone_by = std::chrono::steady_clock::now() + 10s;
    while (platform::process_is_alive(pid) && std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(platform::process_is_alive(pid));
  }
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(to_string(*timed_out), "process_cleanup_failed: Chat process did not exit before the timeout");
}

// A loopback port held by a socket that is not the server's, for the port
// chooser to hand out: a listener that shares its port (SO_REUSEPORT), which
// a sharing server binds beside, or a socket bound to it, on which a server
// that does not share fails to bind.
class HeldPort {
 public:
  explicit HeldPort(bool sharing) {
    if (!sharing) {
      bound_.emplace();
      return;
    }
    impostor_.server().set_socket_options(httplib::default_socket_options);  // SO_REUSEPORT
    impostor_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    impostor_.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    impostor_.start();
  }

  uint16_t port() const { return bound_ ? bound_->port() : static_cast<uint16_t>(impostor_.port()); }
  int requests() const { return requests_.load(); }

 private:
  void answer(httplib::Response& res) {
    ++requests_;
    res.set_content(R"({"status":"ok"})", "application/json");
  }

  testing::LoopbackServer impostor_;
  std::optional<testing::BoundPort> bound_;
  std::atomic<int> requests_{0};
};

// A port taken by another program before the server binds it fails that
// start before any request is sent: neither a probe nor the credential
// reaches the other program. The start is made again on a fresh port, a
// bounded number of times. Two ways the port can be taken: the server binds
// beside a listener that shares it (the refusal), or fails to bind it and
// exits.
TEST_F(EngineTest, APortTakenBeforeTheServerBindsItIsReplacedByAFreshOne) {
  struct Case {
    bool sharing;           // the holder shares its port, and so does the server
    int taken_choices;      // how many choices hand out the held port
    bool started;
  };
  for (const Case c : {Case{true, 1, true}, Case{true, 5, false}, Case{false, 2, true}, Case{false, 5, false}}) {
    SCOPED_TRACE(fmt::format("sharing {}, taken {} times", c.sharing, c.taken_choices));
    HeldPort held(c.sharing);
    auto m = manager();
    int choices = 0;
    m->set_port_chooser([&]() -> Result<uint16_t> {
      return ++choices <= c.taken_choices ? Result<uint16_t>(held.port()) : platform::free_loopback_port();
    });
    const fs::path argv_file = dir_ / "argv.json";
    fs::remove(argv_file);
    auto r = m->ensure_engine(ServerRole::kChat,
                              options(scenario({{"argv_file", argv_file.string()}, {"share_port", c.sharing}})));
    if (r && r->base_url == fmt::format("http://127.0.0.1:{}", held.port())) {
      // What the fault looks like: the first request goes to whoever answers.
      auto request = local_request(*r, "/v1/chat/completions");
      (void)m->http().fetch(request);
    }
    EXPECT_EQ(held.requests(), 0);
    if (c.started) {
      ASSERT_TRUE(r) << start_error(r);
      // At least once more than the held port was handed out: a fresh port
      // can itself be taken on a busy machine, and is replaced the same way.
      EXPECT_GT(choices, c.taken_choices);
      EXPECT_NE(port_of(*r), held.port());
      EXPECT_EQ(key_files(logs()).size(), 1u);
      ASSERT_TRUE(m->stop_model_process(ServerRole::kChat));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(choices, 5);
    if (c.sharing) {
      EXPECT_EQ(to_string(r.error()), fmt::format("engine_failed: another program is listening on port {} meant "
                                                  "for the model server",
                                                  held.port()));
    } else {
      EXPECT_TRUE(to_string(r.error()).starts_with("engine_failed: llama-server exited (exit code: 1): "))
          << to_string(r.error());
    }
    EXPECT_TRUE(key_files(logs()).empty());
    EXPECT_FALSE(m->server_pid(ServerRole::kChat).has_value());
    if (fs::exists(argv_file)) {
      const auto argv = Json::parse(read_text(argv_file)).get<std::vector<std::string>>();
      EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "--port") + 1), std::to_string(held.port()));
    }
  }
}

// Other programs take loopback ports all the time, some of them the very
// port a server was drawn: the first port the engine draws for each start is
// taken before its server binds it, by a listener that shares it (beside a
// server that shares its port too, or in the way of one that binds alone),
// and each such start is made again on a fresh port. The test runs in a
// network namespace of its own when it may make one, with port-0 listeners
// churning beside it too; elsewhere it takes only the ports it was drawn, a
// few at a time.
TEST_F(EngineTest, StartsSucceedWhileOtherProgramsTakeLoopbackPorts) {
  if (!testing::in_own_network()) {
    if (const std::optional<int> status = testing::run_in_own_network()) {
      EXPECT_EQ(*status, 0) << "the test failed in its own network namespace (its output is above)";
      return;
    }
    std::printf("no network namespace of the test's own: taking only the ports drawn for its servers\n");
  }
  testing::PortStealer stealer(testing::in_own_network());
  auto m = manager();
  std::atomic<int> choices{0};
  std::atomic<bool> first_draw{false};
  m->set_port_chooser([&]() -> Result<uint16_t> {
    Result<uint16_t> port = platform::free_loopback_port();
    ++choices;
    if (port && first_draw.exchange(false)) (void)stealer.take(*port);
    return port;
  });
  const fs::path sharing = scenario({{"share_port", true}});
  const fs::path exclusive = scenario(Json::object());
  std::vector<std::string> failures;
  constexpr int kStarts = 60;
  for (int i = 0; i < kStarts; ++i) {
    // A new model key each time, so each call starts a new server, and the
    // first port drawn for it is taken.
    first_draw = true;
    auto r = m->ensure_engine(ServerRole::kChat, options(i % 2 == 0 ? sharing : exclusive, fmt::format("m{}@F32", i)));
    if (!r) failures.push_back(fmt::format("start {}: {}", i, to_string(r.error())));
  }
  std::string listed;
  for (const auto& f : failures) listed += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kStarts << " starts failed:\n" << listed;
  // Each start's first port was taken before its server bound it, and no
  // request (the readiness probe's included) went to the program that took it.
  EXPECT_EQ(stealer.taken(), static_cast<size_t>(kStarts));
  EXPECT_EQ(stealer.connections(), 0u);
  EXPECT_GE(choices.load(), 2 * kStarts);
  std::printf("%d starts chose %d ports; %zu of them were taken first, and %zu port-0 listeners opened beside\n",
              kStarts, choices.load(), stealer.taken(), stealer.opened());
}

// The server's log is opened without following a link planted at its path.
TEST_F(EngineTest, ALinkAtTheLogPathIsRefused) {
  write_text(dir_ / "victim.txt", "keep me");
  fs::create_symlink(dir_ / "victim.txt", logs() / "llama-chat.log");
  auto m = manager();
  auto r = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object())));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_kind_name(r.error()), "io") << to_string(r.error());
  EXPECT_EQ(read_text(dir_ / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(logs() / "llama-chat.log"));
  EXPECT_FALSE(fs::exists(logs() / "keys"));
}

TEST_F(EngineTest, AStartSweepsStaleCredentialFilesOnly) {
  auto m = manager();
  const auto model = scenario(Json::object());
  auto embedding = m->ensure_engine(ServerRole::kEmbedding, options(model, "e@Q8_0"));
  ASSERT_TRUE(embedding) << to_string(embedding.error());
  const fs::path own = key_files(logs()).at(0);
  write_text(logs() / "keys" / "llama-chat-0123.key", "stale\n");
  write_text(logs() / "keys" / "upper.KEY", "kept\n");
  write_text(logs() / "keys" / "notes.txt", "kept\n");
  // A reused server leaves them in place.
  auto reused = m->ensure_engine(ServerRole::kEmbedding, options(model, "e@Q8_0"));
  ASSERT_TRUE(reused) << to_string(reused.error());
  EXPECT_TRUE(fs::exists(logs() / "keys" / "llama-chat-0123.key"));

  auto chat = m->ensure_engine(ServerRole::kChat, options(scenario(Json::object())));
  ASSERT_TRUE(chat) << to_string(chat.error());
  EXPECT_FALSE(fs::exists(logs() / "keys" / "llama-chat-0123.key"));
  EXPECT_TRUE(fs::exists(logs() / "keys" / "upper.KEY"));
  EXPECT_TRUE(fs::exists(logs() / "keys" / "notes.txt"));
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(EngineTest, ReadinessGatesPrepareEngine) {
  auto m = manager();
  EXPECT_TRUE(prepare_engine(*m)["ready"].get<bool>());  // starts ready: at once
  m->publish_ready(false);
  std::thread publisher([&] {
    std::this_thread::sleep_for(100ms);
    m->publish_ready(true);
  });
  const Json answer = prepare_engine(*m);
  publisher.join();
  EXPECT_TRUE(answer["ready"].get<bool>());
  EXPECT_EQ(answer["chat"], Json(nullptr));

  // Without a publication the wait ends at its deadline, and the value stays.
  m->publish_ready(false);
  EXPECT_FALSE(prepare_engine(*m)["ready"].get<bool>());
}

// A held server is not replaced by another caller's options; the hold ends
// when it is dropped, a stop by the user ends the server anyway, and a hold
// on a server that is gone counts for nothing.
TEST_F(EngineTest, AHeldServerIsNotReplaced) {
  auto m = manager();
  const auto x = options(scenario(Json::object()), "x@F32");
  const auto y = options(scenario(Json::object()), "y@F32");
  std::optional<EngineManager::HeldEndpoint> held;
  {
    auto taken = m->hold_engine(ServerRole::kChat, x);
    ASSERT_TRUE(taken) << to_string(taken.error());
    held.emplace(std::move(*taken));
  }
  const auto pid = m->server_pid(ServerRole::kChat);
  {
    auto again = m->hold_engine(ServerRole::kChat, x);  // the same options: reused, held twice
    ASSERT_TRUE(again) << start_error(again);
    EXPECT_EQ(again->endpoint.base_url, held->endpoint.base_url);
    EXPECT_EQ(m->server_holds(ServerRole::kChat), 2u);
  }
  EXPECT_EQ(m->server_holds(ServerRole::kChat), 1u);
  auto refused = m->ensure_engine(ServerRole::kChat, y);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "model_in_use: another reply is being generated with x@F32");
  EXPECT_FALSE(m->hold_engine(ServerRole::kChat, y));
  EXPECT_EQ(m->server_pid(ServerRole::kChat), pid);

  held.reset();
  EXPECT_EQ(m->server_holds(ServerRole::kChat), 0u);
  std::optional<EngineManager::HeldEndpoint> replaced;
  {
    auto taken = m->hold_engine(ServerRole::kChat, y);
    ASSERT_TRUE(taken) << to_string(taken.error());
    replaced.emplace(std::move(*taken));
  }
  EXPECT_NE(m->server_pid(ServerRole::kChat), pid);

  // The user's stop ends a held server; the old hold does not count for the
  // next one.
  ASSERT_TRUE(m->stop_model_process(ServerRole::kChat));
  auto restarted = m->ensure_engine(ServerRole::kChat, x);
  ASSERT_TRUE(restarted) << start_error(restarted);
  EXPECT_EQ(m->server_holds(ServerRole::kChat), 0u);
  replaced.reset();  // released after its server went: nothing changes
  EXPECT_EQ(m->server_holds(ServerRole::kChat), 0u);
  auto other = m->ensure_engine(ServerRole::kChat, y);
  EXPECT_TRUE(other) << start_error(other);
}

}  // namespace
}  // namespace zedevared_uzo::models
