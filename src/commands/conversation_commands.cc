/*
 * Turns the arguments of the conversation, message, assistant, tool and document commands into
 * typed values, and answers them from the database or the tool registry. A parser either returns
 * its struct or a refusal naming the bad argument, so a handler runs on well-formed input and does
 * not check types again. Handlers hand the work to the db and rag layers and shape the outcome
 * with three helpers: null for a change, an array for a list, an object for one stored record.
 * Deletions that take documents with them go through rag::delete_knowledge, while a single message
 * is removed by a plain row delete.
 */
#include "commands/conversation_commands.h"

#include <limits>

#include "core/json.h"
#include "core/text.h"
#include "rag/store.h"

namespace zedevared_uzo::commands {

namespace {

// The reason text of a record argument's decoding failure.
std::string decoder_message(const AppError& error) {
  // The bare message is used because ArgReader::invalid puts the argument and command names in
  // front of it.
  if (const auto* json = error.as<AppError::JsonError>()) return json->message;
  return to_string(error);
}

// A finished change answers null.
Result<Json> null_when_done(Status done) {
  if (!done) return fail(std::move(done.error()));
  return Json(nullptr);
}

// A list of records as a JSON array.
template <class T, class Write>
Result<Json> json_array(Result<std::vector<T>> records, Write&& write) {
  // A failed read is passed on as the error. An empty result gives [], not null, and the records
  // keep the order the database returned.
  if (!records) return fail(std::move(records.error()));
  Json array = Json::array();
  for (const auto& record : *records) array.push_back(write(record));
  return array;
}

// Accepts any db result whose value has a db::to_json overload; here those are a conversation and
// an assistant.
Result<Json> record_json(auto record) {
  if (!record) return fail(std::move(record.error()));
  return db::to_json(*record);
}

}  // namespace

app::Parsed<ListConversationsArgs> parse_list_conversations(const app::ArgReader& in) {
  const auto value = in.value("limit");
  // A missing key makes in.value fail, and that failure is deliberately read as "no limit" instead
  // of being returned. A limit of 0 is still a limit and lists nothing.
  if (!value || (*value)->is_null()) return ListConversationsArgs{};
  auto limit = FieldReader::as_unsigned(**value, std::numeric_limits<uint32_t>::max(), "u32");
  if (!limit) return std::unexpected(in.invalid("limit", decoder_message(limit.error())));
  // The cast cannot lose bits, since as_unsigned has refused anything above the uint32_t maximum:
  // 4294967295 passes and 4294967296 does not.
  return ListConversationsArgs{static_cast<uint32_t>(*limit)};
}

Result<Json> list_conversations(state::AppState& st, const ListConversationsArgs& args) {
  return json_array(db::list_conversations(st.db, args.limit),
                    [](const db::Conversation& c) { return db::to_json(c); });
}

app::Parsed<CreateConversationArgs> parse_create_conversation(const app::ArgReader& in) {
  return CreateConversationArgs{RZ_ARG(in.optional_string("assistantId"))};
}

Result<Json> create_conversation(state::AppState& st, const CreateConversationArgs& args) {
  // Only an absent or null id selects the default. An empty string is kept as given, and the
  // database refuses it as an unknown assistant.
  const std::string assistant = args.assistant_id.value_or(std::string(db::kDefaultAssistantId));
  return record_json(db::create_conversation(st.db, assistant));
}

app::Parsed<RenameConversationArgs> parse_rename_conversation(const app::ArgReader& in) {
  RenameConversationArgs args;
  // The id is read first, so when both arguments are bad the refusal names the id.
  args.id = RZ_ARG(in.string("id"));
  args.title = RZ_ARG(in.string("title"));
  return args;
}

Result<Json> rename_conversation(state::AppState& st, const RenameConversationArgs& args) {
  // The outer optional says the title is to be changed. A title of white space only becomes an
  // engaged empty string, so it clears the title rather than leaving the old one.
  const std::optional<std::string> trimmed(std::string(trim_white_space(args.title)));
  // The three optionals are the title, the assistant and the model, in that order; std::nullopt
  // leaves a field as it is.
  return null_when_done(db::update_conversation_field(st.db, args.id, trimmed, std::nullopt, std::nullopt));
}

namespace {

// A missing value key and an explicit null both give an empty value, which the setters below store
// as "none chosen".
app::Parsed<ConversationChoiceArgs> parse_choice(const app::ArgReader& in, std::string_view value_key) {
  ConversationChoiceArgs args;
  args.id = RZ_ARG(in.string("id"));
  args.value = RZ_ARG(in.optional_string(value_key));
  return args;
}

}  // namespace

app::Parsed<ConversationChoiceArgs> parse_set_conversation_assistant(const app::ArgReader& in) {
  return parse_choice(in, "assistantId");
}

app::Parsed<ConversationChoiceArgs> parse_set_conversation_model(const app::ArgReader& in) {
  return parse_choice(in, "modelId");
}

Result<Json> set_conversation_assistant(state::AppState& st, const ConversationChoiceArgs& args) {
  // in_place engages the outer optional even when args.value is empty. Null therefore clears the
  // assistant instead of meaning "no change".
  const db::OptionalTextChange assistant(std::in_place, args.value);
  return null_when_done(db::update_conversation_field(st.db, args.id, std::nullopt, assistant, std::nullopt));
}

Result<Json> set_conversation_model(state::AppState& st, const ConversationChoiceArgs& args) {
  // The same two-level optional as for the assistant. The model id is stored without asking
  // whether such a model is installed.
  const db::OptionalTextChange model(std::in_place, args.value);
  return null_when_done(db::update_conversation_field(st.db, args.id, std::nullopt, std::nullopt, model));
}

app::Parsed<SetWebSearchArgs> parse_set_conversation_web_search(const app::ArgReader& in) {
  SetWebSearchArgs args;
  args.id = RZ_ARG(in.string("id"));
  args.enabled = RZ_ARG(in.boolean("enabled"));
  return args;
}

Result<Json> set_conversation_web_search(state::AppState& st, const SetWebSearchArgs& args) {
  return null_when_done(db::set_conversation_web_search(st.db, args.id, args.enabled));
}

Result<Json> delete_conversation(state::AppState& st, const IdArgs& args) {
  // Goes through the rag layer because the conversation's documents, their chunks and their
  // full-text rows must go too.
  return null_when_done(rag::delete_knowledge(st.db, {db::DeletionTarget::Kind::kConversation, args.id}));
}

Result<Json> get_messages(state::AppState& st, const ConversationIdArgs& args) {
  return json_array(db::list_messages(st.db, args.conversation_id),
                    [](const db::ChatMessage& m) { return db::serialize_chat_message(m); });
}

Result<Json> delete_message(state::AppState& st, const IdArgs& args) {
  return null_when_done(db::delete_message_row(st.db, args.id));
}

Result<Json> list_assistants(state::AppState& st) {
  return json_array(db::list_assistants(st.db), [](const db::Assistant& a) { return db::to_json(a); });
}

app::Parsed<db::Assistant> parse_save_assistant(const app::ArgReader& in) {
  const Json* value = RZ_ARG(in.value("assistant"));
  auto decoded = db::assistant_from_json(*value);
  if (!decoded) return std::unexpected(in.invalid("assistant", decoder_message(decoded.error())));
  // The explicit move is needed to avoid a copy: *decoded is not a plain local name, so the return
  // would not move it by itself.
  return std::move(*decoded);
}

Result<Json> save_assistant(state::AppState& st, const db::Assistant& assistant) {
  // Answers the record as stored, not as sent, so the caller learns a newly made id and sees the
  // preset flag and creation time that were kept.
  return record_json(db::save_assistant(st.db, assistant));
}

Result<Json> delete_assistant(state::AppState& st, const IdArgs& args) {
  // Deleting the default assistant answers null like any other deletion but leaves it in place.
  return null_when_done(rag::delete_knowledge(st.db, {db::DeletionTarget::Kind::kAssistant, args.id}));
}

Json list_tools(state::AppState& st) {
  Json tools = Json::array();
  // The name comes from the tool itself; the registry key only sets the position in the array.
  for (const auto& [key, tool] : st.tools) {
    Json info = Json::object();
    info["name"] = tool->name;
    info["description"] = tool->description;
    info["parameters"] = tool->parameters;
    tools.push_back(std::move(info));
  }
  return tools;
}

Json supported_file_types() {
  Json types = Json::array();
  for (std::string_view type : db::kSupportedFileTypes) types.push_back(type);
  return types;
}

app::Parsed<db::DocScope> parse_list_documents(const app::ArgReader& in) {
  const Json* value = RZ_ARG(in.value("scope"));
  auto scope = db::doc_scope_from_json(*value);
  if (!scope) return std::unexpected(in.invalid("scope", decoder_message(scope.error())));
  return std::move(*scope);
}

Result<Json> list_documents(state::AppState& st, const db::DocScope& scope) {
  auto documents = db::list_documents(st.db, scope);
  if (!documents) return fail(std::move(documents.error()));
  // The document list has a serializer for the whole list, so json_array is not used here.
  return db::serialize_document_list(*documents);
}

Result<Json> delete_document(state::AppState& st, const IdArgs& args) {
  return null_when_done(rag::delete_knowledge(st.db, {db::DeletionTarget::Kind::kDocument, args.id}));
}

}  // namespace zedevared_uzo::commands
