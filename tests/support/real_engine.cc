/*
 * Decides whether a test that needs the real engine runs, skips or fails, from the engine file and
 * the CI variable.
 */
#include "support/real_engine.h"

#include <cstdlib>
#include <system_error>

namespace zedevared_uzo::testing {

std::filesystem::path real_engine_path() { return RZ_REAL_LLAMA_SERVER; }

EngineGate real_engine_gate(const std::filesystem::path& engine, const std::optional<std::string>& ci) {
  std::error_code ec;
  // With ec, a path that cannot be examined counts as missing instead of throwing.
  if (std::filesystem::is_regular_file(engine, ec)) return EngineGate::kRun;
  const bool on_ci = ci && (*ci == "true" || *ci == "TRUE" || *ci == "True" || *ci == "1");
  return on_ci ? EngineGate::kFail : EngineGate::kSkip;
}

EngineGate real_engine_gate() {
  const char* ci = std::getenv("CI");
  return real_engine_gate(real_engine_path(), ci != nullptr ? std::optional<std::string>(ci) : std::nullopt);
}

}  // namespace zedevared_uzo::testing
