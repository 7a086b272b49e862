#pragma once

#include <vector>

#include "app/dispatcher.h"

namespace zedevared_uzo::commands {

// The conversation, message, assistant, tool and document-list commands:
// list_conversations, create_conversation, rename_conversation,
// set_conversation_assistant, set_conversation_model,
// set_conversation_web_search, delete_conversation, get_messages,
// delete_message, list_assistants, save_assistant, delete_assistant,
// list_tools, supported_file_types, list_documents, delete_document.
// All run at once. Those that touch the database answer database_busy while
// a restore holds it; list_tools and supported_file_types always answer.
std::vector<app::CommandSpec> conversation_commands();

}  // namespace zedevared_uzo::commands
