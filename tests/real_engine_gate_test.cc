/*
 * Pins down how the gate combines the engine path with a CI flag: a regular file at the path gives
 * a run, and without one the flag decides between skip and fail.
 */
#include <gtest/gtest.h>

#include "support/real_engine.h"
#include "support/test_profile.h"

namespace zedevared_uzo {
namespace {

using testing::EngineGate;
using testing::real_engine_gate;

TEST(RealEngineGateTest, AMissingEngineFailsOnCiAndIsSkippedElsewhere) {
  testing::TempDir dir;
  const auto missing = dir / "llama-server";
  EXPECT_EQ(real_engine_gate(missing, std::nullopt), EngineGate::kSkip);
  EXPECT_EQ(real_engine_gate(missing, "false"), EngineGate::kSkip);
  // Both "true" and "1" count as CI, while an unset flag and "false" do not.
  EXPECT_EQ(real_engine_gate(missing, "true"), EngineGate::kFail);
  EXPECT_EQ(real_engine_gate(missing, "1"), EngineGate::kFail);
  std::filesystem::create_directories(missing);  // a folder is no engine
  EXPECT_EQ(real_engine_gate(missing, "true"), EngineGate::kFail);
  std::filesystem::remove(missing);
  testing::write_text(missing, "#!/bin/sh\n");
  // A short script is enough here, so the gate does not ask for a real engine, and the flag no
  // longer matters.
  EXPECT_EQ(real_engine_gate(missing, "true"), EngineGate::kRun);
  EXPECT_EQ(real_engine_gate(missing, std::nullopt), EngineGate::kRun);
}

}  // namespace
}  // namespace zedevared_uzo
