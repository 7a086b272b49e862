#include "commands/conversation_commands.h"

#include "app/state.h"
#include "core/text.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "db/documents.h"

namespace zedevared_uzo::commands {

using app::CommandOutcome;
using app::CommandSpec;
using app::Invocation;
using app::Refusal;
using app::RunMode;

namespace {

// The reason text of a record argument's decoding failure.
std::string decoder_message(const AppError& error) {
  if (const auto* json = error.as<AppError::JsonError>()) return json->message;
  return to_string(error);
}

CommandOutcome failed(AppError error) { return app::from_result(fail(std::move(error))); }

// Runs `operation` on the connection under the database slot, then answers
// null (the lock is released before the reply is built).
template <class F>
CommandOutcome run_status(state::AppState& st, F&& operation) {
  Status done = db::with_database(st.db, std::forward<F>(operation));
  if (!done) return failed(std::move(done.error()));
  return Json(nullptr);
}

// Runs `read` under the database slot and answers its records as a JSON
// array, built after the lock is released.
template <class F, class Write>
CommandOutcome run_list(state::AppState& st, F&& read, Write&& write) {
  auto records = db::with_database(st.db, std::forward<F>(read));
  if (!records) return failed(std::move(records.error()));
  Json array = Json::array();
  for (const auto& record : *records) array.push_back(write(record));
  return array;
}

CommandOutcome list_conversations(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  return run_list(
      *st, [](db::Connection& c) { return db::list_conversations(c); },
      [](const db::Conversation& conv) { return db::to_json(conv); });
}

CommandOutcome create_conversation(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::optional<std::string> assistant_id = RZ_ARG(inv.args.optional_string("assistantId"));
  const std::string assistant = assistant_id.value_or(std::string(db::kDefaultAssistantId));
  auto created = db::with_database(st->db, [&](db::Connection& c) { return db::create_conversation(c, assistant); });
  if (!created) return failed(std::move(created.error()));
  return db::to_json(*created);
}

CommandOutcome rename_conversation(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  const std::string title = RZ_ARG(inv.args.string("title"));
  const std::optional<std::string> trimmed(std::string(trim_white_space(title)));
  return run_status(*st, [&](db::Connection& c) {
    return db::update_conversation_field(c, id, trimmed, std::nullopt, std::nullopt);
  });
}

CommandOutcome set_conversation_assistant(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  const db::OptionalTextChange assistant(std::in_place, RZ_ARG(inv.args.optional_string("assistantId")));
  return run_status(*st, [&](db::Connection& c) {
    return db::update_conversation_field(c, id, std::nullopt, assistant, std::nullopt);
  });
}

CommandOutcome set_conversation_model(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  const db::OptionalTextChange model(std::in_place, RZ_ARG(inv.args.optional_string("modelId")));
  return run_status(
      *st, [&](db::Connection& c) { return db::update_conversation_field(c, id, std::nullopt, std::nullopt, model); });
}

CommandOutcome set_conversation_web_search(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  const bool enabled = RZ_ARG(inv.args.boolean("enabled"));
  return run_status(*st, [&](db::Connection& c) { return db::set_conversation_web_search(c, id, enabled); });
}

CommandOutcome delete_conversation(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  return run_status(*st, [&](db::Connection& c) { return db::delete_conversation(c, id); });
}

CommandOutcome get_messages(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string conversation_id = RZ_ARG(inv.args.string("conversationId"));
  return run_list(
      *st, [&](db::Connection& c) { return db::list_messages(c, conversation_id); },
      [](const db::ChatMessage& message) { return db::serialize_chat_message(message); });
}

CommandOutcome delete_message(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  return run_status(*st, [&](db::Connection& c) { return db::delete_message_row(c, id); });
}

CommandOutcome list_assistants(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  return run_list(
      *st, [](db::Connection& c) { return db::list_assistants(c); },
      [](const db::Assistant& assistant) { return db::to_json(assistant); });
}

CommandOutcome save_assistant(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const Json* value = RZ_ARG(inv.args.value("assistant"));
  auto decoded = db::assistant_from_json(*value);
  if (!decoded) return std::unexpected(inv.args.invalid("assistant", decoder_message(decoded.error())));
  auto saved = db::with_database(st->db, [&](db::Connection& c) { return db::save_assistant(c, std::move(*decoded)); });
  if (!saved) return failed(std::move(saved.error()));
  return db::to_json(*saved);
}

CommandOutcome delete_assistant(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  return run_status(*st, [&](db::Connection& c) { return db::delete_assistant(c, id); });
}

// Reads the tool registry, which never changes after setup: no lock, and
// it answers during a restore too.
CommandOutcome list_tools(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  Json tools = Json::array();
  for (const auto& [key, tool] : st->tools) {
    Json info = Json::object();
    info["name"] = tool->name;
    info["description"] = tool->description;
    info["parameters"] = tool->parameters;
    tools.push_back(std::move(info));
  }
  return tools;
}

CommandOutcome supported_file_types(const Invocation&) {
  Json types = Json::array();
  for (std::string_view type : db::kSupportedFileTypes) types.push_back(type);
  return types;
}

CommandOutcome list_documents(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const Json* value = RZ_ARG(inv.args.value("scope"));
  auto scope = db::doc_scope_from_json(*value);
  if (!scope) return std::unexpected(inv.args.invalid("scope", decoder_message(scope.error())));
  auto documents = db::with_database(st->db, [&](db::Connection& c) { return db::list_documents(c, *scope); });
  if (!documents) return failed(std::move(documents.error()));
  return db::serialize_document_list(*documents);
}

CommandOutcome delete_document(const Invocation& inv) {
  state::AppState* st = RZ_ARG(inv.require_state());
  const std::string id = RZ_ARG(inv.args.string("id"));
  return run_status(*st, [&](db::Connection& c) { return db::delete_document(c, id); });
}

}  // namespace

std::vector<CommandSpec> conversation_commands() {
  return {
      {"get_messages", RunMode::kAtOnce, get_messages},
      {"delete_message", RunMode::kAtOnce, delete_message},
      {"list_conversations", RunMode::kAtOnce, list_conversations},
      {"create_conversation", RunMode::kAtOnce, create_conversation},
      {"rename_conversation", RunMode::kAtOnce, rename_conversation},
      {"set_conversation_assistant", RunMode::kAtOnce, set_conversation_assistant},
      {"set_conversation_model", RunMode::kAtOnce, set_conversation_model},
      {"set_conversation_web_search", RunMode::kAtOnce, set_conversation_web_search},
      {"delete_conversation", RunMode::kAtOnce, delete_conversation},
      {"list_assistants", RunMode::kAtOnce, list_assistants},
      {"save_assistant", RunMode::kAtOnce, save_assistant},
      {"delete_assistant", RunMode::kAtOnce, delete_assistant},
      {"list_tools", RunMode::kAtOnce, list_tools},
      {"supported_file_types", RunMode::kAtOnce, supported_file_types},
      {"list_documents", RunMode::kAtOnce, list_documents},
      {"delete_document", RunMode::kAtOnce, delete_document},
  };
}

}  // namespace zedevared_uzo::commands
