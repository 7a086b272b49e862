#pragma once

#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "commands/core_commands.h"
#include "db/assistants.h"
#include "db/conversations.h"
#include "db/documents.h"

namespace zedevared_uzo::commands {

// The conversation, message, assistant, tool and document-list commands.
// All run at once. Those that touch the database answer database_busy while
// a restore holds it; list_tools and supported_file_types always answer.

// list_conversations: every conversation, or with "limit" (a count, absent
// or null: none) only the newest, for a first screenful.
struct ListConversationsArgs {
  std::optional<uint32_t> limit;
};
app::Parsed<ListConversationsArgs> parse_list_conversations(const app::ArgReader& in);
Result<Json> list_conversations(state::AppState& st, const ListConversationsArgs& args);

struct CreateConversationArgs {
  std::optional<std::string> assistant_id;  // none: the general assistant
};
app::Parsed<CreateConversationArgs> parse_create_conversation(const app::ArgReader& in);
Result<Json> create_conversation(state::AppState& st, const CreateConversationArgs& args);

struct RenameConversationArgs {
  std::string id;
  std::string title;
};
app::Parsed<RenameConversationArgs> parse_rename_conversation(const app::ArgReader& in);
// The title is stored trimmed of white space.
Result<Json> rename_conversation(state::AppState& st, const RenameConversationArgs& args);

// set_conversation_assistant ("assistantId") and set_conversation_model
// ("modelId"): an id, and a value that may be null.
struct ConversationChoiceArgs {
  std::string id;
  std::optional<std::string> value;
};
app::Parsed<ConversationChoiceArgs> parse_set_conversation_assistant(const app::ArgReader& in);
app::Parsed<ConversationChoiceArgs> parse_set_conversation_model(const app::ArgReader& in);
Result<Json> set_conversation_assistant(state::AppState& st, const ConversationChoiceArgs& args);
Result<Json> set_conversation_model(state::AppState& st, const ConversationChoiceArgs& args);

struct SetWebSearchArgs {
  std::string id;
  bool enabled = false;
};
app::Parsed<SetWebSearchArgs> parse_set_conversation_web_search(const app::ArgReader& in);
Result<Json> set_conversation_web_search(state::AppState& st, const SetWebSearchArgs& args);

Result<Json> delete_conversation(state::AppState& st, const IdArgs& args);
Result<Json> get_messages(state::AppState& st, const ConversationIdArgs& args);
Result<Json> delete_message(state::AppState& st, const IdArgs& args);

Result<Json> list_assistants(state::AppState& st);
app::Parsed<db::Assistant> parse_save_assistant(const app::ArgReader& in);
Result<Json> save_assistant(state::AppState& st, const db::Assistant& assistant);
Result<Json> delete_assistant(state::AppState& st, const IdArgs& args);

// The tool registry never changes after setup: no lock, and it answers
// during a restore too.
Json list_tools(state::AppState& st);
Json supported_file_types();

app::Parsed<db::DocScope> parse_list_documents(const app::ArgReader& in);
Result<Json> list_documents(state::AppState& st, const db::DocScope& scope);
// Deletes the document; when its chunks were a large share of the
// full-text index, starts merging the index in the background.
Result<Json> delete_document(state::AppState& st, const IdArgs& args);

}  // namespace zedevared_uzo::commands
