/*
 * Turns the document commands into calls of the rag functions: arguments are read from the
 * request, the application state is narrowed to a KnowledgeContext, and progress goes out through
 * a sink made from the caller's channel. The backfill runs on a detached thread and is counted in
 * one shared Backfills, on which wait_for_embedding_backfills blocks until the count is back at
 * zero.
 */
#include "commands/knowledge_commands.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "db/documents.h"
#include "rag/embedding_pass.h"
#include "rag/ingest.h"

namespace zedevared_uzo::commands {

namespace {

// Backfills in flight, so that exit and tests can wait for them.
struct Backfills {
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by mutex. Each start raises it once and is matched by one call of finished, also when
  // no thread could be started.
  int running = 0;

  void finished() {
    std::lock_guard lock(mutex);
    --running;
    idle.notify_all();
  }
};
// Allocated once and never deleted, so a detached thread that ends during program exit still finds
// a live mutex.
Backfills& backfills() {
  static Backfills* b = new Backfills();
  return *b;
}

}  // namespace

rag::KnowledgeContext knowledge_context(state::AppState& state) {
  return {state.db,
          state.providers,
          *state.local_provider,
          [&state] {
            // The catalog is copied under the shared lock when the function is called, not when
            // the context is built, so a later change of the catalog is seen.
            std::shared_lock lock(state.catalog_lock);
            return state.catalog;
          },
          state.models_dir,
          state.models_read_dir,
          state.pdf_helper,
          state.vector_cache};
}

app::Parsed<AddDocumentsArgs> parse_add_documents(const app::ArgReader& in) {
  AddDocumentsArgs args;
  args.paths = RZ_ARG(in.paths("paths"));
  args.assistant_id = RZ_ARG(in.optional_string("assistantId"));
  args.conversation_id = RZ_ARG(in.optional_string("conversationId"));
  args.channel = RZ_ARG(in.channel("onEvent"));
  return args;
}

Result<Json> add_documents(state::AppState& state, const AddDocumentsArgs& args) {
  // Held for the whole call, so that a restore waits for it; each call has
  // its own key, as several may run at once.
  static std::atomic<uint64_t> next_call{0};
  const auto running = state.ingests.register_task("add_documents " + std::to_string(next_call.fetch_add(1)));
  if (!running) return fail(message_error("the running ingests could not be recorded"));
  const auto documents =
      RZ_TRY(rag::add_documents(knowledge_context(state), {args.paths, args.assistant_id, args.conversation_id},
                                app::channel_sink(args.channel)));
  return db::serialize_document_list(documents);
}

app::Parsed<EmbedDocumentsArgs> parse_embed_documents(const app::ArgReader& in) {
  return EmbedDocumentsArgs{RZ_ARG(in.channel("onEvent"))};
}

Result<Json> embed_documents(state::AppState& state, const EmbedDocumentsArgs& args) {
  rag::run_embedding_pass(knowledge_context(state), app::channel_sink(args.channel));
  return Json(nullptr);
}

void start_embedding_backfill(state::AppState& state) {
  Backfills& b = backfills();
  {
    std::lock_guard lock(b.mutex);
    // Counted before the thread exists; otherwise a wait begun right after this function returns
    // could find zero and end too early.
    ++b.running;
  }
  const bool started = app::start_detached_thread([&state, &b] {
    rag::embedding_backfill_task(knowledge_context(state));
    b.finished();
  });
  if (!started) {
    log::get("zedevared_uzo::commands::models")->warn("embedding backfill failed: no thread could be started");
    // The thread's body never ran, so the count is taken back here; without this the wait would
    // never end.
    b.finished();
  }
}

void wait_for_embedding_backfills() {
  Backfills& b = backfills();
  std::unique_lock lock(b.mutex);
  b.idle.wait(lock, [&b] { return b.running == 0; });
}

}  // namespace zedevared_uzo::commands
