/*
 * Drives the document commands through the dispatcher against a scratch profile and compares the
 * events sent, the answer given and the rows left in the database. KnowledgeTest holds the harness
 * and the helpers that add files, query the store and put in a ScriptedProvider, which answers
 * embedding requests from a function and records them; KnowledgeEngineTest sends the requests to
 * an engine process instead. A model has to be installed before a pass can embed anything. Tests
 * that act during an ingest run it on a second thread and find the moment by polling. Index merges
 * run in the background, so the deletion tests wait for them before they measure the index.
 */
#include "commands/knowledge_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "chat/history.h"
#include "commands/command_table.h"
#include "commands/knowledge_test_provider.h"
#include "core/activity.h"
#include "core/error_codes.h"
#include "db/privacy_support.h"
#include "db/settings.h"
#include "models/hardware.h"
#include "privacy/backup_format.h"
#include "rag/embedding_pass.h"
#include "rag/ingest.h"
#include "rag/normalize.h"
#include "rag/retrieval.h"
#include "rag/store.h"
#include "support/command_harness.h"
#include "support/document_fixtures.h"
#include "support/real_engine.h"
#include "support/test_profile.h"
#include "support/tiny_gguf.h"

namespace zedevared_uzo::commands {
namespace {

namespace fs = std::filesystem;
using app::Answered;
using app::CommandHarness;

// The form in which a command argument names a channel. Events sent on it come back in the harness
// result's events.
const Json kChannel = Json{{"__channel__", 1}};

// Vectors of `dim` components, the first being the input's length.
std::vector<std::vector<float>> vectors_for(const std::vector<std::string>& texts, size_t dim = 4) {
  // With the default of 4 components a stored vector takes 4 × 4 = 16 bytes, which is what the
  // queries for length(embedding) = 16 below count.
  std::vector<std::vector<float>> out;
  for (const auto& t : texts) {
    std::vector<float> v(dim, 1.0f);
    // The size is in bytes and includes any prefix the pass added: "passage: chunk text" gives 19.
    v[0] = static_cast<float>(t.size());
    out.push_back(v);
  }
  return out;
}

// Hardware figures of a low-memory computer (8 GiB, 2 free) or of one with
// memory to spare (32 GiB, 24 free).
models::HardwareFigures figures_for(models::MemoryProfile profile) {
  // The third memory figure is the share in use: (8 − 2) / 8 = 75 percent, and (32 − 24) / 32 = 25
  // percent. Any profile but kLowMemory gets the larger computer.
  models::HardwareFigures f;
  f.memory = profile == models::MemoryProfile::kLowMemory
                 ? platform::MemoryStatus{8 * models::kGiB, 2 * models::kGiB, 75}
                 : platform::MemoryStatus{32 * models::kGiB, 24 * models::kGiB, 25};
  f.logical_cores = 4;
  f.counted_cores = 2;
  f.cpu_brand = "Test CPU";
  return f;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own profile and no
// documents.
class KnowledgeTest : public ::testing::Test {
 protected:
  // Set before any test body runs. The tests that need an extraction to stand still replace it
  // with the fake helper.
  KnowledgeTest() { h_.state().pdf_helper = RZ_PDF_TEXT_HELPER; }

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = h_.paths().documents / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string new_conversation() { return h_.call("create_conversation").answer.value["id"].get<std::string>(); }

  // Owners holds the assistantId, the conversationId, both or neither; the paths and the channel
  // are filled in here. Slow tests pass a longer wait than the 30 seconds.
  CommandHarness::Result add(const std::vector<std::string>& paths, const Json& owners,
                             std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    Json args = owners;
    args["paths"] = paths;
    args["onEvent"] = kChannel;
    return h_.call_json("add_documents", args, wait);
  }

  int64_t count(std::string_view sql, std::initializer_list<std::string_view> params = {}) {
    auto n = db::with_database(h_.state().db, [&](db::Connection& c) -> Result<int64_t> {
      db::Statement stmt = RZ_TRY(c.prepare(sql));
      // SQLite numbers its parameters from 1, so the first value given is bound to ?1.
      int i = 1;
      for (std::string_view p : params) RZ_CHECK(stmt.bind_text(i++, p));
      // A COUNT query without grouping yields exactly one row even when nothing matches, so the
      // answer of step needs no check for a missing row.
      RZ_TRY(stmt.step());
      return stmt.column_int64(0);
    });
    EXPECT_TRUE(n) << sql;
    // No count can be −1, so it stands out in the output; the failed query itself is already
    // recorded by the line above.
    return n ? *n : -1;
  }

  // The stored text of every chunk, in order; of one document when named.
  std::vector<std::string> chunk_contents(const std::string& document_id = "") {
    auto contents = db::with_database(h_.state().db, [&](db::Connection& c) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      // The parameter is bound once and used twice, as the switch for "all documents" and as the
      // id. Across several documents ord repeats, so only the order within one document is fixed.
      auto st = RZ_TRY(c.prepare("SELECT content FROM chunks WHERE ?1 = '' OR document_id = ?1 ORDER BY ord"));
      RZ_CHECK(st.bind_text(1, document_id));
      while (RZ_TRY(st.step())) out.push_back(RZ_TRY(st.column_text(0)));
      return out;
    });
    EXPECT_TRUE(contents) << to_string(contents.error());
    return contents ? *contents : std::vector<std::string>{};
  }

  // A ready document with `n` chunks of the given content.
  std::string ready_document(size_t n, const std::string& content = "chunk text") {
    // A document needs an owner, so each one gets a conversation of its own.
    auto conversation = new_conversation();
    return *db::with_database(h_.state().db, [&](db::Connection& c) -> Result<std::string> {
      db::NewDocument doc{"a.txt", "/a.txt", "text/plain", 1, std::nullopt, conversation};
      const auto info = RZ_TRY(db::insert_document(c, doc));
      std::vector<rag::ExtractedChunk> chunks;
      // The third text, the one for the search index, is the same whatever content is given. These
      // chunks serve the embedding tests, which do not search by content.
      for (size_t i = 0; i < n; ++i) chunks.push_back({std::nullopt, content, "chunk text", static_cast<int64_t>(i)});
      RZ_CHECK(rag::store_document_chunks(c, info.id, chunks));
      return info.id;
    });
  }

  // The id of a document still "processing" (with committed chunks when
  // `with_chunks`), polled for up to about 20 s.
  std::optional<std::string> wait_for_processing_document(bool with_chunks) {
    // Chunks are committed in batches while the status is still "processing", so the second
    // condition tells a half stored document from one whose text is still being extracted.
    const std::string query = with_chunks ? "SELECT d.id FROM documents d WHERE d.status = 'processing' AND "
                                            "EXISTS (SELECT 1 FROM chunks c WHERE c.document_id = d.id)"
                                          : "SELECT id FROM documents WHERE status = 'processing'";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      // Two conditions: the query has to succeed, and it has to have found a row. A failed query
      // is simply tried again until the time is up.
      auto id = db::with_database(h_.state().db, [&](db::Connection& c) { return c.query_optional_text(query); });
      if (id && *id) return *id;
      // A document with some chunks stored may stay so only briefly, so that search goes on
      // without a pause. Extraction can be held up by the test and allows a rest between queries.
      if (!with_chunks) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // `n` paragraphs of about a hundred characters, a chunk per nine or so.
  static std::string paragraphs(size_t n) {
    // Each paragraph contains the word "Paragraph", so each chunk made of them matches a search
    // for it. That lets the tests compare the number of matches with the number of chunks.
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out +=
          "Paragraph " + std::to_string(i) + " of the large file, with words for the index: library river market.\n\n";
    }
    return out;
  }

  void install_embedding_model() {
    // A file of this name in the models folder is all it takes to count as installed. With a
    // scripted provider its content is never loaded, so one byte will do.
    std::ofstream(h_.state().models_dir / (std::string(kEmbeddingKey) + ".gguf")) << "x";
  }

  // The registry and the caller share the provider, so a test can read the recorded requests after
  // the pass. A later call replaces the provider for the passes that follow.
  std::shared_ptr<ScriptedProvider> use_provider(ScriptedProvider::Answer answer) {
    auto provider = std::make_shared<ScriptedProvider>(std::move(answer));
    h_.state().providers = providers::new_provider_registry(provider);
    return provider;
  }

  // Folds each event into a short text with its number or message, for example "embedding 16", so
  // that one comparison covers the kinds, the order and the counts of a whole run.
  static std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string type = e["type"].get<std::string>();
      if (type == "embedding") {
        out.push_back("embedding " + std::to_string(e["done"].get<int64_t>()));
      } else if (type == "embeddingDone") {
        out.push_back("embeddingDone " + std::to_string(e["count"].get<int64_t>()));
      } else if (type == "embeddingError") {
        out.push_back("embeddingError " + e["message"].get<std::string>());
      } else {
        out.push_back(type);
      }
    }
    return out;
  }

  CommandHarness h_{command_table()};
};

// A file that cannot be read or parsed becomes a document with the status "error" and does not
// stop the files after it.
TEST_F(KnowledgeTest, AddDocumentsSettlesEachFileInOrder) {
  const std::string good = file("good.txt", "Hello knowledge base.\n\nمرحبا بكم في قاعدة المعرفة.").string();
  const std::string missing = (h_.paths().documents / "missing.pdf").string();
  const std::string sheet = file("sheet.xlsx", "PK not really").string();
  const std::string damaged = file("damaged.pdf", "%PDF-1.4\nthis is no pdf at all").string();
  const fs::path arabic = h_.paths().documents / "تقرير.docx";
  rag::fixtures::write_docx(arabic, "<w:p><w:r><w:t>تقرير عن المكتبة العامة في المدينة.</w:t></w:r></w:p>");
  const std::string conversation = new_conversation();

  // The good file is named twice on purpose: the same path added again makes a second document
  // with its own id, not a duplicate that is dropped.
  auto r = add({good, missing, sheet, good, damaged, arabic.string()}, Json{{"conversationId", conversation}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  // One event for each of the six paths, failures included. The pass then ends with 0 because no
  // embedding model is installed.
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"document", "document", "document", "document", "document",
                                                       "document", "embeddingDone 0"}));
  std::vector<Json> docs;
  for (size_t i = 0; i < 6; ++i) docs.push_back(r.events[i]["document"]);
  EXPECT_EQ(docs[0]["status"], "ready");
  EXPECT_TRUE(docs[0]["error"].is_null());
  EXPECT_EQ(docs[1]["status"], "error");
  // Nothing could be read of the missing file, so its size is 0, while its type still comes from
  // the name.
  EXPECT_EQ(docs[1]["sizeBytes"], 0);
  EXPECT_EQ(docs[1]["mime"], "application/pdf");
  EXPECT_TRUE(docs[1]["error"].get<std::string>().starts_with("io: ")) << docs[1];
  EXPECT_TRUE(docs[2]["error"].get<std::string>().starts_with("unsupported_file: ")) << docs[2];
  // The type falls back to plain text for an extension without an entry, but the file is refused
  // as unsupported all the same.
  EXPECT_EQ(docs[2]["mime"], "text/plain");
  EXPECT_NE(docs[0]["id"], docs[3]["id"]);
  EXPECT_EQ(docs[3]["status"], "ready");
  EXPECT_TRUE(docs[4]["error"].get<std::string>().starts_with("parse_failed: PDF error: ")) << docs[4];
  EXPECT_EQ(docs[5]["status"], "ready");
  EXPECT_EQ(docs[5]["name"], "تقرير.docx");

  // The same extraction run directly gives the expected number of chunks, so the test does not
  // depend on how the text is split.
  const auto chunks = rag::extract_document_text(good, rag::default_extract_options());
  const auto arabic_chunks = rag::extract_document_text(arabic.string(), rag::default_extract_options());
  ASSERT_TRUE(chunks);
  ASSERT_TRUE(arabic_chunks);
  EXPECT_EQ(docs[0]["chunkCount"], chunks->size());
  EXPECT_EQ(docs[5]["chunkCount"], arabic_chunks->size());
  // The good text counts twice, as it was added twice; the three failed files leave no chunks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), static_cast<int64_t>(2 * chunks->size() + arabic_chunks->size()));
  // This count shows that each chunk has its row in the search index, and the next one that the
  // index holds no row without a chunk.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks c JOIN chunks_fts f ON f.rowid = c.id"),
            count("SELECT COUNT(*) FROM chunks"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), count("SELECT COUNT(*) FROM chunks"));

  // The answer: the same six, with all twelve members in order.
  ASSERT_EQ(r.answer.value.size(), 6u);
  // Taken from the failed document, where some members are null: they have to be present all the
  // same. The comparison with a list also fixes their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.answer.value[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "mime", "sizeBytes", "assistantId", "conversationId",
                                            "status", "error", "chunkCount", "embeddedCount", "createdAt"}));
  EXPECT_TRUE(r.answer.value[1]["assistantId"].is_null());
  EXPECT_EQ(r.answer.value[1]["conversationId"], conversation);
  // Without a model the pass changed nothing between the event and the answer, so the two
  // descriptions are equal.
  EXPECT_EQ(r.answer.value[0], docs[0]);
}

// Arabic PDFs as people make them (an office suite's report in Noto Naskh, a
// browser's page in Amiri), added as the user adds them: each of their Arabic
// words finds a passage holding it through the full-text search that
// retrieval uses, and a score or a bracketed phrase in a right-to-left line
// is stored as written.
TEST_F(KnowledgeTest, ArabicPdfsOfAnOfficeSuiteAndABrowserAreFoundByEachOfTheirWords) {
  const fs::path fixtures = RZ_ARABIC_PDF_FIXTURES;
  struct Case {
    fs::path pdf;
    fs::path expected;
    std::string stored;  // a phrase the chunks must hold as written, if any
  };
  const std::vector<Case> cases = {
      {fixtures / "libreoffice" / "water-resources.pdf", fixtures / "expected" / "water-resources.txt", ""},
      {fixtures / "matrix" / "chromium" / "amiri" / "club-news.pdf",
       fixtures / "matrix" / "expected" / "club-news.txt", "فاز الفريق 5-0 في المباراة الأولى"},
      // A fully vowelled story in a font that sets its marks far from their
      // letters.
      {fixtures / "matrix" / "chromium" / "noto-kufi-arabic" / "fisherman-story.pdf",
       fixtures / "matrix" / "expected" / "fisherman-story.txt", "(انْظُرِ الخَرِيطَةَ)"},
      {fixtures / "matrix" / "libreoffice" / "noto-naskh-arabic" / "library-report.pdf",
       fixtures / "matrix" / "expected" / "library-report.txt", "(انظر الملحق)"},
  };
  // The files are copied here and not written by the helper that would make the folder.
  fs::create_directories(h_.paths().documents);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdf.string());
    const fs::path pdf = h_.paths().documents / c.pdf.filename();
    fs::copy_file(c.pdf, pdf, fs::copy_options::overwrite_existing);
    // Each PDF is added alone, so its document is the first event.
    auto r = add({pdf.string()}, Json{{"conversationId", new_conversation()}});
    ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
    ASSERT_EQ(r.events.at(0)["document"]["status"], "ready") << r.events.at(0).dump();
    const std::string id = r.events[0]["document"]["id"].get<std::string>();
    // The search is limited to this one document, so the PDFs added in earlier rounds cannot
    // supply the match.
    const std::vector<std::string> scope = {id};

    std::ifstream expected(c.expected);
    size_t searched = 0;
    for (std::string word; expected >> word;) {
      // Arabic letters are encoded with the lead bytes D8 to DB.
      const bool arabic = word.find_first_of("\xD8\xD9\xDA\xDB") != std::string::npos;
      // Words in other scripts are passed over, and so are those that leave nothing to search for,
      // such as a piece of mere punctuation.
      if (!arabic || rag::keyword_expression(word).empty()) continue;
      ++searched;
      // No embedding model is installed in this test, so the passages can only come from the
      // keyword search.
      auto found = rag::retrieve_passages(knowledge_context(h_.state()), word, scope, 50);
      ASSERT_TRUE(found) << to_string(found.error());
      // The spaces on both sides make this a test for the whole word: a longer word that merely
      // contains it does not count. The passage is padded the same way so that its first and last
      // words can match too.
      const std::string token = " " + rag::content_norm(word) + " ";
      EXPECT_TRUE(std::ranges::any_of(*found, [&](const rag::RetrievedPassage& p) {
        return (" " + rag::content_norm(p.content) + " ").find(token) != std::string::npos;
      })) << word;
    }
    // Without this a fixture with hardly any searchable word would pass, as the loop above would
    // check almost nothing.
    EXPECT_GT(searched, 50u);
    if (!c.stored.empty()) {
      EXPECT_TRUE(std::ranges::any_of(chunk_contents(id), [&](const std::string& text) {
        return text.find(c.stored) != std::string::npos;
      })) << c.stored;
    }
  }
}

TEST_F(KnowledgeTest, AddDocumentsEdgeCases) {
  const std::string good = file("good.txt", "Some text.").string();
  // Without an owner the call is refused before the file is looked at: no event is sent and no
  // document is made.
  auto none = add({good}, Json::object());
  EXPECT_EQ(none.answer.value,
            (Json{{"code", "error"}, {"message", "a document must belong to an assistant or a conversation"}}));
  EXPECT_TRUE(none.events.empty());

  // An owner that does not exist is refused by the database, hence the code "db", and no row may
  // be left behind.
  auto unknown = add({good}, Json{{"assistantId", "no-such-assistant"}});
  EXPECT_EQ(unknown.answer.kind, Answered::Kind::kError);
  EXPECT_EQ(unknown.answer.value["code"], "db");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);

  const std::string conversation = new_conversation();
  const std::string assistant = h_.call("list_assistants").answer.value[0]["id"].get<std::string>();
  // One document may belong to an assistant and a conversation at once; the two are not
  // alternatives.
  auto both = add({good}, Json{{"assistantId", assistant}, {"conversationId", conversation}});
  ASSERT_EQ(both.answer.kind, Answered::Kind::kOk) << both.answer.value.dump();
  EXPECT_EQ(both.answer.value[0]["assistantId"], assistant);
  EXPECT_EQ(both.answer.value[0]["conversationId"], conversation);

  // No paths is a valid call. The embedding pass still runs, so its closing event is sent.
  auto empty = add({}, Json{{"conversationId", conversation}});
  EXPECT_EQ(empty.answer.value, Json::array());
  EXPECT_EQ(types(empty.events), std::vector<std::string>{"embeddingDone 0"});
}

TEST(KnowledgeMime, ByLowerCasedExtension) {
  // Case does not matter and only the last extension counts. A name without an extension, a name
  // that is only a dot and letters, and an unknown extension all give plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/REPORT.PDF", "application/pdf"},
      {"/x/notes.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/x/sheet.xlsx", "text/plain"},
      {"/x/archive.tar.gz", "text/plain"},
      {"/x/README", "text/plain"},
      {"/x/.md", "text/plain"},
      {"/x/a.Markdown", "text/markdown"},
      {"/x/t.csv", "text/csv"},
      {"/x/t.json", "application/json"},
  };
  for (const auto& [path, mime] : cases)
    EXPECT_EQ(rag::mime_for_extension(rag::file_extension_lower(path)), mime) << path;
}

TEST_F(KnowledgeTest, RestoreInProgressAnswersDatabaseBusy) {
  const std::string good = file("good.txt", "Some text.").string();
  const std::string conversation = new_conversation();
  auto r = add({good}, Json{{"conversationId", conversation}});
  const std::string id = r.answer.value[0]["id"].get<std::string>();
  // Shows that the row can be read now, so that the failed read after the close is due to the
  // closed database.
  ASSERT_TRUE(db::get_document(h_.state().db, id));
  // Empties the slot that the commands take their connection from, which is the condition this
  // test needs of a restore; no backup file is involved.
  ASSERT_TRUE(db::close_live_database(h_.state().db));
  EXPECT_FALSE(db::get_document(h_.state().db, id));
  auto busy = add({good}, Json{{"conversationId", conversation}});
  // The command answers at once with its own code and neither waits for the database nor reports a
  // plain database error.
  EXPECT_EQ(busy.answer.value["code"], codes::kDatabaseBusy);
}

TEST_F(KnowledgeTest, StartTurnsInterruptedDocumentsIntoErrors) {
  const std::string conversation = new_conversation();
  // A settled document beside the interrupted one: the clean-up at start must leave it and its
  // chunks as they are.
  const std::string ready = ready_document(2);
  // Cut off after its first batch was committed.
  auto doc = db::with_database(h_.state().db, [&](db::Connection& c) -> Result<db::DocumentInfo> {
    // Inserted and given a batch of chunks, but never settled, which is the state a program ended
    // in mid-ingest leaves behind.
    auto info = RZ_TRY(db::insert_document(c, {"a.txt", "/a.txt", "text/plain", 1, std::nullopt, conversation}));
    const std::vector<rag::ExtractedChunk> batch = {{std::nullopt, "one", "one", 0}, {std::nullopt, "two", "two", 1}};
    RZ_CHECK(rag::store_chunk_batch(c, info.id, batch));
    return info;
  });
  ASSERT_TRUE(doc);
  // Two index rows for each of the two documents, all present before the restart.
  ASSERT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), 4);
  // A second application state on the same folders stands for the next start of the program.
  // Background tasks are off so that nothing but the start itself changes the rows.
  auto restarted = app::build_app_state(h_.paths(), app::SetupEnvironment{.background_tasks = false});
  ASSERT_TRUE(restarted);
  const auto after = db::get_document((*restarted)->db, doc->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "error");
  EXPECT_EQ(after->error, std::string(db::kInterruptedDocumentError));
  // The half stored chunks are removed, so an incomplete document cannot be searched as if it were
  // whole.
  EXPECT_EQ(after->chunk_count, 0);
  const auto kept = db::get_document((*restarted)->db, ready);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->chunk_count, 2);
  // Of the four index rows only the ready document's two remain; the interrupted document's rows
  // leave the index together with its chunks.
  EXPECT_EQ(*db::with_database((*restarted)->db,
                               [](db::Connection& c) { return c.query_int64("SELECT COUNT(*) FROM chunks_fts"); }),
            2);
}

// 40 chunks make batches of 16, 16 and 8. The number in each event is the running total, so it
// reads 16, 32, 40 and not 16, 16, 8.
TEST_F(KnowledgeTest, PassEmbedsInBatchesOfSixteen) {
  install_embedding_model();
  ready_document(40);
  auto provider = use_provider([](const auto& texts) { return vectors_for(texts); });
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_TRUE(r.answer.value.is_null());
  EXPECT_EQ(types(r.events),
            (std::vector<std::string>{"embedding 16", "embedding 32", "embedding 40", "embeddingDone 40"}));
  for (const auto& request : provider->requests()) {
    // The prefix comes from the catalog entry of the installed model and is put before each input,
    // not just before the first of a request.
    for (const auto& input : request) EXPECT_TRUE(input.starts_with("passage: ")) << input;
  }
  // Four components of 4 bytes each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE length(embedding) = 16"), 40);
}

TEST_F(KnowledgeTest, BatchIsChosenFromTheChunksWithoutAVector) {
  install_embedding_model();
  // Many finished chunks ahead of a few waiting ones: a query that walked past the finished ones
  // would still give the right answer, so the test looks at the query plan as well.
  ready_document(300, "embedded before");
  ASSERT_TRUE(db::with_database(h_.state().db, [&](db::Connection& c) {
    // The bytes of one little-endian float, 1.0. Its length of 4 bytes sets these vectors apart
    // from the 16-byte ones the pass stores below.
    return c.execute_batch("UPDATE chunks SET embedding = x'0000803f';");
  }));
  ready_document(3, "waiting");
  // The choice reads the index of chunks without a vector, never a walk of a
  // document's chunks from its first, and searches it document by document:
  // a scan of every chunk without a vector would pass all those of a document
  // still being stored before it came to a ready one.
  auto plan = db::with_database(h_.state().db, [](db::Connection& c) -> Result<std::vector<std::string>> {
    // The query of the pass itself is explained, not a copy of it, so the check follows any change
    // made to it.
    auto explain = RZ_TRY(c.prepare("EXPLAIN QUERY PLAN " + std::string(rag::kPendingChunksQuery)));
    RZ_CHECK(explain.bind_int64(1, rag::kEmbeddingBatchSize));
    std::vector<std::string> details;
    while (RZ_TRY(explain.step())) details.push_back(RZ_TRY(explain.column_text(3)));
    return details;
  });
  ASSERT_TRUE(plan);
  bool uses_pending_index = false;
  for (const std::string& step : *plan) {
    // SQLite names a table in a plan step by its alias. Steps that do not mention c, the chunks,
    // are of no interest here.
    if (!step.contains(" c ") && !step.ends_with(" c")) continue;
    EXPECT_TRUE(step.contains("idx_chunks_pending")) << step;
    // SQLite writes SEARCH when it looks rows up by key in an index and SCAN when it reads the
    // whole of it; a scan, even of the right index, is refused.
    EXPECT_TRUE(step.starts_with("SEARCH")) << step;
    uses_pending_index = uses_pending_index || step.contains("idx_chunks_pending");
  }
  // If no step mentioned the alias, the loop would have checked nothing; this makes that a
  // failure.
  EXPECT_TRUE(uses_pending_index);

  auto provider = use_provider([](const auto& texts) { return vectors_for(texts); });
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  // Only the three waiting chunks are counted; the finished ones play no part in the progress.
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"embedding 3", "embeddingDone 3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE length(embedding) = 16"), 3);
  // The 300 embedded before keep their vectors, the only ones of 4 bytes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE length(embedding) = 4"), 300);
}

// Chunks are waiting, but without a model the pass ends normally with a count of 0 and not with an
// error.
TEST_F(KnowledgeTest, PassWithoutModelEndsAtOnce) {
  ready_document(3);
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_TRUE(r.answer.value.is_null());
  EXPECT_EQ(types(r.events), std::vector<std::string>{"embeddingDone 0"});
}

TEST_F(KnowledgeTest, SettingNamingAMissingModelUsesTheFirstInstalled) {
  install_embedding_model();
  // The stored setting outlives the model's file. It must not leave the pass without a model while
  // another one is installed.
  ASSERT_TRUE(db::store_setting(h_.state().db, "embeddingModel", "gone@Q4"));
  auto choice = rag::resolve_embedding_model(knowledge_context(h_.state()));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->key, kEmbeddingKey);
  EXPECT_EQ(choice->passage_prefix, "passage: ");
}

// 1,500 characters are cut to 1,200 and get the mark; exactly 1,200 stay whole and get none. The
// prefix is added outside this limit.
TEST_F(KnowledgeTest, LongChunksAreCutAtTwelveHundredCharacters) {
  install_embedding_model();
  ready_document(1, std::string(1500, 'a'));
  ready_document(1, std::string(1200, 'b'));
  auto provider = use_provider([](const auto& texts) { return vectors_for(texts); });
  h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  // A set of all inputs, so the test does not depend on how the pass divides the chunks among
  // requests or in what order.
  std::set<std::string> inputs;
  for (const auto& request : provider->requests()) inputs.insert(request.begin(), request.end());
  EXPECT_TRUE(inputs.contains("passage: " + std::string(1200, 'a') + "…"));
  EXPECT_TRUE(inputs.contains("passage: " + std::string(1200, 'b')));
}

TEST(KnowledgeBlob, LittleEndianSingleFloats) {
  const std::vector<float> one = {1.0f};
  // 1.0 is 0x3F800000 as a single float; with the lowest byte first that is 00 00 80 3F.
  EXPECT_EQ(rag::embedding_to_blob(one), (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3F}));
  // 384 components of 4 bytes each.
  EXPECT_EQ(rag::embedding_to_blob(std::vector<float>(384, 0.5f)).size(), 1536u);
}

// The vectors of a batch are checked together before any is stored, so one bad vector keeps the
// good ones beside it from being written.
TEST_F(KnowledgeTest, BadVectorsFailTheBatchAndStoreNothing) {
  install_embedding_model();
  ready_document(3);
  const std::vector<std::pair<ScriptedProvider::Answer, std::string>> cases = {
      {[](const auto& texts) {
         // Two vectors for three inputs: there would be no telling which input lacks one.
         auto v = vectors_for(texts);
         v.pop_back();
         return v;
       },
       "embedding count mismatch"},
      {[](const auto& texts) {
         // The count is right, but the second vector has no components.
         auto v = vectors_for(texts);
         v[1].clear();
         return v;
       },
       "empty embedding"},
      {[](const auto& texts) {
         // The third vector has five components where the others have four.
         auto v = vectors_for(texts);
         v[2].push_back(1);
         return v;
       },
       "embedding length mismatch"},
  };
  // Nothing is stored in a failed round, so the same three chunks wait again in the next.
  for (const auto& [answer, message] : cases) {
    use_provider(answer);
    auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
    // The only event: no progress is reported for a batch that was not stored.
    EXPECT_EQ(types(r.events), std::vector<std::string>{"embeddingError " + message});
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"), 0);
  }
}

// A batch that has been stored stays stored when a later request fails, so the next pass has to
// embed only the remainder.
TEST_F(KnowledgeTest, FailedRequestKeepsTheBatchesStoredBeforeItAndTheirEvents) {
  install_embedding_model();
  ready_document(40);
  // Held by a shared pointer because the function is copied into the provider; a counter captured
  // by value would be constant inside the lambda.
  auto calls = std::make_shared<int>(0);
  use_provider([calls](const auto& texts) -> Result<std::vector<std::vector<float>>> {
    // The third request is the one for the last 8 of the 40 chunks, so 16 + 16 = 32 have their
    // vectors by then.
    if (++*calls == 3) return fail(message_error("the server went away"));
    return vectors_for(texts);
  });
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_EQ(types(r.events),
            (std::vector<std::string>{"embedding 16", "embedding 32", "embeddingError the server went away"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"), 32);
}

TEST_F(KnowledgeTest, TooLargeChunksAreHalvedAloneAndKeepTheirText) {
  install_embedding_model();
  const std::string long_text(1000, 'x');
  // Two long and two short chunks fall into one batch, so the refusal of the long ones hits the
  // short ones too.
  ready_document(2, long_text);
  ready_document(2, "short");
  // Refuses the whole request when any input is over 300 characters, as
  // the engine refuses an input longer than its batch or its context.
  const auto refusing = [](EngineReply reply) {
    return [reply](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<float>>> {
      for (const auto& t : texts) {
        // The limit applies to the whole input with its prefix. Halving takes 1,000 characters to
        // 500, which is still refused, and then to 250, which stays under 300 even with the
        // prefix.
        if (t.size() > 300) return fail(coded_error(codes::kEngineError, "refused").with_engine_reply(reply));
      }
      return vectors_for(texts);
    };
  };
  auto provider = use_provider(refusing({500, "server_error"}));
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  // The retries do not show in the events: the batch of four is reported once, when all its
  // vectors are there.
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"embedding 4", "embeddingDone 4"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"), 4);
  // Only the text sent to the provider is shortened; the stored chunk keeps its 1,000 characters
  // for search and display.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE length(content) = 1000"), 2);
  ready_document(1, std::string(1000, 'z'));
  // The second form of refusal, status 400 with the type for an exceeded context, has to lead to
  // the same halving.
  use_provider(refusing({400, "exceed_context_size_error"}));
  r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"embedding 1", "embeddingDone 1"}));
  // A chunk refused even at the floor ends the pass.
  ready_document(1, std::string(1000, 'y'));
  // This provider refuses any length, so halving cannot help. The pass has to stop at the smallest
  // size and report an error, not go on for ever.
  use_provider([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return fail(coded_error(codes::kEngineError, "refused").with_engine_reply({500, "server_error"}));
  });
  auto refused = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0]["type"], "embeddingError");
  // The error's text decides nothing: a refusal that says "too large" but
  // carries no such answer of the engine is not sent again shorter.
  provider = use_provider([](const std::vector<std::string>&) -> Result<std::vector<std::vector<float>>> {
    return fail(coded_error(codes::kEngineError, "input (700 tokens) is too large to process"));
  });
  refused = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0]["type"], "embeddingError");
  // Exactly one request: the pass acts on the structured reply of the engine, which this error
  // lacks, so nothing is retried.
  EXPECT_EQ(provider->requests().size(), 1u);
}

// A server failure that passes is no refusal of the input: the chunk's
// vector is made from its whole text.
TEST_F(KnowledgeTest, PassingServerFailureKeepsTheWholeChunk) {
  install_embedding_model();
  const std::string text(1000, 'w');
  ready_document(1, text);
  auto calls = std::make_shared<int>(0);
  auto provider = use_provider([calls](const auto& texts) -> Result<std::vector<std::vector<float>>> {
    // The first two requests fail with the same status and type as a refusal for size, so a single
    // such answer must not be taken as a reason to shorten the text.
    if (++*calls <= 2) {
      return fail(coded_error(codes::kEngineError, "failed").with_engine_reply({500, "server_error"}));
    }
    return vectors_for(texts);
  });
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"embedding 1", "embeddingDone 1"}));
  // The failed requests are recorded too, so this shows that the whole text was sent in each of
  // the tries, not just in the one that succeeded.
  for (const auto& request : provider->requests()) {
    EXPECT_EQ(request, std::vector<std::string>{"passage: " + text});
  }
}

// The chunks have no vector and would be chosen by that alone; the document's status keeps them
// out, and the provider is never called.
TEST_F(KnowledgeTest, ChunksOfFailedDocumentsAreNeverSelected) {
  install_embedding_model();
  const std::string id = ready_document(2);
  ASSERT_TRUE(db::with_database(h_.state().db, [&](db::Connection& c) {
    return db::set_document_status(c, id, "error", std::string("broken"));
  }));
  auto provider = use_provider([](const auto& texts) { return vectors_for(texts); });
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_EQ(types(r.events), std::vector<std::string>{"embeddingDone 0"});
  EXPECT_TRUE(provider->requests().empty());
}

TEST_F(KnowledgeTest, LowMemoryPassWaitsForAReply) {
  // Pinned for the whole test, as the pass gives way to a reply only on a computer with little
  // memory.
  models::ScopedHardwareFigures pinned(figures_for(models::MemoryProfile::kLowMemory));
  install_embedding_model();
  ready_document(2);
  auto provider = use_provider([](const auto& texts) { return vectors_for(texts); });
  // Stands for a reply being written. The slot is held until the test ends, so the pass cannot
  // find it free.
  auto chat = h_.state().local_provider->activity()->acquire_chat_slot(true);
  ASSERT_TRUE(chat);
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  // The pass gives up with this message and the chunks stay pending for a later one; no progress
  // and no done event is sent.
  EXPECT_EQ(types(r.events), std::vector<std::string>{"embeddingError embedding_deferred"});
  EXPECT_TRUE(provider->requests().empty());
}

// The fake helper holds the extraction until the go file exists, which gives the test time to
// delete the document while its row is "processing".
TEST_F(KnowledgeTest, DocumentDeletedDuringExtractionIsLeftOutAndTheCallGoesOn) {
  h_.state().pdf_helper = RZ_FAKE_PDF_TEXT_HELPER;
  // Only the path is fixed here. The file must not exist yet, or the extraction would not wait.
  const fs::path go = h_.paths().documents / "go";
  const std::string gated =
      file("gated.pdf", "gate " + go.string() + "\nFirst page text.\nSecond page text.\n").string();
  const std::string next = file("next.txt", "The file after the deleted one.").string();
  const std::string conversation = new_conversation();
  CommandHarness::Result r;
  // The call blocks until the ingest is over, so it needs a thread of its own while the test
  // deletes the document.
  std::thread ingest([&] { r = add({gated, next}, Json{{"conversationId", conversation}}); });
  // Waits for the row that extraction is filling, deletes it, lets extraction end.
  const std::optional<std::string> id = wait_for_processing_document(false);
  ASSERT_TRUE(id);
  EXPECT_EQ(h_.call_json("delete_document", Json{{"id", *id}}).answer.kind, Answered::Kind::kOk);
  // Opens the gate only after the deletion was answered, so the extraction is certain to end with
  // its document gone.
  std::ofstream(go) << "go";
  // The result is written by the other thread and may be read only after the join.
  ingest.join();
  rag::wait_for_search_index_merges();  // the removal of the deleted rows
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  // The deleted document is not announced, neither as ready nor as failed, and the file after it
  // is handled as usual.
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"document", "embeddingDone 0"}));
  ASSERT_EQ(r.answer.value.size(), 1u);
  EXPECT_EQ(r.answer.value[0]["name"], "next.txt");
  EXPECT_EQ(r.answer.value[0]["status"], "ready");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  // No chunk of the deleted document may be stored late, and none may stay behind in the index.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), 1);
}

// The same deletion at a later point: the text is extracted and some batches are committed, so
// rows already written have to go and the batches still to come must not be stored.
TEST_F(KnowledgeTest, DocumentDeletedWhileItsBatchesAreStoredIsLeftOut) {
  // Many batches, so that the deletion lands while some are still to come
  // however fast they follow one another.
  const std::string big = file("big.txt", paragraphs(20000)).string();
  const std::string next = file("next.txt", "The file after the deleted one.").string();
  const std::string conversation = new_conversation();
  CommandHarness::Result r;
  // As no gate stops this ingest, its size is what keeps it running long enough: 20,000 paragraphs
  // make more than two thousand chunks.
  std::thread ingest([&] { r = add({big, next}, Json{{"conversationId", conversation}}); });
  // Between two batches the waiting query gets the database; it deletes the
  // document once some of its chunks are committed.
  const std::optional<std::string> id = wait_for_processing_document(true);
  ASSERT_TRUE(id) << "the document was never seen half stored";
  EXPECT_EQ(h_.call_json("delete_document", Json{{"id", *id}}).answer.kind, Answered::Kind::kOk);
  ingest.join();
  rag::wait_for_search_index_merges();  // the removal of the deleted rows
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  // The outcome is the same as for a deletion during extraction: one announced document, the
  // second file.
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"document", "embeddingDone 0"}));
  ASSERT_EQ(r.answer.value.size(), 1u);
  EXPECT_EQ(r.answer.value[0]["name"], "next.txt");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), 1);
}

// A deleted chunk stays in the full-text index as a delete marker that every
// keyword search reads past. Deleting a document that was much of the index
// merges the index afterwards, in the background, so that the markers go;
// deleting a small share leaves the index as it is.
TEST_F(KnowledgeTest, DeletingMuchOfTheIndexMergesItAfterwards) {
  const std::string conversation = new_conversation();
  // Adds a file and waits until its index segments are merged, so that the sizes measured
  // afterwards are at rest.
  const auto stored = [&](const std::string& name, size_t n) {
    auto r = add({file(name, paragraphs(n)).string()}, Json{{"conversationId", conversation}});
    EXPECT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
    rag::wait_for_search_index_merges();  // of a large document's segments
    return r.answer.value.at(0)["id"].get<std::string>();
  };
  // The command answers before the rows are gone; only after the wait have the removal and any
  // merge that follows it ended.
  const auto remove = [&](const std::string& id) {
    EXPECT_EQ(h_.call_json("delete_document", Json{{"id", id}}).answer.kind, Answered::Kind::kOk);
    rag::wait_for_search_index_merges();
  };
  // The paragraphs are in the proportion 4,000 to 300 to 3,000, so the first and the last document
  // make up nearly the whole index.
  const std::string large = stored("large.txt", 4000);
  const std::string small = stored("small.txt", 300);
  const std::string kept = stored("kept.txt", 3000);
  // The table in which FTS5 keeps its pages. The number of its rows serves as the size of the
  // index.
  const int64_t pages_before = count("SELECT COUNT(*) FROM chunks_fts_data");

  // A tenth of the index: its markers stay.
  remove(small);
  const int64_t pages_with_markers = count("SELECT COUNT(*) FROM chunks_fts_data");
  // The index grows although rows were deleted: the markers are added while the old entries are
  // still there.
  EXPECT_GT(pages_with_markers, pages_before);

  // More than the rest of the index: merged into the kept rows alone.
  remove(large);
  // The kept document has 3,000 of the 7,300 paragraphs, about 41 percent, so a merged index has
  // to come out below two thirds of the earlier size.
  EXPECT_LT(count("SELECT COUNT(*) FROM chunks_fts_data"), pages_before * 2 / 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), static_cast<int64_t>(chunk_contents(kept).size()));
  // Each remaining chunk contains this word, so equal counts mean that no kept row was lost in the
  // merge and no deleted one is still found.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'paragraph'"),
            count("SELECT COUNT(*) FROM chunks"));
  // A special command of FTS5 that compares the internal structures of the index; the statement
  // fails if they do not agree.
  ASSERT_TRUE(db::with_database(h_.state().db, [](db::Connection& c) {
    return c.execute_batch("INSERT INTO chunks_fts (chunks_fts) VALUES ('integrity-check');");
  }));
}

// Deleting a conversation or an assistant takes its documents as deleting a
// document does, and a large share of the index merges it afterwards
// whichever of the three commands removed it.
TEST_F(KnowledgeTest, EveryKindOfLargeDeletionMergesTheIndex) {
  const std::string kept_conversation = new_conversation();
  ASSERT_EQ(add({file("kept.txt", paragraphs(3000)).string()}, Json{{"conversationId", kept_conversation}})
                .answer.kind,
            Answered::Kind::kOk);
  // The state that each of the three rounds has to return to, as each adds one large document and
  // takes it away again.
  const int64_t kept_chunks = count("SELECT COUNT(*) FROM chunks");
  // The command under test, with the argument that names the owner of the document it will remove.
  struct Case {
    const char* command;
    const char* owner_key;
  };
  for (const auto& [command, owner_key] : {Case{"delete_document", "conversationId"},
                                           Case{"delete_conversation", "conversationId"},
                                           Case{"delete_assistant", "assistantId"}}) {
    SCOPED_TRACE(command);
    // An assistant is created only for the round that deletes one; the other two rounds use a new
    // conversation.
    const std::string owner =
        std::string_view(owner_key) == "assistantId"
            ? h_.call_json("save_assistant", Json{{"assistant", {{"name", "a"}, {"temperature", 0.5}, {"topP", 0.9},
                                                                  {"maxTokens", 1}}}})
                  .answer.value["id"]
                  .get<std::string>()
            : new_conversation();
    auto r = add({file("large.txt", paragraphs(4000)).string()}, Json{{owner_key, owner}});
    ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
    rag::wait_for_search_index_merges();  // of the large document's segments
    const int64_t pages_before = count("SELECT COUNT(*) FROM chunks_fts_data");
    // Only the first command takes the id of the document. The others get the owner's id and have
    // to remove the document through it.
    const std::string target =
        std::string_view(command) == "delete_document" ? r.answer.value.at(0)["id"].get<std::string>() : owner;
    EXPECT_EQ(h_.call_json(command, Json{{"id", target}}).answer.kind, Answered::Kind::kOk);
    rag::wait_for_search_index_merges();
    // The same bound as for a single document, so a deletion through the owner has to lead to the
    // same merge.
    EXPECT_LT(count("SELECT COUNT(*) FROM chunks_fts_data"), pages_before * 2 / 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
    // The kept document has lost nothing, and the next round starts from the same rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), kept_chunks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'paragraph'"), kept_chunks);
  }
  ASSERT_TRUE(db::with_database(h_.state().db, [](db::Connection& c) {
    return c.execute_batch("INSERT INTO chunks_fts (chunks_fts) VALUES ('integrity-check');");
  }));
}

// Deleting all but a few rows of the index builds it afresh from them, in
// place of a merge that would read every page of the removed terms in one
// step: the old index is set aside and dropped in steps, and one set aside
// when the program ended is dropped by the next removal.
TEST_F(KnowledgeTest, DeletingNearlyAllOfTheIndexBuildsItAfresh) {
  const std::string conversation = new_conversation();
  auto large = add({file("large.txt", paragraphs(4000)).string()}, Json{{"conversationId", conversation}});
  ASSERT_EQ(large.answer.kind, Answered::Kind::kOk) << large.answer.value.dump();
  rag::wait_for_search_index_merges();  // of the large document's segments
  // These words occur nowhere in the large file, so a search can tell the kept row from the
  // removed ones.
  ASSERT_EQ(add({file("kept.txt", "ocean harbour")}, Json{{"conversationId", conversation}}).answer.kind,
            Answered::Kind::kOk);
  const int64_t pages_before = count("SELECT COUNT(*) FROM chunks_fts_data");
  // An index that has been set aside shows in the schema under names of this form; a count of 0
  // means that it has been dropped.
  const std::string set_aside = "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'search_index_%'";
  // Checked after each stage: the kept row is found, the removed rows are not, and both the index
  // and the database file pass SQLite's own checks.
  const auto index_is_whole = [&] {
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'harbour'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'paragraph'"), 0);
    EXPECT_TRUE(db::with_database(h_.state().db, [](db::Connection& c) -> Status {
      RZ_CHECK(c.execute_batch("INSERT INTO chunks_fts (chunks_fts) VALUES ('integrity-check');"));
      auto check = RZ_TRY(c.query_optional_text("PRAGMA integrity_check"));
      if (check != std::optional<std::string>("ok")) return fail(message_error(check.value_or("no answer")));
      return {};
    }));
  };

  EXPECT_EQ(h_.call_json("delete_document", Json{{"id", large.answer.value.at(0)["id"]}}).answer.kind,
            Answered::Kind::kOk);
  rag::wait_for_search_index_merges();
  // A stricter bound than the two thirds of a merge, as a single short row is all that remains.
  EXPECT_LT(count("SELECT COUNT(*) FROM chunks_fts_data"), pages_before / 5);
  EXPECT_EQ(count(set_aside), 0);
  index_is_whole();

  // Set aside and left, as by a program ended before the drop.
  auto reset = db::with_database(h_.state().db, [](db::Connection& c) { return db::reset_search_index(c, 10); });
  // Two conditions: the call has to succeed, and it has to report that the index was really built
  // afresh.
  ASSERT_TRUE(reset && *reset);
  EXPECT_EQ(count(set_aside), 2);
  // The new index has to answer searches while the old one is still waiting to be dropped.
  index_is_whole();
  // No document is marked at this point; the run is started only to show that it also clears what
  // an earlier one left.
  rag::start_removing_marked_documents(h_.state().db);
  rag::wait_for_search_index_merges();
  EXPECT_EQ(count(set_aside), 0);
  index_is_whole();
}

// Between the answer of a deletion and the end of its removal the rows are
// still there; the documents are out of every list, read and search all the
// same, and a removal carries on from where one was cut off.
TEST_F(KnowledgeTest, MarkedDocumentsAreOutOfListsAndSearchesUntilTheirRowsGo) {
  // Two conversations with a document each; one is deleted, and the other shows that nothing but
  // the deleted one disappears.
  const std::string doomed = new_conversation();
  const std::string kept = new_conversation();
  auto r = add({file("doomed.txt", paragraphs(6000)).string()}, Json{{"conversationId", doomed}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  const std::string doomed_id = r.answer.value.at(0)["id"].get<std::string>();
  ASSERT_EQ(add({file("kept.txt", "library river market")}, Json{{"conversationId", kept}}).answer.kind,
            Answered::Kind::kOk);
  const int64_t doomed_chunks = count("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", {doomed_id});
  // Ensures that the rows fill more than two batches, so that the removal has to work in several
  // steps.
  ASSERT_GT(doomed_chunks, 2 * static_cast<int64_t>(rag::kStoreBatchChunks));
  db::DatabaseSlot& slot = h_.state().db;
  // The mark alone, as a deletion cut off after its answer leaves it, with
  // one batch of its rows already gone.
  ASSERT_TRUE(db::with_database(slot, [&](db::Connection& c) -> Status {
    // Only marks and removes no chunk, which is the moment between the answer of a deletion and
    // its removal that this test examines.
    RZ_CHECK(db::mark_for_deletion(c, {db::DeletionTarget::Kind::kConversation, doomed}));
    // Ten rows are taken out by hand, as if a removal had been stopped on the way; the later
    // removal has to manage with the rest.
    db::Statement cut = RZ_TRY(
        c.prepare("DELETE FROM chunks WHERE id IN (SELECT id FROM chunks WHERE document_id = ?1 LIMIT 10)"));
    RZ_CHECK(cut.bind_text(1, doomed_id));
    return cut.run();
  }));
  // The conversation's own row goes at once with the mark; only its documents and their chunks
  // wait for the removal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE id = ?1", {doomed}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", {doomed_id}), doomed_chunks - 10);
  const Json all = h_.call_json("list_documents", Json{{"scope", {{"kind", "all"}}}}).answer.value;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["name"], "kept.txt");
  // Asking for the deleted conversation by its id gives an empty list and not the marked document.
  EXPECT_EQ(h_.call_json("list_documents", Json{{"scope", {{"kind", "conversation"}, {"id", doomed}}}}).answer.value,
            Json::array());
  // A read by id fails as well, although the row is still in the table.
  EXPECT_FALSE(db::get_document(slot, doomed_id));
  // The status call answers with the number of rows it changed. It has to be 0, as a late status
  // from a running ingest would otherwise overwrite the mark and bring the document back.
  EXPECT_TRUE(db::with_database(slot, [&](db::Connection& c) -> Result<bool> {
    return RZ_TRY(db::set_document_status(c, doomed_id, "error", std::string("late"))) == 0;
  }).value_or(false));
  // No chunk of it is handed to the embedder, nor found by a search of a
  // conversation's knowledge, its assistant's documents included.
  auto pending = db::with_database(slot, [](db::Connection& c) { return rag::select_pending_chunks(c); });
  ASSERT_TRUE(pending);
  // The one chunk of the kept document; the many of the marked one have no vector either but are
  // not offered.
  EXPECT_EQ(pending->size(), 1u);
  auto scope = chat::knowledge_scope(slot, kept, std::string(db::kDefaultAssistantId));
  ASSERT_TRUE(scope) << to_string(scope.error());
  EXPECT_EQ(*scope, std::vector<std::string>{all[0]["id"].get<std::string>()});
  // "paragraph" occurs only in the marked document and must not be found. "river" occurs in both,
  // and the single hit has to be the kept one.
  for (const auto& [word, found] : {std::pair{"paragraph", 0u}, std::pair{"river", 1u}}) {
    auto passages = rag::retrieve_passages(knowledge_context(h_.state()), word, *scope, 50);
    ASSERT_TRUE(passages) << to_string(passages.error());
    EXPECT_EQ(passages->size(), found) << word;
  }

  // Called directly, so the removal runs on this thread and is over when the call returns. Its
  // value says whether the index should be merged afterwards, which is so after a removal of this
  // size.
  auto merge_due = rag::remove_marked_documents(slot);
  ASSERT_TRUE(merge_due) << to_string(merge_due.error());
  EXPECT_TRUE(*merge_due);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  // The chunks removed by hand before and those removed now are all gone from the index too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), 1);
}

// A document brought back while its removal is under way (a backup restored
// with it) is left whole by the removal's steps.
TEST_F(KnowledgeTest, RemovalLeavesADocumentNoLongerMarkedWhole) {
  const std::string conversation = new_conversation();
  auto r = add({file("back.txt", paragraphs(3000)).string()}, Json{{"conversationId", conversation}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  const std::string id = r.answer.value.at(0)["id"].get<std::string>();
  const int64_t chunks = count("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", {id});
  // More than one batch, so that a removal which checked the mark too late would already have
  // taken rows.
  ASSERT_GT(chunks, static_cast<int64_t>(rag::kStoreBatchChunks));
  db::DatabaseSlot& slot = h_.state().db;
  ASSERT_TRUE(db::with_database(slot, [&](db::Connection& c) -> Status {
    // The mark is kept in the status column, so setting the status back to "ready" undoes it, as a
    // restored backup would do.
    RZ_CHECK(db::mark_for_deletion(c, {db::DeletionTarget::Kind::kDocument, id}));
    db::Statement back = RZ_TRY(c.prepare("UPDATE documents SET status = 'ready' WHERE id = ?1"));
    RZ_CHECK(back.bind_text(1, id));
    return back.run();
  }));
  // Called with the id, as by a removal that chose the document while it was still marked. Each
  // step has to look at the mark again, so nothing is removed.
  auto removed = rag::remove_marked_document(slot, id);
  ASSERT_TRUE(removed) << to_string(removed.error());
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE id = ?1", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE document_id = ?1", {id}), chunks);
}

// The search texts are made batch by batch while the batches before are
// written: every row must still carry the search text of its own chunk.
TEST_F(KnowledgeTest, EveryBatchIsStoredWithTheSearchTextsOfItsChunks) {
  const std::string big = file("big.txt", paragraphs(6000)).string();
  auto r = add({big}, Json{{"conversationId", new_conversation()}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  const auto expected = rag::extract_document_text(big, rag::default_extract_options());
  ASSERT_TRUE(expected);
  // With more than two batches there are at least two borders at which the texts of one batch
  // could be mixed up with those of another.
  ASSERT_GT(expected->size(), 2 * rag::kStoreBatchChunks);
  std::vector<std::string> stored;
  ASSERT_TRUE(db::with_database(h_.state().db, [&](db::Connection& c) -> Status {
    // Joined through the row id, so each search text is read through the chunk it is stored for,
    // and sorted by the chunk's place in the document.
    db::Statement rows = RZ_TRY(c.prepare(
        "SELECT f.content_norm FROM chunks c JOIN chunks_fts f ON f.rowid = c.id ORDER BY c.ord"));
    while (RZ_TRY(rows.step())) stored.push_back(RZ_TRY(rows.column_text(0)));
    return {};
  }));
  ASSERT_EQ(stored.size(), expected->size());
  // The stored list is compared with a separate extraction of the same file. ASSERT ends the test
  // at the first difference, which keeps a shifted batch from filling the output with hundreds of
  // failures.
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_FALSE(stored[i].empty()) << i;
    ASSERT_EQ(stored[i], (*expected)[i].content_norm) << i;
  }
}

// A large document's counts as announced (stored, none embedded yet) and as
// answered after the call's own embedding pass, without a model and with one
// that embeds every chunk; each as the rows stand.
TEST_F(KnowledgeTest, CountsOfALargeDocumentAsAnnouncedAndAnswered) {
  const std::string big = file("big.txt", paragraphs(6000)).string();
  const auto expected = rag::extract_document_text(big, rag::default_extract_options());
  ASSERT_TRUE(expected);
  const auto chunks = static_cast<int64_t>(expected->size());
  ASSERT_GT(chunks, 2 * static_cast<int64_t>(rag::kStoreBatchChunks));
  // The round without a model has to come first, as the model stays installed once it is there.
  for (const bool embedded : {false, true}) {
    SCOPED_TRACE(embedded ? "with a model" : "without a model");
    if (embedded) {
      install_embedding_model();
      // In this round the chunks of the first round's document are pending too and get their
      // vectors in the same pass.
      use_provider([](const auto& texts) { return vectors_for(texts); });
    }
    auto r = add({big}, Json{{"conversationId", new_conversation()}});
    ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
    ASSERT_EQ(r.events.front()["type"], "document");
    // The event is sent when the document is stored and before the pass begins, so its embedded
    // count is 0 in both rounds.
    const Json& announced = r.events.front()["document"];
    EXPECT_EQ(announced["status"], "ready");
    EXPECT_EQ(announced["chunkCount"], chunks);
    EXPECT_EQ(announced["embeddedCount"], 0);
    ASSERT_EQ(r.answer.value.size(), 1u);
    // The answer is made after the pass, so it has to show the vectors that the event could not
    // yet know of.
    const Json& answered = r.answer.value[0];
    const std::string id = answered["id"].get<std::string>();
    EXPECT_EQ(answered["chunkCount"], chunks);
    EXPECT_EQ(answered["embeddedCount"], embedded ? chunks : 0);
    // The number is also compared with the document's own rows, so a count kept beside them cannot
    // drift away from them.
    EXPECT_EQ(answered["embeddedCount"],
              count("SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL AND document_id = ?1", {id}));
  }
}

TEST_F(KnowledgeTest, FailedBatchRemovesTheStoredChunksAndFailsTheCall) {
  const std::string big = file("big.txt", paragraphs(4000)).string();
  const std::string next = file("next.txt", "Never reached.").string();
  const std::string conversation = new_conversation();
  // The second batch fails after the first was committed.
  ASSERT_TRUE(db::with_database(h_.state().db, [](db::Connection& c) {
    // The trigger fires at the chunk with ord 300, the 301st; 4,000 paragraphs make more than four
    // hundred chunks, so it is reached. A temporary trigger belongs to its connection, so it acts
    // here because the ingest uses this same connection.
    return c.execute_batch(
        "CREATE TEMP TRIGGER refuse_chunk AFTER INSERT ON chunks WHEN new.ord = 300 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }));
  auto r = add({big, next}, Json{{"conversationId", conversation}});
  // A failure of the database ends the whole call, unlike an unreadable file, which only settles
  // its own document as an error.
  ASSERT_EQ(r.answer.kind, Answered::Kind::kError);
  EXPECT_EQ(r.answer.value["code"], "db");
  EXPECT_TRUE(r.events.empty());
  // Only the first file has a row; the second was never begun.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  // The document stays, as an error that carries the database's own message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE status = 'error' AND error LIKE '%refused%'"), 1);
  // The batches committed before the failure are taken back, so no part of the document can be
  // searched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks_fts"), 0);
}

TEST_F(KnowledgeTest, GetSettingsAnswersWhileALargeDocumentIsStored) {
  // Text just under the extraction limit: tens of thousands of chunks.
  std::string text = paragraphs(1);
  // A block of 2,000 paragraphs is repeated, so the text comes within one block of the limit
  // without passing it and the file is still accepted.
  const std::string unit = paragraphs(2000);
  while (text.size() + unit.size() < rag::default_extract_options().limits.max_text_bytes) text += unit;
  const std::string big = file("big.txt", text).string();
  text.clear();
  const std::string conversation = new_conversation();
  // Atomic because the ingest thread sets it while this thread polls it. It is set after the
  // result is stored, and the result is read only after the join.
  std::atomic<bool> done = false;
  CommandHarness::Result r;
  const auto started = std::chrono::steady_clock::now();
  std::thread ingest([&] {
    // Storing tens of thousands of chunks takes minutes under the sanitizers.
    r = h_.call_json("add_documents",
                     Json{{"conversationId", conversation}, {"paths", Json::array({big})}, {"onEvent", kChannel}},
                     std::chrono::minutes(8));
    done = true;
  });
  std::vector<int64_t> waits_ms;
  // Counts the rounds in which the document had some chunks committed and was not settled yet,
  // which is proof that the database was free between batches.
  int while_storing = 0;
  while (!done) {
    const auto start = std::chrono::steady_clock::now();
    const auto settings = h_.call("get_settings");
    // The time is taken around the settings call alone; the count query below is not part of it.
    waits_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(settings.answer.kind, Answered::Kind::kOk);
    if (count("SELECT COUNT(*) FROM documents d WHERE d.status = 'processing' AND "
              "EXISTS (SELECT 1 FROM chunks c WHERE c.document_id = d.id)") > 0) {
      ++while_storing;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ingest.join();
  // Measured after the join, so it covers the whole ingest, extraction included.
  const int64_t ingest_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_EQ(r.answer.value[0]["status"], "ready");
  // Answers kept coming while the chunks were stored, and none waited for
  // most of the ingest, as when one transaction held the database for the
  // whole document. How fast each answer comes depends on how busy the
  // computer is: rz_bench_knowledge measures that.
  EXPECT_GE(while_storing, 3);
  ASSERT_FALSE(waits_ms.empty());
  // The longest wait is set against the length of the ingest itself, so the bound holds on slow
  // and fast computers alike.
  EXPECT_LT(std::ranges::max(waits_ms), ingest_ms / 2) << "of an ingest of " << ingest_ms << " ms";
}

// Whether a backup is making its snapshot, from its progress events.
class SnapshotStage final : public app::Channel {
 public:
  // A snapshot event with done 0 marks the beginning and one with another number the end; an event
  // without the number counts as an end. Events of other stages change nothing.
  void send(const Json& event) override {
    if (event.value("stage", "") == "snapshot") active = event.value("done", 1) == 0;
  }
  // Written on the thread that sends the backup's events and read by the test's loop.
  std::atomic<bool> active = false;
};

TEST_F(KnowledgeTest, SettingsAndConversationsAnswerWhileALargeProfileIsBackedUp) {
  // About 200 MB of messages: the snapshot alone takes a second or more.
  const std::string filled = new_conversation();
  // 48,000 messages of 2,000 random bytes each, written as 4,000 hex characters, come to 192
  // million characters. They are inserted in one statement, as sending so many through commands
  // would take far too long.
  ASSERT_TRUE(db::with_database(h_.state().db, [&](db::Connection& c) {
    return c.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48000) "
        "INSERT INTO messages (id, conversation_id, role, content, created_at) "
        "SELECT 'm' || i, '" +
        filled + "', 'user', hex(randomblob(2000)), i FROM n;");
  }));
  testing::TempDir out;
  const fs::path target = out / "large.sbak";
  constexpr char kPass[] = "a long pass phrase";
  auto stage = std::make_shared<SnapshotStage>();
  // The call is made through the dispatcher and not the harness helper, so that the test can
  // supply its own channel and poll for the answer.
  auto reply = std::make_shared<app::TestReply>();
  const auto started = std::chrono::steady_clock::now();
  std::thread backup([&] {
    // The function that turns a channel argument into a channel hands out the stage object
    // whatever the id, so the test sees the progress as it happens.
    h_.dispatcher().invoke({"create_local_backup",
                            Json{{"path", target.string()}, {"passphrase", kPass}, {"onEvent", kChannel}},
                            [stage](std::string_view) { return stage; }, reply});
  });
  // Every answer's wait, and those of calls made while the snapshot was
  // being made; conversations are added meanwhile, which the backup must
  // hold all or none of.
  std::vector<int64_t> waits_ms;
  std::vector<int64_t> snapshot_waits_ms;
  int added_while_snapshotting = 0;
  while (!reply->answered()) {
    for (const char* command : {"get_settings", "list_conversations"}) {
      // Read before the call, as the snapshot may end while the call waits; what counts is whether
      // the call was made during it.
      const bool snapshotting = stage->active;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(h_.call(command).answer.kind, Answered::Kind::kOk) << command;
      const int64_t waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      waits_ms.push_back(waited);
      if (snapshotting) snapshot_waits_ms.push_back(waited);
    }
    // Sampled before the conversation below is added, so the counter shows that rows were really
    // being added during the snapshot.
    if (stage->active) ++added_while_snapshotting;
    EXPECT_EQ(h_.call("create_conversation").answer.kind, Answered::Kind::kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  backup.join();
  // The loop has already seen the answer, so this only fetches it.
  const Answered answer = reply->wait(std::chrono::minutes(8));
  const int64_t backup_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(answer.kind, Answered::Kind::kOk) << answer.value.dump();
  // Calls were answered while the snapshot read the database, and none
  // waited for most of the backup, as when the snapshot (or the whole
  // backup) held the database in one piece. How fast each answer comes
  // depends on how busy the computer is: rz_bench_backup_answers measures it.
  EXPECT_GE(snapshot_waits_ms.size(), 3u);
  ASSERT_FALSE(waits_ms.empty());
  // The limit is relative to the whole backup, so it does not depend on the speed of the computer.
  EXPECT_LT(std::ranges::max(waits_ms), backup_ms / 2) << "of a backup of " << backup_ms << " ms";
  // One state of the database: the manifest counts what the file holds.
  EXPECT_GT(added_while_snapshotting, 0);
  const fs::path copy = out / "read-back.db";
  std::ofstream written(copy, std::ios::binary);
  // The backup is opened with its pass phrase, and the database inside is written to a plain file
  // piece by piece, so that its rows can be counted.
  auto read =
      privacy::unseal_backup_file(target, kPass, [&](std::string_view bytes) -> std::expected<void, std::string> {
        written.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return {};
      });
  // Closed before the file is opened as a database, as the last bytes may still be in the stream's
  // buffer.
  written.close();
  ASSERT_TRUE(read) << read.error();
  db::DatabaseSlot snapshot(db::open_plaintext_database(copy).value());
  const auto counts = db::table_row_counts(snapshot).value();
  // Conversations were added the whole time, so the two numbers agree only if the manifest and the
  // rows come from the same state.
  EXPECT_EQ(counts.at("conversations"), static_cast<int64_t>(read->manifest.conversations));
  EXPECT_EQ(counts.at("messages"), static_cast<int64_t>(read->manifest.messages));
  // No message was added during the backup, so the number has to be exactly that of the insert
  // above.
  EXPECT_EQ(counts.at("messages"), 48000);
}

TEST_F(KnowledgeTest, RestoreWaitsForARunningIngest) {
  h_.state().pdf_helper = RZ_FAKE_PDF_TEXT_HELPER;
  const fs::path go = h_.paths().documents / "go";
  const std::string gated = file("gated.pdf", "gate " + go.string() + "\nPage text.\n").string();
  const std::string conversation = new_conversation();
  // The path names no existing backup, so this restore cannot succeed in either case; the test
  // looks only at which error comes back.
  const Json restore{{"path", (h_.paths().documents / "none.sbak").string()},
                     {"passphrase", "a passphrase"},
                     {"confirmReplace", true}};
  CommandHarness::Result r;
  std::thread ingest([&] { r = add({gated}, Json{{"conversationId", conversation}}); });
  // Makes sure that the ingest is under way and held at the gate before the restore is tried.
  ASSERT_TRUE(wait_for_processing_document(false));
  // The running ingest is noticed first, before the missing file is.
  EXPECT_EQ(h_.call_json("restore_local_backup", restore).answer.value["code"], "restore_busy");
  std::ofstream(go) << "go";
  ingest.join();
  EXPECT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  const auto after = h_.call_json("restore_local_backup", restore).answer;
  EXPECT_EQ(after.kind, Answered::Kind::kError);
  // With the ingest over, the restore gets past that check and fails for another reason, the
  // missing backup.
  EXPECT_NE(after.value["code"], "restore_busy") << after.value.dump();
}

TEST_F(KnowledgeTest, NoPrefixWhenTheCatalogGivesNone) {
  install_embedding_model();
  // Changes the catalog in memory. The pass reads it when it starts, so the change applies to the
  // run below.
  for (auto& entry : h_.state().catalog.models) entry.passage_prefix.reset();
  ready_document(1, "plain chunk");
  auto provider = use_provider([](const auto& texts) { return vectors_for(texts); });
  h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  ASSERT_EQ(provider->requests().size(), 1u);
  // The input is the bare text of the chunk, with no prefix and no space left where one would
  // stand.
  EXPECT_EQ(provider->requests()[0], std::vector<std::string>{"plain chunk"});
}

// The pass through the local provider and the stand-in engine over HTTP.
class KnowledgeEngineTest : public KnowledgeTest {
 protected:
  // Starts on the computer with memory to spare; a test that needs the other one pins again.
  KnowledgeEngineTest() { pin(models::MemoryProfile::kStandard); }

  void pin(models::MemoryProfile profile) {
    // The old figures are let go before the new ones are pinned, so two pins never exist at once.
    pinned_.reset();
    pinned_.emplace(figures_for(profile));
  }

  // The embedding model's file is the stand-in's scenario.
  void use_stand_in(const Json& scenario) {
    // The same program is set as the engine and as its CPU fallback, so a fallback would not
    // change what is tested.
    h_.state().engine->set_config({RZ_FAKE_LLAMA_SERVER, RZ_FAKE_LLAMA_SERVER, models::EngineBackend::kCpu});
    h_.state().engine->publish_ready(true);
    std::ofstream(h_.state().models_dir / (std::string(kEmbeddingKey) + ".gguf")) << scenario.dump();
  }

  // A process id exists only while the server runs, so its presence is the answer.
  bool embedding_server_running() { return h_.state().engine->server_pid(models::ServerRole::kEmbedding).has_value(); }

  std::vector<Json> recorded(const fs::path& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::optional<models::ScopedHardwareFigures> pinned_;
};

TEST_F(KnowledgeEngineTest, PassStoresTheServersVectors) {
  const fs::path record = h_.paths().root / "requests.jsonl";
  // 384 components of 4 bytes make the 1,536 bytes that are counted below.
  use_stand_in(Json{{"embeddings", {{"dim", 384}}}, {"record_file", record.string()}});
  ready_document(40, "مقطع عربي and English");
  auto r = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_EQ(types(r.events),
            (std::vector<std::string>{"embedding 16", "embedding 32", "embedding 40", "embeddingDone 40"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE length(embedding) = 1536"), 40);
  const auto requests = recorded(record);
  // 40 chunks in batches of 16 take three requests.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // The body was recorded as a text inside the JSON line, so it has to be parsed a second time.
    const Json body = Json::parse(request["body"].get<std::string>());
    for (const auto& input : body["input"]) EXPECT_EQ(input, "passage: مقطع عربي and English");
  }
  EXPECT_TRUE(embedding_server_running());  // kept on a computer with memory to spare
}

TEST_F(KnowledgeEngineTest, LowMemoryPassStopsTheServerOnlyAfterSuccess) {
  pin(models::MemoryProfile::kLowMemory);
  ready_document(2);
  use_stand_in(Json{{"embeddings", {{"status", 500}, {"body", R"({"error":{"code":500,"message":"boom"}})"}}}});
  auto failed = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  ASSERT_EQ(failed.events.size(), 1u);
  EXPECT_EQ(failed.events[0]["type"], "embeddingError");
  // After a failure the server is left running, even with little memory.
  EXPECT_TRUE(embedding_server_running());

  // Ends the server that was started with the failing scenario, so that the next pass starts one
  // that reads the new file.
  ASSERT_TRUE(h_.state().engine->stop_model_process(models::ServerRole::kEmbedding));
  use_stand_in(Json{{"embeddings", {{"dim", 8}}}});
  auto done = h_.call_json("embed_documents", Json{{"onEvent", kChannel}});
  EXPECT_EQ(types(done.events), (std::vector<std::string>{"embedding 2", "embeddingDone 2"}));
  // With the chunks embedded the server is no longer needed, and on this computer its memory is
  // given back.
  EXPECT_FALSE(embedding_server_running());
}

// The real engine with the tiny model as the embedding model: inputs past its
// 512-token batch are refused whole and sent again shorter.
TEST_F(KnowledgeEngineTest, RealEngineEmbedsEveryChunkAndKeepsItsText) {
  RZ_REQUIRE_REAL_ENGINE();
  h_.state().engine->set_config({zedevared_uzo::testing::real_engine_path(), zedevared_uzo::testing::real_engine_path(),
                                 models::EngineBackend::kCpu});
  h_.state().engine->publish_ready(true);
  // The tiny model is stored under the embedding model's key, so the pass finds it as the
  // installed embedding model.
  zedevared_uzo::testing::write_tiny_gguf(h_.state().models_dir / (std::string(kEmbeddingKey) + ".gguf"));
  std::string text;
  for (int i = 0; i < 6; ++i) {
    text += "Short English paragraph number " + std::to_string(i) + ".\n\n";
    std::string arabic;
    // From 60 words in the first round to 360 in the last, of five characters each with the space:
    // 300 to 1,800 characters, so short and long chunks both occur.
    for (int w = 0; w < 60 * (i + 1); ++w) arabic += "كلمة ";
    text += arabic + "\n\n";
  }
  const std::string path = file("mixed.txt", text).string();
  const auto expected = rag::extract_document_text(path, rag::default_extract_options());
  ASSERT_TRUE(expected);
  auto r = add({path}, Json{{"conversationId", new_conversation()}}, zedevared_uzo::testing::kRealEngineAnswerWait);
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_EQ(r.events.back()["type"], "embeddingDone") << r.events.back().dump();
  // Each chunk has to end up with a vector, those whose first request was refused included.
  EXPECT_EQ(r.answer.value[0]["embeddedCount"], expected->size());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE embedding IS NULL"), 0);
  // Makes sure that the text really gave chunks long enough to be refused; without them the test
  // would not reach the shortening at all.
  EXPECT_GT(count("SELECT COUNT(*) FROM chunks WHERE length(content) > 600"), 0);  // past the batch limit
  // The stored texts are compared with a fresh extraction, as shortening an input for the engine
  // must not change the chunk itself.
  const auto contents = chunk_contents();
  ASSERT_EQ(contents.size(), expected->size());
  for (size_t i = 0; i < expected->size(); ++i) EXPECT_EQ(contents[i], (*expected)[i].content) << i;
}

}  // namespace
}  // namespace zedevared_uzo::commands
