/*
 * Runs the settings functions against a real database file in a temporary folder, with a fresh one
 * for each test. Values mostly go in through store_setting and come out through
 * get_setting_or_default, while a direct read of the row shows what the table really holds. The
 * cases cover defaults, replacement, a value of the wrong type, a closed database and the clean-up
 * of the catalog address.
 */
#include "db/settings.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::db {
namespace {

using zedevared_uzo::testing::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_plaintext_database(dir_ / "settings.db");
    ASSERT_TRUE(c);
    slot_ = std::make_unique<DatabaseSlot>(std::move(*c));
  }
  // Reads the row alone, without the default or the catalog clean-up, so a test can tell "no row"
  // from "default returned".
  std::optional<std::string> stored(std::string_view key) {
    return *with_database(*slot_, [&](Connection& c) { return get_setting(c, key); });
  }
  // Declared before slot_, so the slot is destroyed first, while the folder object still exists.
  TempDir dir_;
  std::unique_ptr<DatabaseSlot> slot_;
};

TEST_F(SettingsTest, DefaultsUnderStoredValues) {
  struct Case {
    const char* key;
    // "Language" differs from a known key only by case and must count as unknown, which gives "".
    const char* expected;
  } defaults[] = {{"language", "ar"},      {"theme", "system"}, {"activeModel", ""}, {"embeddingModel", ""},
                  {"contextSize", "4096"}, {"threads", "0"},    {"catalogUrl", ""},  {"onboarded", "false"},
                  {"ragTopK", "4"},        {"noSuchKey", ""},   {"Language", ""}};
  for (const auto& c : defaults) EXPECT_EQ(get_setting_or_default(*slot_, c.key), c.expected) << c.key;

  // A stored empty value is a value; a second store replaces the first.
  ASSERT_TRUE(store_setting(*slot_, "language", ""));
  EXPECT_EQ(get_setting_or_default(*slot_, "language"), "");
  ASSERT_TRUE(store_setting(*slot_, "threads", "8"));
  ASSERT_TRUE(store_setting(*slot_, "threads", "6"));
  EXPECT_EQ(get_setting_or_default(*slot_, "threads"), "6");
  // The two stores of "threads" must leave one row, so the second has to update instead of insert.
  auto rows = with_database(
      *slot_, [](Connection& c) { return c.query_int64("SELECT count(*) FROM settings WHERE key = 'threads'"); });
  EXPECT_EQ(*rows, 1);
  // This key was read in the loop above, yet has no row: reading a default must not store it.
  EXPECT_EQ(stored("contextSize"), std::nullopt);
}

TEST_F(SettingsTest, ValueThatIsNotTextIsAnError) {
  // Plain SQL is used because store_setting binds its value as text and so could not produce a
  // BLOB.
  ASSERT_TRUE(with_database(
      *slot_, [](Connection& c) { return c.execute_batch("INSERT INTO settings VALUES ('blob', x'00ff');"); }));
  auto value = with_database(*slot_, [](Connection& c) { return get_setting(c, "blob"); });
  ASSERT_FALSE(value);
  EXPECT_EQ(error_kind_name(value.error()), "db");
  // The same error is hidden here, and "" comes back because "blob" has no default.
  EXPECT_EQ(get_setting_or_default(*slot_, "blob"), "");
}

TEST_F(SettingsTest, RestoreGivesDefaultsAndRefusesWrites) {
  ASSERT_TRUE(store_setting(*slot_, "threads", "8"));
  ASSERT_TRUE(close_live_database(*slot_));
  // The stored 8 cannot be reached while the database is closed, so the default 0 is returned.
  EXPECT_EQ(get_setting_or_default(*slot_, "threads"), "0");
  auto write = store_setting(*slot_, "threads", "2");
  ASSERT_FALSE(write);
  EXPECT_EQ(to_string(write.error()), "database_busy: the database is being restored");
  ASSERT_TRUE(reopen_database(*slot_, dir_ / "settings.db", nullptr));
  // The 8 from before the close is back, which also shows that the refused write of 2 was not kept
  // for later.
  EXPECT_EQ(get_setting_or_default(*slot_, "threads"), "8");
}

TEST_F(SettingsTest, CatalogUrlIsTrimmedAndForgetsTheBuiltInAddress) {
  // U+00A0 and U+2003 lie outside ASCII, so these cases need trimming that knows Unicode white
  // space.
  struct Case {
    std::string stored_value;
    std::string answer;
  } cases[] = {
      {"", ""},
      {"  " + std::string(kDefaultCatalogUrl) + "\u00a0\n", ""},
      {std::string(kDefaultCatalogUrl), ""},
      {"\u2003https://models.example.org/catalog.json ", "https://models.example.org/catalog.json"},
      {"https://models.example.org/catalog.json", "https://models.example.org/catalog.json"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_setting(*slot_, "catalogUrl", c.stored_value));
    // This read has to come before the row check below, since store_setting saves the text
    // unchanged and the read is what rewrites it.
    EXPECT_EQ(get_setting_or_default(*slot_, "catalogUrl"), c.answer) << c.stored_value;
    // The normalised value is what the table holds afterwards.
    EXPECT_EQ(stored("catalogUrl"), c.answer) << c.stored_value;
  }
  EXPECT_TRUE(kDefaultCatalogUrl.ends_with("catalog/models.json"));
}

}  // namespace
}  // namespace zedevared_uzo::db
