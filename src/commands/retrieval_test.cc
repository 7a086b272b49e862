// Retrieval on an encrypted test profile: real chunks and full-text rows,
// the question's embedding from a scripted embedder.
#include "rag/retrieval.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/command_table.h"
#include "commands/knowledge_commands.h"
#include "commands/knowledge_test_provider.h"
#include "db/documents.h"
#include "rag/extract.h"
#include "rag/normalize.h"
#include "rag/store.h"
#include "support/command_harness.h"
#include "support/document_fixtures.h"
#include "support/log_capture.h"
#include "support/test_profile.h"

namespace zedevared_uzo::commands {
namespace {

class RetrievalTest : public ::testing::Test {
 protected:
  // A ready document of one conversation holding the chunks; their ids in
  // order.
  std::vector<int64_t> document(const std::vector<std::string>& contents, std::string* id_out = nullptr) {
    std::vector<rag::ExtractedChunk> chunks;
    for (size_t i = 0; i < contents.size(); ++i) {
      chunks.push_back({std::nullopt, contents[i], rag::content_norm(contents[i]), static_cast<int64_t>(i)});
    }
    return stored(chunks, id_out);
  }

  // A ready document of one conversation holding the chunks; their ids in
  // order.
  std::vector<int64_t> stored(const std::vector<rag::ExtractedChunk>& chunks, std::string* id_out = nullptr) {
    const std::string conversation = h_.call("create_conversation").answer.value["id"].get<std::string>();
    std::vector<int64_t> ids;
    auto done = db::with_database(h_.state().db, [&](db::Connection& c) -> Status {
      const db::DocumentInfo info =
          RZ_TRY(db::insert_document(c, {"doc.txt", "/doc.txt", "text/plain", 1, std::nullopt, conversation}));
      RZ_CHECK(rag::store_document_chunks(c, info.id, chunks));
      db::Statement st = RZ_TRY(c.prepare("SELECT id FROM chunks WHERE document_id = ?1 ORDER BY ord"));
      RZ_CHECK(st.bind_text(1, info.id));
      while (RZ_TRY(st.step())) ids.push_back(st.column_int64(0));
      scope_.push_back(info.id);
      if (id_out) *id_out = info.id;
      return {};
    });
    EXPECT_TRUE(done) << to_string(done.error());
    return ids;
  }

  void set_vector(int64_t chunk, const std::vector<float>& vector) {
    ASSERT_TRUE(db::with_database(h_.state().db, [&](db::Connection& c) {
      return rag::store_chunk_embedding(c, chunk, rag::embedding_to_blob(vector));
    }));
  }

  std::shared_ptr<ScriptedProvider> embed_with(ScriptedProvider::Answer answer) {
    std::ofstream(h_.state().models_dir / (std::string(kEmbeddingKey) + ".gguf")) << "x";
    auto provider = std::make_shared<ScriptedProvider>(std::move(answer));
    h_.state().providers = providers::new_provider_registry(provider);
    return provider;
  }

  std::vector<int64_t> retrieve(const std::string& question, size_t k = 10) {
    auto found = rag::retrieve_passages(knowledge_context(h_.state()), question, scope_, k);
    EXPECT_TRUE(found) << to_string(found.error());
    std::vector<int64_t> ids;
    if (found) {
      for (const auto& p : *found) ids.push_back(p.chunk_id);
    }
    return ids;
  }

  app::CommandHarness h_{command_table()};
  std::vector<std::string> scope_;
};

TEST_F(RetrievalTest, KeywordsMeetUnderTheSharedNormalisation) {
  const std::vector<int64_t> ids = document(
      {"التسجيلات مفتوحة الآن", "قابلت أحمد أمس", "جاء احمد اليوم", "مُحَمَّدٌ رسولٌ", "محمد طالب", "The weather is nice"});
  EXPECT_EQ(retrieve("التسجيل"), std::vector<int64_t>{ids[0]});
  std::vector<int64_t> ahmad = retrieve("احمد");
  std::ranges::sort(ahmad);
  EXPECT_EQ(ahmad, (std::vector<int64_t>{ids[1], ids[2]}));
  EXPECT_EQ(retrieve("أحمد").size(), 2u);
  EXPECT_EQ(retrieve("محمد").size(), 2u);
  EXPECT_EQ(retrieve("مُحَمَّد").size(), 2u);
  // Stop words only: no keyword search (and no embedding model).
  EXPECT_TRUE(retrieve("what is the").empty());
}

// Arabic PDFs from two producers: cairo and pango (lam-alef forms, full
// harakat, tatweel, mixed Arabic and English rows, Arabic-Indic digits) and
// MuPDF's HTML layout. Each page comes out as it was drawn, and each of its
// words finds it.
TEST_F(RetrievalTest, ArabicPdfPagesAreFoundByEachOfTheirWords) {
  testing::TempDir dir;
  const std::vector<std::string> drawn = {
      "لا يوجد الاسم في السلام\nلأن لإسلام لإعلان",
      "بِسْمِ اللَّهِ الرَّحْمَٰنِ الرَّحِيمِ\nقَرَأَ الطَّالِبُ الدَّرْسَ",
      "كتـــاب جمـيـل ومـــرحبا",
      "يعمل الطراز Model X-200 بسرعة ١٢٠ كم\nThe price is ١٢٣ ريال for Model X-200 اليوم",
      "العدد ٤٥٦ والسنة ٢٠٢٤ والرقم ٧٨٩",
  };
  // One page a file: pages this short would share a chunk.
  std::vector<std::pair<std::string, std::string>> files;  // file, drawn text
  for (size_t i = 0; i < drawn.size(); ++i) {
    files.emplace_back("cairo-" + std::to_string(i) + ".pdf", drawn[i]);
    rag::fixtures::write_pdf(dir.path() / files.back().first, {drawn[i]});
  }
  const std::vector<std::string> mupdf = {"الرَّحْمَٰنِ الرَّحِيمِ قَرَأَ الطَّالِبُ", "الثمن ١٢٣ ريال للطراز X-200 اليوم",
                                          "مـــرحبا بكم في المدرسة"};
  rag::fixtures::write_rtl_pdf_with_mupdf(dir.path() / "mupdf.pdf", mupdf);
  files.emplace_back("mupdf.pdf", mupdf[0] + "\n" + mupdf[1] + "\n" + mupdf[2]);

  rag::ExtractOptions options = rag::default_extract_options();
  options.pdf_helper = RZ_PDF_TEXT_HELPER;
  std::vector<std::pair<std::string, int64_t>> pages;  // what was drawn, and its chunk
  for (const auto& [file, text] : files) {
    auto chunks = rag::extract_document_text(dir.path() / file, options);
    ASSERT_TRUE(chunks) << to_string(chunks.error());
    ASSERT_EQ(chunks->size(), 1u) << file;
    const std::string& content = chunks->front().content;
    EXPECT_EQ(rag::content_norm(content), rag::content_norm(text)) << file << ": " << content;
    for (const char* control : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2069"}) {
      EXPECT_EQ(content.find(control), std::string::npos) << content;
    }
    pages.emplace_back(text, stored(*chunks).at(0));
  }
  for (const auto& [text, chunk] : pages) {
    std::string word;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ' ' && text[i] != '\n') {
        word += text[i];
        continue;
      }
      if (!word.empty() && !rag::keyword_expression(word).empty()) {
        const std::vector<int64_t> found = retrieve(word, 20);
        EXPECT_NE(std::ranges::find(found, chunk), found.end()) << word << " in " << text;
      }
      word.clear();
    }
  }
}

TEST_F(RetrievalTest, WithoutAnEmbeddingModelTheResultIsInBm25Order) {
  const std::vector<int64_t> ids = document(
      {"apple once among many other words here", "apple apple apple", "no fruit", "apple apple and more words"});
  EXPECT_EQ(retrieve("apple"), (std::vector<int64_t>{ids[1], ids[3], ids[0]}));
  EXPECT_EQ(retrieve("apple", 2), (std::vector<int64_t>{ids[1], ids[3]}));
}

TEST_F(RetrievalTest, AFailedEmbeddingLeavesTheKeywordResultsAndAWarning) {
  const std::vector<int64_t> ids = document({"library hours", "parking"});
  auto provider = embed_with([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return fail(message_error("engine down"));
  });
  testing::LogCapture log;
  EXPECT_EQ(retrieve("library"), std::vector<int64_t>{ids[0]});
  EXPECT_NE(log.text().find("query embedding failed: engine down"), std::string::npos) << log.text();
  // The question went out with the model's query prefix.
  ASSERT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(provider->requests()[0], std::vector<std::string>{"query: library"});

  embed_with([](const std::vector<std::string>&) { return Result<std::vector<std::vector<float>>>({}); });
  EXPECT_EQ(retrieve("library"), std::vector<int64_t>{ids[0]});
  EXPECT_NE(log.text().find("query embedding failed: empty embedding"), std::string::npos) << log.text();
}

TEST_F(RetrievalTest, VectorsOfAnotherSizeAndZeroVectorsAreSkipped) {
  const std::vector<int64_t> ids = document({"one", "two", "three", "four", "five"});
  set_vector(ids[0], {1, 0, 0, 0});
  set_vector(ids[1], {0, 0, 0, 0});
  set_vector(ids[2], {1, 0, 0});
  set_vector(ids[3], {1, 1, 0, 0});
  // ids[4] has no vector yet.
  embed_with([](const std::vector<std::string>&) {
    return Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>{{1, 0.1f, 0, 0}});
  });
  testing::LogCapture log;
  EXPECT_EQ(retrieve("zzz"), (std::vector<int64_t>{ids[0], ids[3]}));
  EXPECT_EQ(log.text().find("vector search failed"), std::string::npos) << log.text();
  // Both searches: "four" is found by words and by meaning and comes first.
  EXPECT_EQ(retrieve("four"), (std::vector<int64_t>{ids[3], ids[0]}));
}

TEST_F(RetrievalTest, ScopeDeletionAndRestore) {
  const std::vector<int64_t> ids = document({"alpha beta", "alpha gamma"});
  std::string other_id;
  const std::vector<int64_t> other = document({"alpha delta"}, &other_id);
  EXPECT_EQ(retrieve("alpha").size(), 3u);

  // Only the documents in scope count.
  scope_ = {other_id};
  EXPECT_EQ(retrieve("alpha"), std::vector<int64_t>{other[0]});

  // Chunks that are gone drop out of the fetch; the order of the rest holds.
  ASSERT_TRUE(db::with_database(h_.state().db, [&](db::Connection& c) -> Status {
    RZ_CHECK(c.execute_batch("DELETE FROM chunks WHERE id = " + std::to_string(ids[0])));
    const auto passages = RZ_TRY(rag::fetch_passages(c, {ids[1], ids[0], other[0]}));
    EXPECT_EQ(passages.size(), 2u);
    EXPECT_EQ(passages[0].chunk_id, ids[1]);
    EXPECT_EQ(passages[1].chunk_id, other[0]);
    EXPECT_EQ(passages[1].document_name, "doc.txt");
    EXPECT_FALSE(passages[1].page);
    return {};
  }));

  auto provider = embed_with([](const std::vector<std::string>&) {
    return Result<std::vector<std::vector<float>>>(std::vector<std::vector<float>>{{1, 0}});
  });
  ASSERT_TRUE(db::close_live_database(h_.state().db));
  // An empty scope touches neither the database nor the engine.
  auto none = rag::retrieve_passages(knowledge_context(h_.state()), "alpha", {}, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(provider->requests().empty());
  // During a restore the searches are skipped and the fetch fails.
  auto busy = rag::retrieve_passages(knowledge_context(h_.state()), "alpha", scope_, 4);
  ASSERT_FALSE(busy);
  EXPECT_EQ(to_string(busy.error()), "database_busy: the database is being restored");
}

}  // namespace
}  // namespace zedevared_uzo::commands
