/*
 * Turns conversations and their messages into table rows, and rows back into records and JSON.
 * Writes bind values to cached statements, and a new record is read back from its table, so the
 * caller receives what was stored and not what was passed in. Reads go through the two row
 * mappers, which fail on a column they cannot map, except that citation text that does not parse
 * becomes an empty list. The functions on a Connection do the work; the overloads on a
 * DatabaseSlot at the end wrap them in with_database. insert_message and replace_message take a
 * Connection only, so their caller must already hold one.
 */
#include "db/conversations.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "core/clock.h"
#include "core/text.h"
#include "db/ids.h"

namespace zedevared_uzo::db {

namespace {

// For a read-back that finds no row: the step itself succeeded, so there is no library error to
// pass on. SQLITE_DONE is the code SQLite gives when a statement ends without a further row.
AppError no_rows_error() { return AppError::db(SQLITE_DONE, "query returned no rows"); }

// Binds the text as it is, without the UTF-8 repair of bind_optional_message_text. None becomes
// NULL, which keeps it distinct from an empty string.
Status bind_optional_text(Statement& stmt, int index, const std::optional<std::string>& value) {
  return value ? stmt.bind_text(index, *value) : stmt.bind_null(index);
}

// Message texts come from the model's stream, which can end inside a
// multi-byte character. Such bytes are stored as U+FFFD: the reader maps text
// columns strictly, and one ill-formed message would otherwise make its whole
// conversation unreadable.
Status bind_message_text(Statement& stmt, int index, std::string_view text) {
  // The repaired string is a temporary that dies at the end of this statement. That works because
  // bind_text copies; bind_text_unowned would leave the statement pointing at freed memory.
  return is_valid_utf8(text) ? stmt.bind_text(index, text) : stmt.bind_text(index, utf8_lossy(text));
}

Status bind_optional_message_text(Statement& stmt, int index, const std::optional<std::string>& value) {
  return value ? bind_message_text(stmt, index, *value) : stmt.bind_null(index);
}

// Reads only the members it names, which is why unknown ones do no harm. The first missing or
// mistyped required member returns its error at once.
Result<Citation> citation_from_json(const Json& value) {
  const FieldReader in = RZ_TRY(FieldReader::of(value, "struct Citation"));
  Citation c;
  c.index = RZ_TRY(in.u64("index"));
  c.document_id = RZ_TRY(in.string("documentId"));
  c.document_name = RZ_TRY(in.string("documentName"));
  // A missing page and a null page both mean none. Anything else must be an unsigned integer: 3 is
  // taken, while 1.5 fails the citation.
  if (const Json* page = in.find("page"); page != nullptr && !page->is_null()) {
    c.page = RZ_TRY(FieldReader::as_unsigned(*page, std::numeric_limits<uint64_t>::max(), "u64"));
  }
  c.snippet = RZ_TRY(in.string("snippet"));
  c.url = RZ_TRY(in.optional_string("url"));
  return c;
}

// All or nothing: the first bad item returns its error and drops the citations read before it. A
// valid object followed by the number 5 therefore yields an error, not a list of one.
Result<std::vector<Citation>> parse_citations(std::string_view text) {
  const Json value = RZ_TRY(parse_json_strict(text));
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<Citation> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(RZ_TRY(citation_from_json(item)));
  return out;
}

// The SQL must use ?1 for the id and ?2 for the new value. An id that matches no row still counts
// as success, since an UPDATE of zero rows is no error in SQL.
Status run_update(Connection& connection, std::string_view sql, std::string_view id,
                  const std::optional<std::string>& value) {
  Statement stmt = RZ_TRY(connection.prepare_cached(sql));
  RZ_CHECK(stmt.bind_text(1, id));
  RZ_CHECK(bind_optional_text(stmt, 2, value));
  return stmt.run();
}

Status run_by_id(Connection& connection, std::string_view sql, std::string_view id) {
  Statement stmt = RZ_TRY(connection.prepare_cached(sql));
  RZ_CHECK(stmt.bind_text(1, id));
  return stmt.run();
}

}  // namespace

// Members are added in the order in which they appear in the stored text, so moving a line changes
// the column's form. citation_from_json reads these same names; rename a key in both places or
// stored citations stop parsing.
Json serialize_citation(const Citation& citation) {
  Json out = Json::object();
  out["index"] = citation.index;
  out["documentId"] = citation.document_id;
  out["documentName"] = citation.document_name;
  out["page"] = or_null(citation.page);
  out["snippet"] = citation.snippet;
  if (citation.url) out["url"] = *citation.url;
  return out;
}

std::optional<std::string> citations_to_column(const std::vector<Citation>& citations) {
  if (citations.empty()) return std::nullopt;
  Json array = Json::array();
  for (const Citation& c : citations) array.push_back(serialize_citation(c));
  return dump_compact(array);
}

// The parse error is dropped here on purpose of the lenient contract: message_from_row has no
// failure to pass on, and the message still lists.
std::vector<Citation> citations_from_column(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_citations(*text);
  return parsed ? std::move(*parsed) : std::vector<Citation>();
}

Json serialize_chat_message(const ChatMessage& message) {
  Json out = Json::object();
  out["id"] = message.id;
  out["conversationId"] = message.conversation_id;
  out["role"] = message.role;
  out["content"] = message.content;
  out["reasoning"] = or_null(message.reasoning);
  Json citations = Json::array();
  for (const Citation& c : message.citations) citations.push_back(serialize_citation(c));
  out["citations"] = std::move(citations);
  // JSON has no form for infinity or NaN, so such a rate is written as null, the same as an absent
  // one.
  const bool finite = message.tokens_per_sec && std::isfinite(*message.tokens_per_sec);
  out["tokensPerSec"] = finite ? Json(*message.tokens_per_sec) : Json(nullptr);
  if (message.web_query) out["webQuery"] = *message.web_query;
  if (message.marks.cut) out["cut"] = true;
  if (message.marks.web_failed) out["webFailed"] = true;
  out["createdAt"] = message.created_at;
  return out;
}

Json to_json(const Conversation& conversation) {
  Json out = Json::object();
  out["id"] = conversation.id;
  out["title"] = conversation.title;
  out["assistantId"] = or_null(conversation.assistant_id);
  out["modelId"] = or_null(conversation.model_id);
  out["webSearch"] = conversation.web_search;
  out["createdAt"] = conversation.created_at;
  out["updatedAt"] = conversation.updated_at;
  return out;
}

// Columns are found by name, so the column order behind SELECT * does not matter, but renaming a
// column in the schema fails every row here.
Result<Conversation> conversation_from_row(const Row& row) {
  Conversation c;
  c.id = RZ_TRY(row.text("id"));
  c.title = RZ_TRY(row.text("title"));
  c.assistant_id = RZ_TRY(row.optional_text("assistant_id"));
  c.model_id = RZ_TRY(row.optional_text("model_id"));
  c.web_search = RZ_TRY(row.flag("web_search"));
  c.created_at = RZ_TRY(row.integer("created_at"));
  c.updated_at = RZ_TRY(row.integer("updated_at"));
  return c;
}

// Two levels of strictness meet here. An error from reading the citations column fails the row,
// whereas text that was read but is not a valid citation list only leaves the citations empty.
Result<ChatMessage> message_from_row(const Row& row) {
  const std::optional<std::string> citations = RZ_TRY(row.optional_text("citations"));
  ChatMessage m;
  m.id = RZ_TRY(row.text("id"));
  m.conversation_id = RZ_TRY(row.text("conversation_id"));
  m.role = RZ_TRY(row.text("role"));
  m.content = RZ_TRY(row.text("content"));
  m.reasoning = RZ_TRY(row.optional_text("reasoning"));
  m.citations = citations_from_column(citations);
  m.tokens_per_sec = RZ_TRY(row.optional_real("tokens_per_sec"));
  m.web_query = RZ_TRY(row.optional_text("web_query"));
  m.marks.cut = RZ_TRY(row.flag("cut"));
  m.marks.web_failed = RZ_TRY(row.flag("web_failed"));
  m.created_at = RZ_TRY(row.integer("created_at"));
  return m;
}

Result<std::vector<Conversation>> collect_rows(Statement& query) { return map_rows(query, conversation_from_row); }

// Runs three statements in turn: insert the row, move the conversation's time, read the row back.
// An unknown conversation is refused at the insert, so the later two do not run.
Result<ChatMessage> insert_message(Connection& connection, const NewMessage& message) {
  const std::string id = new_uuid_v4();
  const int64_t created_at = now_unix_ms();
  {
    // The block ends the statement's life before the next one starts, which returns it to the
    // cache reset and with its bindings cleared.
    Statement insert = RZ_TRY(connection.prepare_cached(
        "INSERT INTO messages (id, conversation_id, role, content, reasoning, citations, tokens_per_sec, web_query, "
        "created_at, cut, web_failed) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    RZ_CHECK(insert.bind_text(1, id));
    RZ_CHECK(bind_message_text(insert, 2, message.conversation_id));
    RZ_CHECK(bind_message_text(insert, 3, message.role));
    RZ_CHECK(bind_message_text(insert, 4, message.content));
    RZ_CHECK(bind_optional_message_text(insert, 5, message.reasoning));
    RZ_CHECK(bind_optional_text(insert, 6, citations_to_column(message.citations)));
    // An absent rate is stored as NULL, not as 0, so that reading it back gives none again.
    RZ_CHECK(message.tokens_per_sec ? insert.bind_double(7, *message.tokens_per_sec) : insert.bind_null(7));
    RZ_CHECK(bind_optional_message_text(insert, 8, message.web_query));
    RZ_CHECK(insert.bind_int64(9, created_at));
    RZ_CHECK(insert.bind_int64(10, message.marks.cut ? 1 : 0));
    RZ_CHECK(insert.bind_int64(11, message.marks.web_failed ? 1 : 0));
    RZ_CHECK(insert.run());
  }
  {
    // A second reading, so the conversation is never older than its message.
    Statement touch = RZ_TRY(connection.prepare_cached("UPDATE conversations SET updated_at = ?2 WHERE id = ?1"));
    RZ_CHECK(touch.bind_text(1, message.conversation_id));
    RZ_CHECK(touch.bind_int64(2, now_unix_ms()));
    RZ_CHECK(touch.run());
  }
  // The answer comes from the table, so it shows the replacement characters of repaired text and
  // the citations as they parse from the column, just as a later list_messages would.
  Statement read = RZ_TRY(connection.prepare_cached("SELECT * FROM messages WHERE id = ?1"));
  RZ_CHECK(read.bind_text(1, id));
  std::optional<ChatMessage> stored = RZ_TRY(map_first_row(read, message_from_row));
  if (!stored) return fail(no_rows_error());
  return std::move(*stored);
}

Result<std::vector<ChatMessage>> list_messages(Connection& connection, std::string_view conversation_id) {
  // The rowid breaks ties between messages stored in the same millisecond; without it their order
  // would be left to the database.
  Statement query =
      RZ_TRY(connection.prepare_cached("SELECT * FROM messages WHERE conversation_id = ?1 ORDER BY created_at, rowid"));
  RZ_CHECK(query.bind_text(1, conversation_id));
  return map_rows(query, message_from_row);
}

// Two layers tell the outcomes apart: an error when the query or the mapping fails, and an empty
// optional when the query worked but found nothing.
Result<std::optional<Conversation>> get_conversation(Connection& connection, std::string_view id) {
  Statement query = RZ_TRY(connection.prepare_cached("SELECT * FROM conversations WHERE id = ?1"));
  RZ_CHECK(query.bind_text(1, id));
  return map_first_row(query, conversation_from_row);
}

Result<std::vector<Conversation>> list_conversations(Connection& connection, std::optional<uint32_t> limit) {
  // A negative limit is none: one statement serves both.
  Statement query = RZ_TRY(connection.prepare_cached("SELECT * FROM conversations ORDER BY updated_at DESC LIMIT ?1"));
  // A limit of 3 binds 3, a limit of 0 gives an empty list, and none binds -1. Widening to 64 bits
  // matters: 4294967295 stays positive, whereas in 32 signed bits it would turn into -1 and mean
  // no limit.
  RZ_CHECK(query.bind_int64(1, limit ? static_cast<int64_t>(*limit) : -1));
  return collect_rows(query);
}

Result<Conversation> create_conversation(Connection& connection, std::string_view assistant_id) {
  const std::string id = new_uuid_v4();
  // ?3 is used twice, so both times come from one clock reading and are equal. Model and web
  // search are not named and take the schema's defaults, which the read-back below picks up.
  Statement insert = RZ_TRY(connection.prepare_cached(
      "INSERT INTO conversations (id, title, assistant_id, created_at, updated_at) VALUES (?1, '', ?2, ?3, ?3)"));
  RZ_CHECK(insert.bind_text(1, id));
  RZ_CHECK(insert.bind_text(2, assistant_id));
  RZ_CHECK(insert.bind_int64(3, now_unix_ms()));
  RZ_CHECK(insert.run());
  std::optional<Conversation> created = RZ_TRY(get_conversation(connection, id));
  if (!created) return fail(no_rows_error());
  return std::move(*created);
}

// For assistant and model the outer optional says whether to change and the inner one holds the
// value, so one dereference can still give none, which is written as NULL. The title has a single
// layer and so cannot be set to NULL here.
Status update_conversation_field(Connection& connection, std::string_view id, const std::optional<std::string>& title,
                                 const OptionalTextChange& assistant_id, const OptionalTextChange& model_id) {
  if (title) RZ_CHECK(run_update(connection, "UPDATE conversations SET title = ?2 WHERE id = ?1", id, title));
  if (assistant_id) {
    RZ_CHECK(run_update(connection, "UPDATE conversations SET assistant_id = ?2 WHERE id = ?1", id, *assistant_id));
  }
  if (model_id) RZ_CHECK(run_update(connection, "UPDATE conversations SET model_id = ?2 WHERE id = ?1", id, *model_id));
  return {};
}

Status set_conversation_web_search(Connection& connection, std::string_view id, bool enabled) {
  Statement stmt = RZ_TRY(connection.prepare_cached("UPDATE conversations SET web_search = ?2 WHERE id = ?1"));
  RZ_CHECK(stmt.bind_text(1, id));
  RZ_CHECK(stmt.bind_int64(2, enabled ? 1 : 0));
  return stmt.run();
}

Status delete_conversation(Connection& connection, std::string_view id) {
  return run_by_id(connection, "DELETE FROM conversations WHERE id = ?1", id);
}

Status delete_message_row(Connection& connection, std::string_view id) {
  return run_by_id(connection, "DELETE FROM messages WHERE id = ?1", id);
}

// Call this outside a transaction. SQLite refuses a BEGIN inside another one, and the rollback
// below would then end the caller's transaction.
Result<ChatMessage> replace_message(Connection& connection, std::string_view old_id, const NewMessage& message) {
  // RZ_CHECK and RZ_TRY return from the enclosing function. Inside this lambda they leave just the
  // lambda, so every failure still reaches the rollback check after it.
  Result<ChatMessage> stored = [&]() -> Result<ChatMessage> {
    // IMMEDIATE takes the write lock at the start, so a competing writer shows up here, before
    // anything has changed, and not halfway through.
    RZ_CHECK(connection.execute_batch("BEGIN IMMEDIATE;"));
    RZ_CHECK(delete_message_row(connection, old_id));
    ChatMessage inserted = RZ_TRY(insert_message(connection, message));
    RZ_CHECK(connection.execute_batch("COMMIT;"));
    return inserted;
  }();
  // The check is needed because a failed BEGIN opens nothing and SQLite ends the transaction
  // itself on some errors. A failed COMMIT can leave it open, and it must not leak into the next
  // use of the connection. The rollback's own result is ignored so that the caller gets the first
  // error.
  if (!stored && connection.in_transaction()) (void)connection.execute_batch("ROLLBACK;");
  return stored;
}


// The lambda's argument is a Connection, so the inner call picks the overload above and does not
// recurse. The other slot functions work the same way.
Result<std::vector<Conversation>> list_conversations(DatabaseSlot& slot, std::optional<uint32_t> limit) {
  return with_database(slot, [&](Connection& c) { return list_conversations(c, limit); });
}

Result<Conversation> create_conversation(DatabaseSlot& slot, std::string_view assistant_id) {
  return with_database(slot, [&](Connection& c) { return create_conversation(c, assistant_id); });
}

// The up to three updates run under one hold of the slot, but not in one transaction: a failure in
// the second leaves the first in place.
Status update_conversation_field(DatabaseSlot& slot, std::string_view id, const std::optional<std::string>& title,
                                 const OptionalTextChange& assistant_id, const OptionalTextChange& model_id) {
  return with_database(slot,
                       [&](Connection& c) { return update_conversation_field(c, id, title, assistant_id, model_id); });
}

Status set_conversation_web_search(DatabaseSlot& slot, std::string_view id, bool enabled) {
  return with_database(slot, [&](Connection& c) { return set_conversation_web_search(c, id, enabled); });
}

Status delete_conversation(DatabaseSlot& slot, std::string_view id) {
  return with_database(slot, [&](Connection& c) { return delete_conversation(c, id); });
}

Result<std::vector<ChatMessage>> list_messages(DatabaseSlot& slot, std::string_view conversation_id) {
  return with_database(slot, [&](Connection& c) { return list_messages(c, conversation_id); });
}

Status delete_message_row(DatabaseSlot& slot, std::string_view id) {
  return with_database(slot, [&](Connection& c) { return delete_message_row(c, id); });
}

}  // namespace zedevared_uzo::db
