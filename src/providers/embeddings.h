#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/result.h"

namespace zedevared_uzo::providers {

class LocalProvider;

// The vectors of an embeddings answer body, sorted by each row's "index"
// (stable; a missing or invalid index counts as 0). Non-numbers inside an
// "embedding" are skipped; a row without an "embedding" array gives an empty
// vector. A body that is not JSON is an Http (decode) error; one without a
// "data" array fails with "bad embeddings response".
Result<std::vector<std::vector<float>>> parse_embeddings_response(std::string_view body);

// The "type" of the error object of an engine's error answer body
// ({"error": {"type": ...}}); empty when the body has none.
std::string engine_error_type(std::string_view body);

// How long the embedding server may take to answer one request before the
// request fails (an Http timeout error), so a hung server cannot hold its
// embedding slot for ever.
inline constexpr std::chrono::milliseconds kEmbeddingRequestTimeLimit{300'000};

// The local provider's embed: takes an embedding slot (refused on a
// low-memory computer while a chat reply runs: embedding_deferred), stops the
// chat server there, checks the memory verdict, makes sure the embedding
// server runs and asks it for one vector per text. A cancelled token ends a
// server start or the wait for the answer at once with "cancelled".
Result<std::vector<std::vector<float>>> request_embeddings(
    LocalProvider& provider, const std::string& model, const std::vector<std::string>& texts,
    const CancellationToken& token, std::chrono::milliseconds time_limit = kEmbeddingRequestTimeLimit);

}  // namespace zedevared_uzo::providers
