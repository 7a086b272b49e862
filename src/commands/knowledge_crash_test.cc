// Kills a process in the middle of ingesting files, or of deleting a large
// document, and checks what the next start finds: every document is ready
// with all its rows, or an error with none (a large file's batches committed
// before the kill are swept away), or gone; a deletion cut off is finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "app/setup.h"
#include "chat/history.h"
#include "commands/command_table.h"
#include "commands/conversation_commands.h"
#include "commands/knowledge_commands.h"
#include "commands/knowledge_test_provider.h"
#include "db/documents.h"
#include "rag/extract.h"
#include "rag/store.h"
#include "support/command_harness.h"

extern char** environ;

namespace zedevared_uzo::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRootVariable = "RZ_INGEST_CRASH_ROOT";
// The child writes this in the profile root once it starts ingesting, so
// that the kill moments count from there however slow the start was.
constexpr const char* kStartedMarker = "child-started";

// The test profile a child runs in, named by its parent in the environment
// variable `variable`; none when the child test runs on its own.
std::optional<profile::ProfilePaths> child_profile(const char* variable) {
  const char* root = std::getenv(variable);
  if (root == nullptr) return std::nullopt;
  return profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest);
}

// Runs this test program again with only the child test `test`, in the
// profile at `root` (named by the environment variable `variable`), and
// kills it with SIGKILL `ms` milliseconds after it has written `marker` in
// the profile root. False when it could not be started.
bool kill_child_after(const std::string& test, const char* variable, const fs::path& root, const char* marker,
                      int ms) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test;
  const std::string env_root = std::string(variable) + "=" + root.string();
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env_root.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  for (int i = 0; i < 6000 && !fs::exists(root / marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Four small files and one stored in several batches.
std::vector<std::string> batch_files(const fs::path& dir) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    const fs::path p = dir / ("file" + std::to_string(i) + ".txt");
    std::ofstream out(p);
    const int paragraphs = i == 4 ? 12000 : 400;
    for (int para = 0; para < paragraphs; ++para) out << "Paragraph " << para << " of file " << i << ": some words.\n\n";
    paths.push_back(p.string());
  }
  paths.push_back((dir / "missing.pdf").string());
  return paths;
}

// The child: ingests the batch again and again until it is killed.
TEST(KnowledgeCrashChild, IngestUntilKilled) {
  const auto paths = child_profile(kRootVariable);
  if (!paths) GTEST_SKIP() << "run by KnowledgeCrash only";
  auto state = app::build_app_state(*paths, app::SetupEnvironment{.background_tasks = false});
  ASSERT_TRUE(state);
  (*state)->providers =
      providers::new_provider_registry(std::make_shared<ScriptedProvider>([](const std::vector<std::string>& texts) {
        // Vectors after a short wait, as an embedding server would give them.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(8, 0.25f));
      }));
  std::ofstream((*state)->models_dir / (std::string(kEmbeddingKey) + ".gguf")) << "x";
  const std::string conversation = *db::with_database((*state)->db, [](db::Connection& c) -> Result<std::string> {
    return RZ_TRY(c.query_optional_text("SELECT id FROM conversations LIMIT 1")).value_or("");
  });
  AddDocumentsArgs args{batch_files(paths->documents), std::nullopt, conversation, nullptr};
  std::ofstream(paths->root / kStartedMarker) << "started";
  for (;;) (void)add_documents(**state, args);
}

int64_t count(db::DatabaseSlot& slot, std::string_view sql, std::initializer_list<std::string_view> params = {}) {
  auto n = db::with_database(slot, [&](db::Connection& c) -> Result<int64_t> {
    db::Statement stmt = RZ_TRY(c.prepare(sql));
    int i = 1;
    for (std::string_view p : params) RZ_CHECK(stmt.bind_text(i++, p));
    RZ_TRY(stmt.step());
    return stmt.column_int64(0);
  });
  EXPECT_TRUE(n) << sql;
  return n ? *n : -1;
}

TEST(KnowledgeCrash, KilledIngestLeavesNoDocumentHalfStored) {
  app::CommandHarness h(command_table());
  fs::create_directories(h.paths().documents);
  ASSERT_EQ(h.call("create_conversation").answer.kind, app::Answered::Kind::kOk);
  std::map<std::string, int64_t> expected;  // chunks per path
  for (const std::string& path : batch_files(h.paths().documents)) {
    auto chunks = rag::extract_document_text(path, rag::default_extract_options());
    expected[path] = chunks ? static_cast<int64_t>(chunks->size()) : 0;
  }
  ASSERT_GT(expected[(h.paths().documents / "file4.txt").string()], 2 * static_cast<int64_t>(rag::kStoreBatchChunks));
  std::mt19937 random(12345);
  // The kills must meet settled files, files cut off while indexing and
  // stored vectors: at least 50 runs, more (up to 200) until all three were
  // seen, since on a busy machine the random moments can miss one for long.
  const auto covered = [&h] {
    return count(h.state().db, "SELECT COUNT(*) FROM documents WHERE status = 'ready'") > 0 &&
           count(h.state().db, "SELECT COUNT(*) FROM documents WHERE error LIKE 'interrupted:%'") > 0 &&
           count(h.state().db, "SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL") > 0;
  };
  // A starved machine (a sanitizer build on two busy cores) may not reach
  // the vectors within 800 ms: each 50 runs without all three double the
  // moments' range.
  for (int run = 0; run < 200 && (run < 50 || !covered()); ++run) {
    fs::remove(h.paths().root / kStartedMarker);
    const int latest_ms = 800 << (run / 50);
    ASSERT_TRUE(kill_child_after("KnowledgeCrashChild.IngestUntilKilled", kRootVariable, h.paths().root,
                                 kStartedMarker, std::uniform_int_distribution<int>(0, latest_ms)(random)));

    auto restarted = app::build_app_state(h.paths(), app::SetupEnvironment{.background_tasks = false});
    ASSERT_TRUE(restarted) << to_string(restarted.error());
    db::DatabaseSlot& slot = (*restarted)->db;
    EXPECT_EQ(count(slot, "SELECT COUNT(*) FROM documents WHERE status NOT IN ('ready', 'error')"), 0);
    EXPECT_EQ(count(slot,
                    "SELECT COUNT(*) FROM documents d WHERE d.status = 'error' AND (SELECT COUNT(*) FROM "
                    "chunks c WHERE c.document_id = d.id) > 0"),
              0);
    auto documents = db::list_documents(slot, db::DocScope{});
    ASSERT_TRUE(documents);
    for (const auto& d : *documents) {
      if (d.status == "ready") {
        EXPECT_EQ(d.chunk_count, expected[d.path]) << d.path;
      } else {
        EXPECT_TRUE(d.error.has_value());
      }
    }
    EXPECT_EQ(count(slot, "SELECT COUNT(*) FROM chunks c JOIN chunks_fts f ON f.rowid = c.id"),
              count(slot, "SELECT COUNT(*) FROM chunks"));
    EXPECT_EQ(count(slot, "SELECT COUNT(*) FROM chunks_fts"), count(slot, "SELECT COUNT(*) FROM chunks"));
    auto check =
        db::with_database(slot, [](db::Connection& c) { return c.query_optional_text("PRAGMA integrity_check"); });
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value_or(""), "ok");
    if (HasFailure()) break;
  }
  // The kills met both settled files and files cut off while indexing.
  EXPECT_GT(count(h.state().db, "SELECT COUNT(*) FROM documents WHERE status = 'ready'"), 0);
  EXPECT_GT(count(h.state().db, "SELECT COUNT(*) FROM documents WHERE error LIKE 'interrupted:%'"), 0);
  EXPECT_GT(count(h.state().db, "SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL"), 0);
}

constexpr const char* kDeletionRootVariable = "RZ_DELETION_CRASH_ROOT";
// Written by the child before its first deletion, and after it has answered
// (with the deleted document's id).
constexpr const char* kDeletingMarker = "child-deleting";
constexpr const char* kAnsweredMarker = "child-answered";

// A file stored, and removed, in several batches.
fs::path large_deletion_file(const fs::path& dir) {
  const fs::path p = dir / "large.txt";
  if (fs::exists(p)) return p;
  std::ofstream out(p);
  for (int para = 0; para < 30000; ++para) out << "Paragraph " << para << " of the large file: some words.\n\n";
  return p;
}

// The child: adds the large file to a new conversation and deletes it, by
// deleting the document or the whole conversation in turn, until killed.
TEST(KnowledgeCrashChild, AddAndDeleteUntilKilled) {
  const auto paths = child_profile(kDeletionRootVariable);
  if (!paths) GTEST_SKIP() << "run by KnowledgeCrash only";
  auto state = app::build_app_state(*paths, app::SetupEnvironment{.background_tasks = false});
  ASSERT_TRUE(state);
  const std::string file = large_deletion_file(paths->documents).string();
  for (int round = 0;; ++round) {
    auto conversation = db::create_conversation((*state)->db, db::kDefaultAssistantId);
    ASSERT_TRUE(conversation);
    auto added = add_documents(**state, AddDocumentsArgs{{file}, std::nullopt, conversation->id, nullptr});
    ASSERT_TRUE(added && added->size() == 1u);
    const std::string document = (*added)[0]["id"].get<std::string>();
    if (round == 0) std::ofstream(paths->root / kDeletingMarker) << "deleting";
    auto deleted = round % 2 == 0 ? delete_conversation(**state, IdArgs{conversation->id})
                                  : delete_document(**state, IdArgs{document});
    ASSERT_TRUE(deleted);
    if (round == 0) std::ofstream(paths->root / kAnsweredMarker) << document;
    rag::wait_for_search_index_merges();
  }
}

// What a start finds after a kill, while the removal of an interrupted
// deletion may still run: a listed document has all its rows, a chunk
// belongs to a listed document or to one marked for deletion, and no search
// scope holds a document that is not listed.
void expect_whole_documents(db::DatabaseSlot& slot, int64_t file_chunks) {
  auto documents = db::list_documents(slot, db::DocScope{});
  ASSERT_TRUE(documents);
  std::set<std::string> listed;
  for (const auto& d : *documents) {
    listed.insert(d.id);
    EXPECT_EQ(d.chunk_count, d.status == "ready" ? file_chunks : 0) << d.status;
  }
  EXPECT_EQ(count(slot,
                  "SELECT COUNT(*) FROM chunks c JOIN documents d ON d.id = c.document_id WHERE d.status NOT IN "
                  "('ready', 'deleting')"),
            0);
  auto conversations = db::list_conversations(slot);
  ASSERT_TRUE(conversations);
  for (const auto& c : *conversations) {
    auto scope = chat::knowledge_scope(slot, c.id, std::nullopt);
    ASSERT_TRUE(scope);
    for (const std::string& id : *scope) EXPECT_TRUE(listed.contains(id)) << id;
  }
}

TEST(KnowledgeCrash, KilledDeletionLeavesDocumentsWholeOrGone) {
  app::CommandHarness h(command_table());
  fs::create_directories(h.paths().documents);
  const fs::path file = large_deletion_file(h.paths().documents);
  auto extracted = rag::extract_document_text(file.string(), rag::default_extract_options());
  ASSERT_TRUE(extracted);
  const auto file_chunks = static_cast<int64_t>(extracted->size());
  ASSERT_GT(file_chunks, 4 * static_cast<int64_t>(rag::kStoreBatchChunks));
  std::mt19937 random(6502);
  // 20 kills, more (up to 60) until one met a deletion that had answered
  // and not yet ended, which the start must finish.
  int interrupted = 0;
  for (int run = 0; run < 60 && (run < 20 || interrupted == 0); ++run) {
    for (const char* marker : {kDeletingMarker, kAnsweredMarker}) fs::remove(h.paths().root / marker);
    ASSERT_TRUE(kill_child_after("KnowledgeCrashChild.AddAndDeleteUntilKilled", kDeletionRootVariable,
                                 h.paths().root, kDeletingMarker, std::uniform_int_distribution<int>(0, 600)(random)));
    std::string deleted;
    std::ifstream(h.paths().root / kAnsweredMarker) >> deleted;
    // Read before the start that finishes it: a deletion cut off between
    // its answer and the end of its removal.
    if (count(h.state().db, "SELECT COUNT(*) FROM documents WHERE status = 'deleting'") > 0) ++interrupted;

    auto restarted = app::build_app_state(h.paths(), app::SetupEnvironment{.background_tasks = false});
    ASSERT_TRUE(restarted) << to_string(restarted.error());
    db::DatabaseSlot& slot = (*restarted)->db;
    expect_whole_documents(slot, file_chunks);
    rag::wait_for_search_index_merges();  // the removal the start began
    expect_whole_documents(slot, file_chunks);
    EXPECT_EQ(count(slot, "SELECT COUNT(*) FROM documents WHERE status NOT IN ('ready', 'error')"), 0);
    if (!deleted.empty()) {
      EXPECT_EQ(count(slot, "SELECT COUNT(*) FROM documents WHERE id = ?1", {deleted}), 0);
    }
    EXPECT_EQ(count(slot, "SELECT COUNT(*) FROM chunks_fts"), count(slot, "SELECT COUNT(*) FROM chunks"));
    auto check =
        db::with_database(slot, [](db::Connection& c) { return c.query_optional_text("PRAGMA integrity_check"); });
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value_or(""), "ok");
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace zedevared_uzo::commands
