/*
 * Gets embedding vectors for a batch of texts from the local engine's embedding server. A request
 * takes an embedding slot, makes room if memory is low, assesses the launch, makes sure the server
 * runs and posts the texts; the reply is then parsed into vectors in index order. The slot is a
 * guard held until the function returns, so it covers the start of the server as well as the
 * request. Each step can end the request early, and the guard then gives the slot back.
 */
#include "providers/embeddings.h"

#include "core/error_codes.h"

#include <algorithm>

#include "core/json.h"
#include "models/recommendation.h"
#include "providers/chat_stream.h"
#include "providers/launch_planning.h"
#include "providers/local_provider.h"
#include "providers/resources.h"

namespace zedevared_uzo::providers {

// Strict about the envelope, lenient about its rows: only invalid JSON or a missing data array
// fails. A row without a usable index counts as 0 and one without an embedding array gives an
// empty vector, so the result has one vector for each element of data.
Result<std::vector<std::vector<float>>> parse_embeddings_response(std::string_view body) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value, tested next.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(AppError::http(0, "error decoding response body: not valid JSON"));
  if (!value.is_object()) return fail(message_error("bad embeddings response"));
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return fail(message_error("bad embeddings response"));
  std::vector<std::pair<uint64_t, std::vector<float>>> rows;
  rows.reserve(data->size());
  for (const Json& row : *data) {
    uint64_t index = 0;
    std::vector<float> vector;
    if (row.is_object()) {
      if (auto i = row.find("index"); i != row.end()) {
        // A signed index is taken only from zero up. Casting -1 would give a huge number and move
        // its row to the end.
        if (i->is_number_unsigned()) {
          index = i->get<uint64_t>();
        } else if (i->is_number_integer() && i->get<int64_t>() >= 0) {
          index = static_cast<uint64_t>(i->get<int64_t>());
        }
      }
      if (auto e = row.find("embedding"); e != row.end() && e->is_array()) {
        vector.reserve(e->size());
        for (const Json& x : *e) {
          if (x.is_number()) vector.push_back(static_cast<float>(x.get<double>()));
        }
      }
    }
    rows.emplace_back(index, std::move(vector));
  }
  // Rows arriving as 2, 0, 1 come out as 0, 1, 2. The sort is stable, so a reply without indexes,
  // all 0, keeps its order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<float>> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

std::string engine_error_type(std::string_view body) {
  const Json value = Json::parse(body, nullptr, false);
  // Also catches invalid JSON, because a discarded value is not an object.
  if (!value.is_object()) return {};
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return {};
  const auto type = error->find("type");
  if (type == error->end() || !type->is_string()) return {};
  return type->get<std::string>();
}

Result<std::vector<std::vector<float>>> request_embeddings(LocalProvider& provider, const std::string& model,
                                                           const std::vector<std::string>& texts,
                                                           const CancellationToken& token,
                                                           std::chrono::milliseconds time_limit) {
  const bool low_memory = current_memory_profile(provider) == models::MemoryProfile::kLowMemory;
  std::optional<ActivityTracker::Guard> slot = provider.activity()->try_acquire_embedding_slot(!low_memory);
  if (!slot) {
    return fail(
        coded_error(codes::kEmbeddingDeferred, models::memory_reason_message(models::kReasonEmbeddingDeferred)));
  }
  // Follows the slot check, so a deferred request leaves the chat server running.
  if (low_memory) RZ_CHECK(provider.engine()->stop_model_process(models::ServerRole::kChat));

  const models::MemoryAssessment assessment = assess_launch(provider, model, models::ServerRole::kEmbedding);
  if (assessment.blocks_activation) return fail(memory_reason_error(assessment.reason, assessment.message));
  models::ServerOptions options = server_options_for(provider, models::ServerRole::kEmbedding, model);
  // The server is launched with the context the assessment settled on, in place of the one in the
  // options.
  options.context = assessment.launch_context;
  const models::LocalEndpoint endpoint =
      RZ_TRY(provider.engine()->ensure_engine(models::ServerRole::kEmbedding, options, &token));

  platform::HttpRequest request = models::local_request(endpoint, "/v1/embeddings");
  // Named so that it lasts until the function returns, by an error too; a temporary would end on
  // this line, before the request is sent.
  const models::CredentialHeaderWipe wipe(request);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_compact(Json{{"input", texts}, {"model", model}});
  request.timeout = time_limit;
  platform::HttpResponse response = RZ_TRY(provider.http()->fetch(request, &token));
  if (response.head.status < 200 || response.head.status > 299) {
    // The status and the engine's error type travel as data beside the cleaned text, so a caller
    // can tell failures apart without reading the message.
    return fail(coded_error(codes::kEngineError, engine_status_message(response.head.status, response.head.reason,
                                                                       response.body, endpoint.credential))
                    .with_engine_reply({response.head.status, engine_error_type(response.body)}));
  }
  return parse_embeddings_response(response.body);
}

}  // namespace zedevared_uzo::providers
