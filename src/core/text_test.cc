#include "core/text.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace zedevared_uzo {
namespace {

TEST(TextTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"));  // مرحبا
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                                 // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));                             // surrogate
  EXPECT_FALSE(is_valid_utf8("\xD9"));                                     // cut
  // Long ASCII runs are skipped a word at a time: a fault just after one, a
  // sequence across a word's edge and one cut at the very end still count.
  EXPECT_FALSE(is_valid_utf8("sixteen bytes ok\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("seven b\xED\xA0\x80 and more ASCII after it"));
  EXPECT_TRUE(is_valid_utf8("seven b\xD9\x85 eight bytes \xD8\xB1"));
  EXPECT_FALSE(is_valid_utf8("exactly sixteen!\xD9"));
  EXPECT_EQ(utf8_lossy("a\xD9"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one replacement for one cut sequence
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("  Development\t"), "Development");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(ascii_lowercase("T\xC3\x89ST"), "t\xC3\x89st");
}

TEST(ClockTest, MillisecondsSince1970NeverNegative) {
  EXPECT_EQ(unix_ms_from(0, 900'000), 0);
  EXPECT_EQ(unix_ms_from(1, 500'000'000), 1500);
  EXPECT_EQ(unix_ms_from(-5, 0), 0);
  EXPECT_GT(now_unix_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace zedevared_uzo

namespace zedevared_uzo {
namespace {

TEST(Utf8CountTest, CountsAndCutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t chars;
    size_t count;
    size_t prefix;
  };
  const Case cases[] = {
      {"", 3, 0, 0},
      {"abc", 2, 3, 2},
      {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 2, 4, 4},  // four two-byte letters
      {"a\xf0\x9f\x98\x80" "b", 2, 3, 5},           // an emoji counts once
      {"ab", 5, 2, 2},
      {"\xd8\xb3", 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_count(c.text), c.count) << c.text;
    EXPECT_EQ(utf8_prefix_bytes(c.text, c.chars), c.prefix) << c.text;
  }
}

}  // namespace
}  // namespace zedevared_uzo
