#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat/context.h"
#include "chat/events.h"
#include "chat/stages.h"
#include "core/result.h"

namespace zedevared_uzo::chat {

// One chat turn: registers it (unless `turn.registration` already holds it),
// stores the new user message (content present) and answers the last user
// message of the conversation, streaming events to `turn.events`; the reply
// is stored and announced with "done".
Status generate_reply(const ChatContext& ctx, Turn turn);

// generate_reply, with a failure sent as the error event before it is
// returned.
Status run_chat_turn(const ChatContext& ctx, Turn turn);

// Answers the conversation's last user message again: the turn is registered
// before anything is read (a turn refused as busy says so as an error event),
// then the turn runs without the last reply, when the conversation ends with
// one, which the new reply replaces when it is stored. A regeneration that
// fails, is stopped or breaks off leaves the last reply as it was.
// `requested` is the request's place in the order of requests (Turn).
Status regenerate_reply(const ChatContext& ctx, const std::string& conversation_id, const EventSink& events,
                        std::optional<uint64_t> requested = std::nullopt);

}  // namespace zedevared_uzo::chat
