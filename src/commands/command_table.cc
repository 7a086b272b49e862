/*
 * Binds command names to the code that answers them and launches the start-up refresh. For a
 * command with arguments the row holds a parser and a handler: the parser turns the raw arguments
 * into a typed value, and the handler gets that value with the application state. Commands without
 * arguments name the handler alone. The handlers share one AppState, which the refresh thread also
 * uses while commands may already be running.
 */
#include "commands/command_table.h"

#include <thread>

#include "commands/chat_commands.h"
#include "commands/conversation_commands.h"
#include "commands/core_commands.h"
#include "commands/knowledge_commands.h"
#include "commands/model_commands.h"
#include "commands/privacy_commands.h"
#include "models/hardware.h"

namespace zedevared_uzo::commands {

using app::command;
using app::stateless;
using enum app::RunMode;

// In a two-function row the parser's result type must fit the handler's second parameter. That is
// why delete_conversation, delete_message, delete_assistant and delete_document can share
// parse_id: their handlers all take IdArgs. The name string is what callers send, so changing it
// breaks them even though the code still compiles. supported_file_types uses stateless because its
// handler takes no AppState.
std::vector<app::CommandSpec> command_table() {
  // The rows form an initializer list, and a vector copies its elements out of one, so CommandSpec
  // and the callables inside it must stay copyable.
  return {
      // Settings, hardware, engine, and the two cancels.
      {"get_settings", kAtOnce, command(get_settings)},
      {"set_setting", kAtOnce, command(parse_set_setting, set_setting)},
      {"get_hardware_info", kAtOnce, command(get_hardware_info)},
      {"get_engine_status", kTask, command(get_engine_status)},
      {"prepare_engine", kTask, command(prepare_engine)},
      {"stop_engine", kTask, command(stop_engine)},
      {"cancel_download", kStop, command(parse_model_key, cancel_download)},
      {"stop_generation", kStop, command(parse_stop_generation, stop_generation)},
      // Conversations and messages.
      {"list_conversations", kAtOnce, command(parse_list_conversations, list_conversations)},
      {"create_conversation", kAtOnce, command(parse_create_conversation, create_conversation)},
      {"rename_conversation", kAtOnce, command(parse_rename_conversation, rename_conversation)},
      {"set_conversation_assistant", kAtOnce, command(parse_set_conversation_assistant, set_conversation_assistant)},
      {"set_conversation_model", kAtOnce, command(parse_set_conversation_model, set_conversation_model)},
      {"set_conversation_web_search", kAtOnce, command(parse_set_conversation_web_search, set_conversation_web_search)},
      {"delete_conversation", kAtOnce, command(parse_id, delete_conversation)},
      {"get_messages", kAtOnce, command(parse_conversation_id, get_messages)},
      {"delete_message", kAtOnce, command(parse_id, delete_message)},
      // Assistants, tools and documents.
      {"list_assistants", kAtOnce, command(list_assistants)},
      {"save_assistant", kAtOnce, command(parse_save_assistant, save_assistant)},
      {"delete_assistant", kAtOnce, command(parse_id, delete_assistant)},
      {"list_tools", kAtOnce, command(list_tools)},
      {"supported_file_types", kAtOnce, stateless(supported_file_types)},
      {"list_documents", kAtOnce, command(parse_list_documents, list_documents)},
      {"delete_document", kAtOnce, command(parse_id, delete_document)},
      // Models.
      {"get_catalog", kTask, command(parse_get_catalog, get_catalog)},
      {"list_installed_models", kTask, command(list_installed_models)},
      {"import_model", kTask, command(parse_import_model, import_model)},
      {"delete_model", kTask, command(parse_delete_model, delete_model)},
      {"download_model", kTask, command(parse_download_model, download_model)},
      {"get_recommendation", kTask, command(get_recommendation)},
      {"get_memory_assessments", kTask, command(get_memory_assessments)},
      {"get_resource_status", kTask, command(get_resource_status)},
      {"install_gpu_engine", kTask, command(install_gpu_engine)},
      // Chat replies.
      {"send_message", kTask, command(parse_send_message, send_message)},
      {"regenerate_message", kTask, command(parse_regenerate_message, regenerate_message)},
      // Privacy and backup.
      {"get_privacy_status", kAtOnce, command(get_privacy_status)},
      {"create_local_backup", kLong, command(parse_create_local_backup, create_local_backup)},
      {"restore_local_backup", kLong, command(parse_restore_local_backup, restore_local_backup)},
      {"delete_local_user_data", kLong, command(parse_delete_local_user_data, delete_local_user_data)},
      // Document ingest and the embedding pass.
      {"add_documents", kTask, command(parse_add_documents, add_documents)},
      {"embed_documents", kTask, command(parse_embed_documents, embed_documents)},
  };
}

// The lambda keeps a reference, not a copy, so the state must already sit at its final address
// when this is called and must not be moved later. Once detached, the thread cannot be joined, and
// an exception leaving the lambda would end the process.
void start_background_tasks(state::AppState& state) {
  // The catalog refresh may wait on the network: it runs on a thread of its
  // own and the state outlives it.
  std::thread([&state] { startup_catalog_refresh(state); }).detach();
}

}  // namespace zedevared_uzo::commands
