#include "rag/ingest.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>

#include "core/blocking_pool.h"
#include "core/text.h"
#include "rag/embedding_pass.h"
#include "rag/extract.h"
#include "rag/store.h"

namespace zedevared_uzo::rag {

namespace {

namespace fs = std::filesystem;

// Extraction runs here, off the command's thread. The pool lives as long as
// the process: an extraction still running at exit is not waited for.
BlockingPool& extraction_pool() {
  static BlockingPool* pool = new BlockingPool(2);
  return *pool;
}

std::string final_component(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return {};
  return name;
}

int64_t file_size_or_zero(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}

db::NewDocument describe_file(const std::string& path, const IngestRequest& args) {
  const std::string name = final_component(path);
  return db::NewDocument{.name = name.empty() ? "file" : name,
                         .path = path,
                         .mime = std::string(mime_for_extension(file_extension_lower(path))),
                         .size_bytes = file_size_or_zero(path),
                         .assistant_id = args.assistant_id,
                         .conversation_id = args.conversation_id};
}

using Extraction = Result<std::vector<ExtractedChunk>>;

// The extraction's own outcome (the chunks, their search texts still to
// come), or the failure of the blocking job itself.
Result<Extraction> extract_on_pool(const KnowledgeContext& ctx, const std::string& path) {
  ExtractOptions options = default_extract_options();
  if (!ctx.pdf_helper.empty()) options.pdf_helper = ctx.pdf_helper;
  try {
    auto job = extraction_pool().submit([path, options] { return extract_document_chunks(path, options); });
    return job.get();
  } catch (const std::exception& e) {
    return fail(message_error(std::string("extraction task failed: ") + e.what()));
  }
}

// Stores the chunks while their search texts are made on the pool batch by
// batch; a failure of such a job ends the storing like a failed batch, so
// that the caller settles the document.
Result<StoreOutcome> store_on_pool(const KnowledgeContext& ctx, const std::string& id,
                                   std::vector<ExtractedChunk>& chunks) {
  try {
    return store_document_in_batches(
        ctx.db, id, chunks,
        [](std::span<ExtractedChunk> batch) { return extraction_pool().submit([batch] { fill_search_texts(batch); }); },
        ctx.vector_cache.get());
  } catch (const std::exception& e) {
    return fail(message_error(std::string("extraction task failed: ") + e.what()));
  }
}

// The number of documents changed: 0 when the row is gone.
Result<int64_t> set_status(db::DatabaseSlot& slot, const std::string& id, std::string_view status,
                           const std::optional<std::string>& error) {
  return db::with_database(slot, [&](db::Connection& c) { return db::set_document_status(c, id, status, error); });
}

// Leaves no document "processing" behind a failure that ends the command:
// the chunk batches it committed are removed and it shows the failure
// instead (best effort; the failure is what counts).
AppError mark_failed(db::DatabaseSlot& slot, const std::string& id, AppError error) {
  if (remove_document_chunks(slot, id)) (void)set_status(slot, id, "error", to_string(error));
  return error;
}

// Steps of one file: its row, its chunks or its error, its announcement.
// None when the document was deleted while it was being extracted or
// stored: nothing of it is left, nothing is announced, and the call goes on.
Result<std::optional<db::DocumentInfo>> ingest_file(const KnowledgeContext& ctx, const IngestRequest& args,
                                                    const std::string& path, const KnowledgeSink& sink) {
  using Settled = std::optional<db::DocumentInfo>;
  const db::NewDocument facts = describe_file(path, args);
  const db::DocumentInfo inserted =
      RZ_TRY(db::with_database(ctx.db, [&](db::Connection& c) { return db::insert_document(c, facts); }));
  auto extraction = extract_on_pool(ctx, path);
  if (!extraction) return fail(mark_failed(ctx.db, inserted.id, std::move(extraction.error())));
  if (!*extraction) {
    const int64_t changed = RZ_TRY(set_status(ctx.db, inserted.id, "error", to_string(extraction->error())));
    if (changed == 0) return Settled();
  } else {
    std::vector<ExtractedChunk> chunks = std::move(**extraction);
    auto stored = store_on_pool(ctx, inserted.id, chunks);
    if (!stored) return fail(mark_failed(ctx.db, inserted.id, std::move(stored.error())));
    if (*stored == StoreOutcome::kDeleted) return Settled();
  }
  Settled row =
      RZ_TRY(db::with_database(ctx.db, [&](db::Connection& c) { return db::get_document_row(c, inserted.id); }));
  if (!row) return Settled();
  send_knowledge_event(sink, knowledge_event::Document{*row});
  return row;
}

}  // namespace

std::string file_extension_lower(std::string_view path) {
  std::string name = final_component(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  return ascii_lowercase(ext);
}

std::string_view mime_for_extension(std::string_view extension) {
  if (extension == "pdf") return "application/pdf";
  if (extension == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (extension == "md" || extension == "markdown") return "text/markdown";
  if (extension == "csv") return "text/csv";
  if (extension == "json") return "application/json";
  return "text/plain";
}

Result<std::vector<db::DocumentInfo>> add_documents(const KnowledgeContext& ctx, const IngestRequest& request,
                                                    const KnowledgeSink& sink) {
  if (!request.assistant_id && !request.conversation_id) {
    return fail(message_error("a document must belong to an assistant or a conversation"));
  }
  std::vector<db::DocumentInfo> processed;
  for (const std::string& path : request.paths) {
    std::optional<db::DocumentInfo> settled = RZ_TRY(ingest_file(ctx, request, path, sink));
    if (settled) processed.push_back(std::move(*settled));
  }
  run_embedding_pass(ctx, sink);
  std::vector<db::DocumentInfo> current;
  for (const db::DocumentInfo& document : processed) {
    if (auto now = db::get_document(ctx.db, document.id)) current.push_back(std::move(*now));
  }
  return current;
}

}  // namespace zedevared_uzo::rag
