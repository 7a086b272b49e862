#include "rag/embedding_pass.h"

#include <future>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings.h"
#include "models/installed.h"
#include "models/recommendation.h"
#include "providers/resources.h"
#include "rag/store.h"
#include "rag/vector_cache.h"

namespace zedevared_uzo::rag {

namespace {

constexpr std::string_view kRagLog = "zedevared_uzo::rag";
constexpr std::string_view kKnowledgeLog = "zedevared_uzo::commands::knowledge";
constexpr std::string_view kModelsLog = "zedevared_uzo::commands::models";

using Vectors = std::vector<std::vector<float>>;

// The vectors must match the inputs one to one, each non-empty and all of
// one length: anything else would store chunks that count as embedded but
// cannot be compared.
Status check_vectors(const Vectors& vectors, size_t inputs) {
  if (vectors.size() != inputs) return fail(message_error("embedding count mismatch"));
  for (const auto& v : vectors) {
    if (v.empty()) return fail(message_error("empty embedding"));
    if (v.size() != vectors.front().size()) return fail(message_error("embedding length mismatch"));
  }
  return {};
}

// What the engine's answer to a failed request says of its input, decided
// on what the engine said: it refuses an input longer than its context with
// 400 "exceed_context_size_error", and one longer than its physical batch
// with 500 "server_error". No type tells the second apart from a passing
// failure of the server, so such an input is sent once more unchanged (a
// too-long one fails again, the same way) before it is tried shorter.
enum class InputRefusal { kNone, kTooLarge, kMaybeTooLarge };

InputRefusal input_refusal(const AppError& error) {
  const std::optional<EngineReply>& reply = error.engine_reply();
  if (!reply) return InputRefusal::kNone;
  if (reply->type == "exceed_context_size_error") return InputRefusal::kTooLarge;
  if (reply->status == 500 && reply->type == "server_error") return InputRefusal::kMaybeTooLarge;
  return InputRefusal::kNone;
}

struct Embedder {
  providers::Provider& provider;
  const std::string& model;
  const std::string& prefix;
  CancellationToken token;

  std::string input(std::string_view content) const { return prefix + truncate_chars(content, kEmbeddingInputChars); }

  Result<Vectors> embed(const std::vector<std::string>& inputs) {
    Vectors vectors = RZ_TRY(provider.embed(model, inputs, token));
    RZ_CHECK(check_vectors(vectors, inputs.size()));
    return vectors;
  }

  // One chunk alone; one refused as too large goes again with its content
  // halved (in characters), down to kEmbeddingMinChars. A failure that may
  // be no refusal of the input is first sent again as it was.
  Result<std::vector<float>> embed_one(std::string_view content) {
    std::string text(content);
    bool sent_again = false;
    for (;;) {
      auto vectors = embed({input(text)});
      if (vectors) return std::move(vectors->front());
      const InputRefusal refusal = input_refusal(vectors.error());
      if (refusal == InputRefusal::kMaybeTooLarge && !sent_again) {
        sent_again = true;
        continue;
      }
      const size_t chars = std::min(utf8_char_count(text), kEmbeddingInputChars);
      if (refusal == InputRefusal::kNone || chars <= kEmbeddingMinChars) return fail(std::move(vectors.error()));
      text.resize(utf8_prefix_bytes(text, std::max(chars / 2, kEmbeddingMinChars)));
      sent_again = false;
    }
  }

  // The batch in one request; after an engine error, one chunk at a time.
  Result<Vectors> embed_batch(const std::vector<PendingChunk>& batch) {
    std::vector<std::string> inputs;
    inputs.reserve(batch.size());
    for (const auto& chunk : batch) inputs.push_back(input(chunk.content));
    auto vectors = embed(inputs);
    if (vectors || !vectors.error().is_coded(codes::kEngineError)) return vectors;
    if (batch.size() == 1 && input_refusal(vectors.error()) == InputRefusal::kNone) return vectors;
    Vectors out;
    for (const auto& chunk : batch) out.push_back(RZ_TRY(embed_one(chunk.content)));
    return out;
  }
};

// Stores the batch's vectors in one transaction, and brings the in-memory
// copy up to them under the same hold, so that no question pays for reading
// them back. A failing write ends the batch; the vectors written before it
// are committed all the same, as they would be one statement at a time.
Status store_vectors(const KnowledgeContext& ctx, const std::vector<PendingChunk>& batch, const Vectors& vectors) {
  return db::with_database(ctx.db, [&](db::Connection& c) -> Status {
    RZ_CHECK(c.execute_batch("BEGIN;"));
    Status stored;
    for (size_t i = 0; i < batch.size() && stored; ++i) {
      stored = store_chunk_embedding(c, batch[i].id, embedding_to_blob(vectors[i]));
    }
    Status committed = c.execute_batch("COMMIT;");
    if (!committed && c.in_transaction()) (void)c.execute_batch("ROLLBACK;");
    RZ_CHECK(stored);
    RZ_CHECK(committed);
    if (ctx.vector_cache) ctx.vector_cache->catch_up(c);
    return {};
  });
}

Result<std::vector<PendingChunk>> choose_batch(const KnowledgeContext& ctx, const std::vector<PendingChunk>& in_flight) {
  return db::with_database(ctx.db, [&](db::Connection& c) { return select_pending_chunks(c, in_flight); });
}

// Batch after batch, the requests on this thread and each batch's vectors
// stored on another while the next request runs, so that the server never
// waits for the database. The next batch is chosen once the batch before it
// is stored, leaving out the batch whose vectors are about to be stored. A
// failure ends the pass; after a failed store the vectors of the request
// that ran meanwhile are not stored.
Result<uint64_t> embed_pending(const KnowledgeContext& ctx, const EmbeddingModelChoice& choice,
                               const PassProgress& progress) {
  auto [provider, model] = RZ_TRY(providers::resolve_provider(ctx.providers, choice.key));
  Embedder embedder{*provider, model, choice.passage_prefix, {}};
  uint64_t count = 0;
  // Declared before the future, whose destructor waits for the store that
  // reads it.
  std::vector<PendingChunk> stored_batch;
  std::future<Status> storing;
  // Waits for the store under way and reports it.
  auto stored = [&]() -> Status {
    if (!storing.valid()) return {};
    RZ_CHECK(storing.get());
    count += stored_batch.size();
    if (progress) progress(count);
    return {};
  };
  std::vector<PendingChunk> batch = RZ_TRY(choose_batch(ctx, {}));
  while (!batch.empty()) {
    auto vectors = embedder.embed_batch(batch);
    // The batch before is reported first, and its failure comes first.
    RZ_CHECK(stored());
    if (!vectors) return fail(std::move(vectors.error()));
    std::vector<PendingChunk> next = RZ_TRY(choose_batch(ctx, batch));
    stored_batch = std::move(batch);
    storing = std::async(std::launch::async, [&ctx, &stored_batch, vectors = std::move(*vectors)] {
      return store_vectors(ctx, stored_batch, vectors);
    });
    batch = std::move(next);
  }
  RZ_CHECK(stored());
  return count;
}

// After a pass on a low-memory computer, when nothing else needs it, the
// embedding server goes so that a chat model has the memory.
void stop_embedding_server(const KnowledgeContext& ctx) {
  const auto& activity = ctx.local.activity();
  if (activity->active_chat_count() != 0 || activity->active_embedding_count() != 0) return;
  const Status stopped = ctx.local.engine()->stop_model_process(models::ServerRole::kEmbedding);
  activity->record_stop_result(!stopped);
  if (!stopped) {
    log::get(kRagLog)->warn("embedding server did not exit after indexing: {}", to_string(stopped.error()));
  }
}

}  // namespace

std::optional<EmbeddingModelChoice> resolve_embedding_model(const KnowledgeContext& ctx) {
  const models::Catalog catalog = ctx.catalog();
  const std::string wanted = db::get_setting_or_default(ctx.db, "embeddingModel");
  const auto installed = models::scan_installed_models(ctx.models_dir, ctx.models_read_dir, catalog.models);
  const models::InstalledModel* chosen = nullptr;
  for (const auto& model : installed) {
    if (model.kind != models::ModelKind::kEmbedding) continue;
    if (chosen == nullptr) chosen = &model;
    if (!wanted.empty() && model.key == wanted) {
      chosen = &model;
      break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  EmbeddingModelChoice choice{chosen->key, "", ""};
  for (const auto& entry : catalog.models) {
    if (entry.id != chosen->model_id) continue;
    choice.query_prefix = entry.query_prefix.value_or("");
    choice.passage_prefix = entry.passage_prefix.value_or("");
    break;
  }
  return choice;
}

Result<std::optional<uint64_t>> embedding_pass(const KnowledgeContext& ctx, const PassProgress& progress) {
  const auto choice = resolve_embedding_model(ctx);
  if (!choice) return std::optional<uint64_t>();
  const bool low_memory = providers::current_memory_profile(ctx.local) == models::MemoryProfile::kLowMemory;
  auto slot = ctx.local.activity()->try_acquire_embedding_slot(!low_memory);
  if (!slot) {
    return fail(
        coded_error(codes::kEmbeddingDeferred, models::memory_reason_message(models::kReasonEmbeddingDeferred)));
  }
  auto count = embed_pending(ctx, *choice, progress);
  slot.reset();
  if (!count) return fail(std::move(count.error()));
  if (low_memory) stop_embedding_server(ctx);
  return std::optional<uint64_t>(*count);
}

void run_embedding_pass(const KnowledgeContext& ctx, const KnowledgeSink& sink) {
  auto send = [&](const KnowledgeEvent& event) { send_knowledge_event(sink, event); };
  auto outcome = embedding_pass(ctx, [&](uint64_t done) { send(knowledge_event::Embedding{done}); });
  if (outcome) {
    send(knowledge_event::EmbeddingDone{outcome->value_or(0)});
    return;
  }
  const AppError& error = outcome.error();
  log::get(kKnowledgeLog)->warn("embedding failed: {}", to_string(error));
  send(knowledge_event::EmbeddingError{
      error.is_coded(codes::kEmbeddingDeferred) ? std::string(codes::kEmbeddingDeferred) : to_string(error)});
}

void embedding_backfill_task(const KnowledgeContext& ctx) {
  auto outcome = embedding_pass(ctx, {});
  if (!outcome) log::get(kModelsLog)->warn("embedding backfill failed: {}", to_string(outcome.error()));
}

}  // namespace zedevared_uzo::rag
