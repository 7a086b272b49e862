#include "rag/ingest.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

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

// The chunks of one file on their way from the extraction job to the
// command, a batch of kStoreBatchChunks at a time with its search texts
// made by the job, so that storing starts with the first batch while the
// rest is still being cut. Never bounded: the job never waits for the
// command, so extraction jobs cannot hold up each other on the pool.
class ChunkFeed {
 public:
  // The job's side: one chunk as it is cut.
  void add(ExtractedChunk chunk) {
    if (closed_.load()) return;
    cutting_.push_back(std::move(chunk));
    if (cutting_.size() == kStoreBatchChunks) hand_over();
  }

  // The job's side: the extraction ended with `outcome`; the batch still
  // being cut is handed over first.
  void end(Status outcome) {
    if (outcome && !closed_.load()) hand_over();
    std::lock_guard lock(mutex_);
    extraction_ = std::move(outcome);
    ended_ = true;
    changed_.notify_all();
  }

  // The job's side: the job itself failed (threw).
  void fail_job(AppError error) {
    std::lock_guard lock(mutex_);
    job_error_ = std::move(error);
    ended_ = true;
    changed_.notify_all();
  }

  // The command's side: the next batch, waiting for it; empty after the
  // last; the extraction's error or the job's once the batches before it
  // are taken.
  Result<std::vector<ExtractedChunk>> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (!ready_.empty()) {
      std::vector<ExtractedChunk> batch = std::move(ready_.front());
      ready_.pop_front();
      return batch;
    }
    if (job_error_) return fail(*job_error_);
    if (!extraction_) return fail(extraction_.error());
    return std::vector<ExtractedChunk>();
  }

  // The command's side: whatever the job still cuts is dropped.
  void close() {
    closed_.store(true);
    std::lock_guard lock(mutex_);
    ready_.clear();
  }

  bool job_failed() {
    std::lock_guard lock(mutex_);
    return job_error_.has_value();
  }

 private:
  void hand_over() {
    if (cutting_.empty()) return;
    fill_search_texts(cutting_);
    std::lock_guard lock(mutex_);
    if (!closed_.load()) ready_.push_back(std::move(cutting_));
    cutting_ = std::vector<ExtractedChunk>();
    cutting_.reserve(kStoreBatchChunks);
    changed_.notify_all();
  }

  std::vector<ExtractedChunk> cutting_;  // the job's alone
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<ExtractedChunk>> ready_;
  bool ended_ = false;
  Status extraction_;
  std::optional<AppError> job_error_;
};

// Starts extracting the file on the pool into `feed`; the future is ready
// when the job has ended (whatever it answered is in the feed).
std::future<void> start_extraction(const KnowledgeContext& ctx, const std::string& path,
                                   const std::shared_ptr<ChunkFeed>& feed) {
  ExtractOptions options = default_extract_options();
  if (!ctx.pdf_helper.empty()) options.pdf_helper = ctx.pdf_helper;
  try {
    return extraction_pool().submit([path, options, feed] {
      try {
        feed->end(extract_document_chunks(path, options, [&](ExtractedChunk chunk) { feed->add(std::move(chunk)); }));
      } catch (const std::exception& e) {
        feed->fail_job(message_error(std::string("extraction task failed: ") + e.what()));
      }
    });
  } catch (const std::exception& e) {
    feed->fail_job(message_error(std::string("extraction task failed: ") + e.what()));
    return {};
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
// The chunks are stored batch by batch as extraction cuts them; every
// extraction error comes before the first chunk, so a file that fails
// stores nothing (one that failed later would have its chunks removed).
// The file's document as announced.
Result<std::optional<db::DocumentInfo>> ingest_file(const KnowledgeContext& ctx, const IngestRequest& args,
                                                     const std::string& path, const KnowledgeSink& sink) {
  using Settled = std::optional<db::DocumentInfo>;
  const db::NewDocument facts = describe_file(path, args);
  const db::DocumentInfo inserted =
      RZ_TRY(db::with_database(ctx.db, [&](db::Connection& c) { return db::insert_document(c, facts); }));
  const auto feed = std::make_shared<ChunkFeed>();
  // The job is waited for on every way out, so that no extraction of this
  // call outlives it.
  struct EndJob {
    ChunkFeed& feed;
    std::future<void> job;
    ~EndJob() {
      feed.close();
      if (job.valid()) job.wait();
    }
  } end_job{*feed, start_extraction(ctx, path, feed)};
  // Which failure ended the storing: the extraction's own error settles the
  // document; the job's failure or a database failure ends the command.
  bool extraction_failed = false;
  auto stored = store_document_from(ctx.db, inserted.id, [&]() -> Result<std::vector<ExtractedChunk>> {
    auto batch = feed->next();
    if (!batch && !feed->job_failed()) extraction_failed = true;
    return batch;
  }, ctx.vector_cache.get());
  Settled row;
  if (stored) {
    if (!*stored) return Settled();
    row = std::move(*stored);
  } else if (!extraction_failed) {
    return fail(mark_failed(ctx.db, inserted.id, std::move(stored.error())));
  } else {
    RZ_CHECK(remove_document_chunks(ctx.db, inserted.id));
    const int64_t changed = RZ_TRY(set_status(ctx.db, inserted.id, "error", to_string(stored.error())));
    if (changed == 0) return Settled();
    auto now = RZ_TRY(db::with_database(ctx.db, [&](db::Connection& c) { return db::get_document_row(c, inserted.id); }));
    if (!now) return Settled();
    row = std::move(*now);
  }
  send_knowledge_event(sink, knowledge_event::Document{*row});
  return row;
}

// The document as it stands after the embedding pass, none when it cannot
// be read.
std::optional<db::DocumentInfo> current_record(const KnowledgeContext& ctx, const db::DocumentInfo& document) {
  auto now = db::with_database(ctx.db, [&](db::Connection& c) { return db::get_document_row(c, document.id); });
  if (!now) return std::nullopt;
  return std::move(*now);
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
    if (auto now = current_record(ctx, document)) current.push_back(std::move(*now));
  }
  return current;
}

}  // namespace zedevared_uzo::rag
