#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/row.h"

// The conversations and messages store, with the records that chat and the
// window share. Every function runs on a connection that the caller holds
// under with_database; none takes a lock. SQL failures, constraint failures
// and rows that do not map are database errors (code "db").
namespace zedevared_uzo::db {

// The id of the built-in general assistant, the default of a conversation.
inline constexpr std::string_view kDefaultAssistantId = "sorvi";

// One source of an answer, stored inside its message.
struct Citation {
  uint64_t index = 0;  // the source's number as shown to the model, from 1
  std::string document_id;
  std::string document_name;
  std::optional<uint64_t> page;
  std::string snippet;
  std::optional<std::string> url;
};

// {"index","documentId","documentName","page","snippet"[,"url"]}: page is
// null when absent, url is left out when absent.
Json serialize_citation(const Citation& citation);

// The citations column: NULL (none) for an empty list, else the compact JSON
// array of serialize_citation objects.
std::optional<std::string> citations_to_column(const std::vector<Citation>& citations);

// Reads the citations column leniently: NULL, and any text that is not a
// JSON array of well-formed citation objects, give the empty list. Unknown
// members are ignored; a repeated member or trailing text spoils the whole
// list.
std::vector<Citation> citations_from_column(const std::optional<std::string>& text);

// What a reply's end showed, kept with the stored reply so that it still
// shows when the conversation is opened again.
struct ReplyMarks {
  bool cut = false;         // the reply ended before it finished; its text so far was kept
  bool web_failed = false;  // its web search found nothing: it answers from the model's knowledge
};

// One stored message.
struct ChatMessage {
  std::string id;
  std::string conversation_id;
  std::string role;  // "user" or "assistant"; not checked
  std::string content;
  std::optional<std::string> reasoning;
  std::vector<Citation> citations;
  std::optional<double> tokens_per_sec;
  std::optional<std::string> web_query;
  int64_t created_at = 0;  // Unix ms
  ReplyMarks marks;
};

// {"id","conversationId","role","content","reasoning","citations",
// "tokensPerSec"[,"webQuery"][,"cut"][,"webFailed"],"createdAt"}: reasoning
// null when absent, tokensPerSec null when absent or not finite, webQuery
// left out when absent, each mark written (true) only when set.
Json serialize_chat_message(const ChatMessage& message);

// What a caller hands to insert_message; the id and time are made there.
struct NewMessage {
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> reasoning;
  std::vector<Citation> citations;
  std::optional<double> tokens_per_sec;
  std::optional<std::string> web_query;
  ReplyMarks marks;
};

// One conversations row.
struct Conversation {
  std::string id;
  std::string title;
  std::optional<std::string> assistant_id;
  std::optional<std::string> model_id;
  bool web_search = false;
  int64_t created_at = 0;  // Unix ms
  int64_t updated_at = 0;  // Unix ms; moves forward when a message is stored
};

// The seven keys in declared order, null for an absent text.
Json to_json(const Conversation& conversation);

// Row mappings of "SELECT * FROM conversations/messages", by column name.
Result<Conversation> conversation_from_row(const Row& row);
Result<ChatMessage> message_from_row(const Row& row);

// Maps every row of a running conversations query; the first row that does
// not map (or a failing step) ends it with that error.
Result<std::vector<Conversation>> collect_rows(Statement& query);

// Stores a message under a new id at the current time, moves its
// conversation's updated_at to a second reading of the clock, and answers
// the row as read back. Ill-formed UTF-8 in its texts is stored with each
// bad sequence replaced by U+FFFD. Not a transaction: a failure after the insert
// leaves the message stored. Fails (foreign key) for an unknown conversation.
Result<ChatMessage> insert_message(Connection& connection, const NewMessage& message);

// insert_message and the deletion of the message `old_id` (none when no row
// has it) in one transaction: both happen or neither.
Result<ChatMessage> replace_message(Connection& connection, std::string_view old_id, const NewMessage& message);

// The conversation's messages by creation time, equal times in insert
// order; [] for an unknown conversation. The first failing row fails all.
Result<std::vector<ChatMessage>> list_messages(Connection& connection, std::string_view conversation_id);

// None when no row has the id.
Result<std::optional<Conversation>> get_conversation(Connection& connection, std::string_view id);

// The conversations, most recently updated first: every one, or with
// `limit` only that many of the newest.
Result<std::vector<Conversation>> list_conversations(Connection& connection,
                                                     std::optional<uint32_t> limit = std::nullopt);

// Inserts a conversation with an empty title, the given assistant, no model
// and web search off, created and updated now, and answers it as read back.
// Fails (foreign key) when the assistant does not exist.
Result<Conversation> create_conversation(Connection& connection, std::string_view assistant_id);

// A change of an optional column: none leaves it, a value (itself possibly
// none, written as NULL) replaces it.
using OptionalTextChange = std::optional<std::optional<std::string>>;

// Applies the given changes in the order title, assistant, model, one
// statement each; the first failure stops (earlier ones stay). updated_at is
// not touched; an unknown id changes nothing.
Status update_conversation_field(Connection& connection, std::string_view id, const std::optional<std::string>& title,
                                 const OptionalTextChange& assistant_id, const OptionalTextChange& model_id);

// Sets the web-search flag; updated_at is not touched.
Status set_conversation_web_search(Connection& connection, std::string_view id, bool enabled);

// Deletes the conversation; the schema takes its messages, its documents
// (also those that name an assistant too), their chunks and full-text rows.
Status delete_conversation(Connection& connection, std::string_view id);

// Deletes one message; an unknown id is no error.
Status delete_message_row(Connection& connection, std::string_view id);


// The same operations on the database slot: each holds the database for its
// own statements only, and answers database_busy while a restore holds it.
Result<std::vector<Conversation>> list_conversations(DatabaseSlot& slot, std::optional<uint32_t> limit = std::nullopt);
Result<Conversation> create_conversation(DatabaseSlot& slot, std::string_view assistant_id);
Status update_conversation_field(DatabaseSlot& slot, std::string_view id, const std::optional<std::string>& title,
                                 const OptionalTextChange& assistant_id, const OptionalTextChange& model_id);
Status set_conversation_web_search(DatabaseSlot& slot, std::string_view id, bool enabled);
Status delete_conversation(DatabaseSlot& slot, std::string_view id);
Result<std::vector<ChatMessage>> list_messages(DatabaseSlot& slot, std::string_view conversation_id);
Status delete_message_row(DatabaseSlot& slot, std::string_view id);

}  // namespace zedevared_uzo::db
