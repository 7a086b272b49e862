/*
 * Builds the JSON objects that report a chat turn and hands them to the sink. The builders keep no
 * state; stored messages and citations go through the database layer's serialisers, so events
 * carry the same form as those records.
 */
#include "chat/events.h"

namespace zedevared_uzo::chat {

Json user_message_event(const db::ChatMessage& message) {
  return Json{{"type", "userMessage"}, {"message", db::serialize_chat_message(message)}};
}
Json status_event(std::string_view stage) { return Json{{"type", "status"}, {"stage", stage}}; }
Json context_limited_event(std::string_view limit, uint32_t tokens) {
  Json event = status_event(kStageContextLimited);
  event["limit"] = limit;
  event["tokens"] = tokens;
  return event;
}
Json citations_event(const std::vector<db::Citation>& citations) {
  // Starts as an explicit array so that an empty list is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& c : citations) list.push_back(db::serialize_citation(c));
  return Json{{"type", "citations"}, {"citations", std::move(list)}};
}
Json web_query_event(std::string_view query) { return Json{{"type", "webQuery"}, {"query", query}}; }
Json content_event(std::string_view delta) { return Json{{"type", "content"}, {"delta", delta}}; }
Json reasoning_event(std::string_view delta) { return Json{{"type", "reasoning"}, {"delta", delta}}; }
Json done_event(const db::ChatMessage& message) {
  return Json{{"type", "done"}, {"message", db::serialize_chat_message(message)}};
}
Json error_event(const AppError& error) {
  Json event{{"type", "error"}, {"code", error_kind_name(error)}, {"message", to_string(error)}};
  // Sizes from our own check win: the engine's counts are looked at only when there are none. Each
  // engine count is optional, and an unknown one leaves its key out instead of sending null.
  if (const auto& size = error.message_size()) {
    event["length"] = size->length;
    event["room"] = size->room;
  } else if (const auto& counts = error.context_refusal()) {
    if (counts->prompt_tokens) event["tokens"] = *counts->prompt_tokens;
    if (counts->context) event["room"] = *counts->context;
  }
  return event;
}

void send_chat_event(const EventSink& sink, const Json& event) {
  if (sink) sink(event);
}

}  // namespace zedevared_uzo::chat
