#pragma once

#include <optional>
#include <string>

#include "chat/context.h"
#include "core/result.h"
#include "db/assistants.h"

namespace zedevared_uzo::chat {

// The model key that answers: the conversation's model, the assistant's
// model, the "activeModel" setting (the first non-empty one decides), else
// the recommended default when its file is installed.
Result<std::string> resolve_chat_model(const ChatContext& ctx, const std::optional<std::string>& conversation_model,
                                       const std::optional<db::Assistant>& assistant);

}  // namespace zedevared_uzo::chat
