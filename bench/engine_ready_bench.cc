// Time from ensure_engine to a ready server. The real engine (built by
// scripts/build-engine.sh) loads the tiny generated model; the baseline is the
// stand-in engine through the same launch path, which measures what the
// process start, the port and credential set-up and the health probe cost on
// their own. Beside each real run: the server's own model load time, read from
// its log.
//
// Usage: engine_ready_bench [runs]   (default 5)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>

#include "models/engine.h"
#include "support/test_profile.h"
#include "support/tiny_gguf.h"

namespace models = zedevared_uzo::models;
namespace fs = std::filesystem;
using zedevared_uzo::testing::read_text;

namespace {

// A log timestamp "M.SS.mmm.uuu" in milliseconds.
std::optional<double> stamp_ms(const std::string& log, const std::string& marker) {
  std::istringstream lines(log);
  std::string line;
  // Static, so the expression is compiled once and not at each call.
  static const std::regex stamp(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+) )");
  while (std::getline(lines, line)) {
    if (line.find(marker) == std::string::npos) continue;
    std::smatch m;
    // A line that has the marker but no timestamp is passed over, and the search goes on to the
    // next one.
    if (!std::regex_search(line, m, stamp)) continue;
    return std::stod(m[1]) * 60'000.0 + std::stod(m[2]) * 1000.0 + std::stod(m[3]) + std::stod(m[4]) / 1000.0;
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  // The list of load times stays empty when no run found both log lines, and the summary then
  // shows 0.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One successful start. load_ms stays empty when the log lacks either of the two lines it is
// worked out from.
struct Run {
  double ready_ms = 0;
  std::optional<double> load_ms;
};

// Starts the chat server, times it, reads its log and stops it again. A failed start is reported
// on stderr and answered with nullopt, which leaves the decision to the caller.
std::optional<Run> start_once(models::EngineManager& manager, const models::ServerOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  auto endpoint = manager.ensure_engine(models::ServerRole::kChat, options);
  // The clock stops before the result is examined and the log read, so neither counts as waiting
  // for the server.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!endpoint) {
    std::fprintf(stderr, "start failed: %s\n", zedevared_uzo::to_string(endpoint.error()).c_str());
    return std::nullopt;
  }
  Run run{ms, std::nullopt};
  const std::string log = read_text(manager.working_dir() / "llama-chat.log");
  const auto loading = stamp_ms(log, "load_model: loading model");
  const auto loaded = stamp_ms(log, "model loaded");
  // Only the difference of the two stamps is used, so it does not matter when the log's own clock
  // began.
  if (loading && loaded) run.load_ms = *loaded - *loading;
  (void)manager.stop_model_process(models::ServerRole::kChat);
  // The server has been asked to stop by now, so that the next call measures a new launch and not
  // a server already running.
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, also when the argument is zero, negative or not a number.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path real = RZ_REAL_LLAMA_SERVER;
  const fs::path fake = RZ_FAKE_LLAMA_SERVER;
  zedevared_uzo::testing::TempDir dir;
  fs::create_directories(dir / "logs");
  auto http = zedevared_uzo::platform::HttpClient::build({.user_agent = "RizuzAvov-bench"});
  if (!http) return 1;
  models::EngineTimings timings;
  timings.probe_interval = std::chrono::milliseconds(300);  // as shipped

  const fs::path model = dir / "tiny@F32.gguf";
  zedevared_uzo::testing::write_tiny_gguf(model);
  const models::ServerOptions options{"tiny@F32", model, 2048, 2};
  const fs::path scenario = dir / "stand-in.gguf";
  zedevared_uzo::testing::write_text(scenario, "{}");
  // The same key and figures as the real options; only the model path differs, so both starts ask
  // the manager for the same thing.
  const models::ServerOptions baseline_options{"tiny@F32", scenario, 2048, 2};

  std::vector<double> baseline;
  {
    // The inner block destroys this manager before another one is set up on the same logs
    // directory.
    models::EngineManager manager(dir / "logs", fake, *http, timings);
    for (int i = 0; i < runs; ++i) {
      // A failed baseline start is merely left out of the median, whereas a failed start of the
      // real engine ends the program with status 1.
      if (auto r = start_once(manager, baseline_options)) baseline.push_back(r->ready_ms);
    }
  }
  std::printf("engine ready time, %d runs, probe interval %lld ms\n", runs,
              static_cast<long long>(timings.probe_interval.count()));
  std::printf("  baseline (stand-in engine): median %.1f ms\n", median(baseline));
  // Without the real engine the baseline alone is a valid result, so the program still ends with
  // status 0.
  if (!fs::exists(real)) {
    std::printf("  real engine: not built (run scripts/build-engine.sh; expected at %s)\n", real.c_str());
    return 0;
  }
  std::vector<double> ready, load;
  models::EngineManager manager(dir / "logs", real, *http, timings);
  for (int i = 0; i < runs; ++i) {
    auto r = start_once(manager, options);
    if (!r) return 1;
    ready.push_back(r->ready_ms);
    // Runs without a load time are skipped, so this list can be shorter than the list of ready
    // times.
    if (r->load_ms) load.push_back(*r->load_ms);
    std::printf("  run %d: ready %.1f ms, server's own model load %s\n", i + 1, r->ready_ms,
                r->load_ms ? fmt::format("{:.1f} ms", *r->load_ms).c_str() : "not in the log");
  }
  std::printf("  real engine, tiny model: median ready %.1f ms, median model load %.1f ms (baseline %.1f ms)\n",
              median(ready), median(load), median(baseline));
  return 0;
}
