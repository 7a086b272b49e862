#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/app_error.h"
#include "db/documents.h"

namespace zedevared_uzo::rag {

// The events of document ingest and of the embedding pass.
namespace knowledge_event {
struct Document {
  db::DocumentInfo document;  // a file settled ("ready" or "error")
};
struct Embedding {
  uint64_t done = 0;  // chunks embedded so far in this pass
};
struct EmbeddingDone {
  uint64_t count = 0;  // chunks the pass embedded
};
struct EmbeddingError {
  std::string message;
};
}  // namespace knowledge_event
using KnowledgeEvent = std::variant<knowledge_event::Document, knowledge_event::Embedding,
                                    knowledge_event::EmbeddingDone, knowledge_event::EmbeddingError>;

// {"type": "document"|"embedding"|"embeddingDone"|"embeddingError", <member>}.
Json serialize_knowledge_event(const KnowledgeEvent& event);

// Where the events go, one JSON message each; a null function sends nothing.
using KnowledgeSink = std::function<void(const Json&)>;

inline void send_knowledge_event(const KnowledgeSink& sink, const KnowledgeEvent& event) {
  if (sink) sink(serialize_knowledge_event(event));
}

}  // namespace zedevared_uzo::rag
