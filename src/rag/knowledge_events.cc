/*
 * Turns a knowledge event into a JSON object with a "type" string and one payload member, the form
 * send_knowledge_event hands to the sink.
 */
#include "rag/knowledge_events.h"

namespace zedevared_uzo::rag {

namespace {

// Merges the lambdas' call operators into one overload set for std::visit; without the using line
// the inherited operators would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// With no catch-all lambda, a new alternative of KnowledgeEvent fails to compile until it is
// handled here.
Json serialize_knowledge_event(const KnowledgeEvent& event) {
  return std::visit(Overloaded{
                        [](const knowledge_event::Document& e) {
                          return Json{{"type", "document"}, {"document", db::to_json(e.document)}};
                        },
                        [](const knowledge_event::Embedding& e) {
                          return Json{{"type", "embedding"}, {"done", e.done}};
                        },
                        [](const knowledge_event::EmbeddingDone& e) {
                          return Json{{"type", "embeddingDone"}, {"count", e.count}};
                        },
                        [](const knowledge_event::EmbeddingError& e) {
                          return Json{{"type", "embeddingError"}, {"message", e.message}};
                        },
                    },
                    event);
}

}  // namespace zedevared_uzo::rag
