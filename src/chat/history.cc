/*
 * Reads and writes the conversation records a reply needs and derives a conversation's title from
 * its first message. Each database function does its work in a callback run by with_database, or
 * goes through load_history, which does so, and passes failures back as a Result. The remaining
 * helpers work on values already in memory.
 */
#include "chat/history.h"

#include "core/text.h"

namespace zedevared_uzo::chat {

// ---- Text helpers

std::string title_from_message(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  // The line is shorter than the content only if a line feed was found, so just the "\r" of a
  // "\r\n" is dropped here: "Hi\r\nthere" gives "Hi". Trimming comes before the cut, so leading
  // blanks do not use up the 48 characters.
  if (line.size() < content.size() && line.ends_with('\r')) line.remove_suffix(1);
  return truncate_chars(trim_white_space(line), 48);
}

// ---- Conversation records

std::string assistant_id_or_default(const std::optional<std::string>& assistant_id) {
  return assistant_id ? *assistant_id : std::string(db::kDefaultAssistantId);
}

Result<std::optional<db::Assistant>> load_assistant(db::DatabaseSlot& db, std::string_view assistant_id) {
  return db::with_database(db, [&](db::Connection& c) { return db::get_assistant(c, assistant_id); });
}

Result<db::ChatMessage> save_user_message(db::DatabaseSlot& db, std::string_view conversation_id,
                                          std::string_view content) {
  db::NewMessage message{
      std::string(conversation_id), "user", std::string(content), std::nullopt, {}, std::nullopt, std::nullopt};
  return db::with_database(db, [&](db::Connection& c) { return db::insert_message(c, message); });
}

Result<std::vector<db::ChatMessage>> load_history(db::DatabaseSlot& db, std::string_view conversation_id) {
  return db::with_database(db, [&](db::Connection& c) { return db::list_messages(c, conversation_id); });
}

// Searches from the newest message back and returns null if the user has written none. The pointer
// refers into the caller's vector, so it is valid only while that vector lives unchanged.
const db::ChatMessage* last_user_message(const std::vector<db::ChatMessage>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role == "user") return &*it;
  }
  return nullptr;
}

Status set_conversation_title(db::DatabaseSlot& db, std::string_view conversation_id, const std::string& title) {
  return db::with_database(db, [&](db::Connection& c) {
    return db::update_conversation_field(c, conversation_id, title, std::nullopt, std::nullopt);
  });
}

Result<db::ChatMessage> save_assistant_message(db::DatabaseSlot& db, std::string_view conversation_id,
                                               std::string content, std::string reasoning,
                                               std::vector<db::Citation> citations,
                                               std::optional<double> tokens_per_sec,
                                               std::optional<std::string> web_query, db::ReplyMarks marks,
                                               const std::optional<std::string>& replaces) {
  // The fields are set by position, so their order must follow db::NewMessage. The reasoning is
  // tested for emptiness before it is moved from.
  db::NewMessage message{
      std::string(conversation_id), "assistant",
      std::move(content),           reasoning.empty() ? std::nullopt : std::optional<std::string>(std::move(reasoning)),
      std::move(citations),         tokens_per_sec,
      std::move(web_query),         marks};
  return db::with_database(db, [&](db::Connection& c) {
    // The replacement goes through one call, so the old reply is not deleted separately before the
    // new one is stored.
    return replaces ? db::replace_message(c, *replaces, message) : db::insert_message(c, message);
  });
}

Result<std::optional<std::string>> last_reply_id(db::DatabaseSlot& db, std::string_view conversation_id) {
  const std::vector<db::ChatMessage> history = RZ_TRY(load_history(db, conversation_id));
  // The empty check must come first, since back() on an empty vector is undefined. If the user
  // wrote last, the result is a success holding no id, not an error.
  if (history.empty() || history.back().role != "assistant") return std::nullopt;
  return history.back().id;
}

bool is_chat_role(const db::ChatMessage& message) { return message.role == "user" || message.role == "assistant"; }

Result<std::vector<std::string>> knowledge_scope(db::DatabaseSlot& db, std::string_view conversation_id,
                                                 const std::optional<std::string>& assistant_id) {
  return db::with_database(db, [&](db::Connection& c) -> Result<std::vector<std::string>> {
    // Each numbered parameter is bound once and serves every place it appears in. Without an
    // assistant, ?2 is NULL and the second condition cannot hold, so only the conversation's own
    // documents remain.
    db::Statement statement =
        RZ_TRY(c.prepare("SELECT id FROM documents WHERE status = 'ready'\n"
                         "           AND (conversation_id = ?1 OR (?2 IS NOT NULL AND assistant_id = ?2))"));
    RZ_CHECK(statement.bind_text(1, conversation_id));
    RZ_CHECK(assistant_id ? statement.bind_text(2, *assistant_id) : statement.bind_null(2));
    std::vector<std::string> ids;
    while (RZ_TRY(statement.step())) ids.push_back(RZ_TRY(statement.column_text(0)));
    return ids;
  });
}

}  // namespace zedevared_uzo::chat
