#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "db/conversations.h"

namespace zedevared_uzo::chat {

// Chat events: one JSON object per event, "type" first.

// The stages of the status event.
inline constexpr std::string_view kStageSearching = "searching";
inline constexpr std::string_view kStageSearchingWeb = "searching_web";
inline constexpr std::string_view kStageWebUnavailable = "web_unavailable";
inline constexpr std::string_view kStageContextLimited = "context_limited";
inline constexpr std::string_view kStageLoadingModel = "loading_model";
inline constexpr std::string_view kStageGenerating = "generating";

Json user_message_event(const db::ChatMessage& message);
Json status_event(std::string_view stage);
// The "context_limited" status with the limit that applies ("memory" or
// "model", the model's own context length) and the context the model loads
// with, in tokens.
Json context_limited_event(std::string_view limit, uint32_t tokens);
Json citations_event(const std::vector<db::Citation>& citations);
Json web_query_event(std::string_view query);
Json content_event(std::string_view delta);
Json reasoning_event(std::string_view delta);
Json done_event(const db::ChatMessage& message);
// {"type":"error","code":...,"message":...}: the error record's code and the
// display text; a message refused as too long adds its sizes as numbers:
// "length" and "room" in characters from our own check, or "tokens" and
// "room" (the context) as the engine counted them, each when known.
Json error_event(const AppError& error);

// Where a turn's events go, in order (the command's channel). Called from
// the turn's thread only.
using EventSink = std::function<void(const Json&)>;

// Sends one event; an empty sink drops it.
void send_chat_event(const EventSink& sink, const Json& event);

}  // namespace zedevared_uzo::chat
