/*
 * Checks that text stored through content_norm is found by a question normalised in the same way,
 * using the real full-text table. Each test opens a new encrypted database, insert adds rows to
 * chunks_fts, and search turns a question into a match expression and returns the matching rowids.
 * Matching works only when both sides pass through the normaliser.
 */
#include <gtest/gtest.h>

#include "db/database.h"
#include "platform/process.h"
#include "rag/normalize.h"
#include "rag/normalize_cases.h"
#include "support/test_profile.h"

namespace zedevared_uzo::rag {
namespace {

// The match expression of a question: its tokens, each quoted, all required.
std::string match_expression(std::string_view question) {
  // Quotes keep a token from being read as query syntax: tokens a and b become "a" "b". A question
  // without tokens gives an empty expression, so the table loop skips those.
  std::string out;
  for (const auto& token : normalize_for_search(question)) out += (out.empty() ? "\"" : " \"") + token + "\"";
  return out;
}

class FullTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random key suffices, as the database is opened only once.
    db::DatabaseKey key;
    ASSERT_TRUE(platform::fill_random(key.data(), db::DatabaseKey::kSize));
    auto connection = db::open_encrypted_database(dir_ / "rizuzavov.db", key);
    ASSERT_TRUE(connection) << to_string(connection.error());
    db_ = std::move(*connection);
  }

  void insert(int64_t rowid, std::string_view text) {
    auto stmt = db_.prepare("INSERT INTO chunks_fts(rowid, content_norm) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt && stmt->bind_int64(1, rowid) && stmt->bind_text(2, text) && stmt->run());
  }

  std::vector<int64_t> search(std::string_view question) {
    std::vector<int64_t> rows;
    auto stmt = db_.prepare("SELECT rowid FROM chunks_fts WHERE chunks_fts MATCH ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt && stmt->bind_text(1, match_expression(question)));
    while (*stmt->step()) rows.push_back(stmt->column_int64(0));
    return rows;
  }

  testing::TempDir dir_;
  db::Connection db_;
};

TEST_F(FullTextTest, NormalisedQuestionsFindNormalisedChunks) {
  // Raw copies are stored at 1000 plus the row number, so the two sets stay apart while there are
  // fewer than 1000 rows.
  constexpr int64_t kRawRows = 1000;
  int64_t row = 0;
  for (const auto& c : kArabicCases) {
    ++row;
    insert(row, content_norm(c.input));
    // The stored text under the plain question form, as a user would type it.
    const std::string question = c.tokens;
    if (normalize_for_search(question).empty()) continue;
    if (content_norm(question) != question) continue;  // a question form that a prefix rule would cut again
    const auto found = search(question);
    EXPECT_NE(std::find(found.begin(), found.end(), row), found.end()) << c.input << " / " << question;
  }
  // The same texts stored without normalisation are not found.
  const struct {
    const char* stored;
    const char* question;
  } pairs[] = {{"كَتَبَ", "كتب"}, {"أحمد", "احمد"}, {"٢٠٢٤", "2024"}, {"الْمَدْرَسَةُ", "مدرسه"}, {"مـــرحبا", "مرحبا"}};
  for (const auto& p : pairs) {
    ++row;
    insert(row, content_norm(p.stored));
    insert(kRawRows + row, p.stored);
    const auto found = search(p.question);
    EXPECT_NE(std::find(found.begin(), found.end(), row), found.end()) << p.stored;
    // The raw copy must stay unfound, which shows that the match comes from content_norm and not
    // from the table's own tokenizer.
    EXPECT_EQ(std::find(found.begin(), found.end(), kRawRows + row), found.end()) << p.stored;
  }
}

}  // namespace
}  // namespace zedevared_uzo::rag
