#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "db/database.h"

namespace zedevared_uzo::chat {

// ---- Text helpers (characters are Unicode scalar values).

// The title a first message gives its conversation: the first line (a "\r"
// before the line feed removed), trimmed, cut to 48 characters.
std::string title_from_message(std::string_view content);

// ---- The conversation records of a reply.

// The id when present (even empty), else the built-in general assistant.
std::string assistant_id_or_default(const std::optional<std::string>& assistant_id);
Result<std::optional<db::Assistant>> load_assistant(db::DatabaseSlot& db, std::string_view assistant_id);
Result<db::ChatMessage> save_user_message(db::DatabaseSlot& db, std::string_view conversation_id,
                                          std::string_view content);
Result<std::vector<db::ChatMessage>> load_history(db::DatabaseSlot& db, std::string_view conversation_id);
const db::ChatMessage* last_user_message(const std::vector<db::ChatMessage>& history);
Status set_conversation_title(db::DatabaseSlot& db, std::string_view conversation_id, const std::string& title);
// Stores an assistant reply with its marks; an empty reasoning is stored as
// none. With `replaces`, that message is deleted in the same transaction.
Result<db::ChatMessage> save_assistant_message(db::DatabaseSlot& db, std::string_view conversation_id,
                                               std::string content, std::string reasoning,
                                               std::vector<db::Citation> citations,
                                               std::optional<double> tokens_per_sec,
                                               std::optional<std::string> web_query, db::ReplyMarks marks = {},
                                               const std::optional<std::string>& replaces = std::nullopt);
// The id of the conversation's last message when it is an assistant reply.
Result<std::optional<std::string>> last_reply_id(db::DatabaseSlot& db, std::string_view conversation_id);
bool is_chat_role(const db::ChatMessage& message);
// The ids of the ready documents of the conversation and, when an assistant
// id is given, of that assistant; in the database's order.
Result<std::vector<std::string>> knowledge_scope(db::DatabaseSlot& db, std::string_view conversation_id,
                                                 const std::optional<std::string>& assistant_id);

}  // namespace zedevared_uzo::chat
