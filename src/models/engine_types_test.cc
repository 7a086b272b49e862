/*
 * Checks redaction, the cut to a maximum length and the tail of a log with plain strings, no
 * server involved.
 */
#include "models/engine_types.h"

#include <gtest/gtest.h>

namespace zedevared_uzo::models {
namespace {

TEST(EngineMessages, SanitizeRedactsAndCutsByCharacters) {
  const std::string key(64, 'a');
  EXPECT_EQ(sanitize_engine_message("x " + key + " y " + key, key), "x [redacted] y [redacted]");
  EXPECT_EQ(sanitize_engine_message("short secret", std::string("secret")), "short secret");
  EXPECT_EQ(sanitize_engine_message("abcdefgh!", std::string("abcdefgh")), "[redacted]!");
  std::string arabic;
  for (int i = 0; i < 500; ++i) arabic += "\xd8\xb3";  // U+0633
  const std::string cut = sanitize_engine_message(arabic, std::nullopt);
  // U+0633 takes two bytes in UTF-8, so 400 kept characters are 800 bytes; a cut by bytes would
  // give 400.
  EXPECT_EQ(cut.size(), 800u);
  EXPECT_EQ(last_lines("a\r\nb\nc\n", 8), "a\nb\nc");
  EXPECT_EQ(last_lines("1\n2\n3\n", 2), "2\n3");
  EXPECT_EQ(last_lines("", 8), "");
}

}  // namespace
}  // namespace zedevared_uzo::models
