#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zedevared_uzo::testing {

// The real llama-server that scripts/build-engine.sh installs beside the
// build's executable.
std::filesystem::path real_engine_path();
// How long a test waits for a call that starts the real engine and gets its
// answer: on a computer busy with other work, starting the engine and loading
// the model take many times their usual few seconds. A fault shows as no
// answer at all; the engine's own start deadline is five minutes.
inline constexpr std::chrono::minutes kRealEngineAnswerWait{6};

// The stand-in engine (tests/support/fake-llama-server).
inline const std::filesystem::path kFakeEngine = RZ_FAKE_LLAMA_SERVER;

enum class EngineGate { kRun, kSkip, kFail };

// What a test that needs the engine at `engine` does: runs when the file is
// there; otherwise skips on a developer's machine, but fails when `ci` (the
// value of the CI variable) is "true" or "1", so that a continuous-integration
// run never passes without the real engine.
EngineGate real_engine_gate(const std::filesystem::path& engine, const std::optional<std::string>& ci);

// The gate for this process's real engine and CI variable.
EngineGate real_engine_gate();

}  // namespace zedevared_uzo::testing

// In a test body or SetUp: skips (or, on CI, fails) the test when the real
// engine is missing.
#define RZ_REQUIRE_REAL_ENGINE()                                                                           \
  do {                                                                                                     \
    const auto rz_gate = ::zedevared_uzo::testing::real_engine_gate();                                     \
    const std::string rz_why = "the real engine is not built: run scripts/build-engine.sh (expected at " + \
                               ::zedevared_uzo::testing::real_engine_path().string() + ")";                \
    if (rz_gate == ::zedevared_uzo::testing::EngineGate::kFail) GTEST_FAIL() << rz_why << " (CI is set)";  \
    if (rz_gate == ::zedevared_uzo::testing::EngineGate::kSkip) GTEST_SKIP() << rz_why;                    \
  } while (0)
