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

// The assistants store. Functions take a connection that the caller holds
// under with_database; database failures are code "db".
namespace zedevared_uzo::db {

// A persona with its system prompt and sampling settings. The table's
// sort_order column orders the list and is not part of the record.
struct Assistant {
  std::string id;
  std::string name;
  std::string description;
  std::string avatar;
  std::string system_prompt;
  std::optional<std::string> model_id;  // a model key
  double temperature = 0.7;
  double top_p = 0.9;
  int64_t max_tokens = 1024;
  bool use_knowledge = false;
  std::vector<std::string> tools;
  bool is_preset = false;
  int64_t created_at = 0;  // Unix ms
  int64_t updated_at = 0;  // Unix ms
};

// The fourteen keys in declared order; modelId null when absent, a
// temperature or topP that is not finite written as null.
Json to_json(const Assistant& assistant);

// Decodes the window's form. name, temperature, topP and maxTokens are
// required; the rest default (empty texts, no model, false, [], 0). Unknown
// keys are ignored. Errors are Json errors with the reader's message
// ("missing field `maxTokens`", "invalid type: ..."), members checked in the
// order they come, then the missing ones in declared order.
Result<Assistant> assistant_from_json(const Json& value);

// Maps a "SELECT * FROM assistants" row by column name. A tools text that
// is not a JSON array of strings reads as [].
Result<Assistant> assistant_from_row(const Row& row);

// None when no row has the id.
Result<std::optional<Assistant>> get_assistant(Connection& connection, std::string_view id);

// Presets first (sort_order 0 to 4), then the user's by creation time.
Result<std::vector<Assistant>> list_assistants(Connection& connection);

// Inserts or updates. An empty id makes a new assistant (new UUID, created
// now); any other id keeps the createdAt sent. An existing row keeps its id,
// preset flag, sort order and creation time; a new row is never a preset.
// Answers the row as read back (or, should it be gone, the record written).
Result<Assistant> save_assistant(Connection& connection, Assistant assistant);

// Deletes the assistant, except the general one ("sorvi"). The schema takes
// its documents with their chunks and leaves its conversations without an
// assistant.
Status delete_assistant(Connection& connection, std::string_view id);


// The same operations on the database slot (database_busy during a restore).
Result<std::vector<Assistant>> list_assistants(DatabaseSlot& slot);
Result<Assistant> save_assistant(DatabaseSlot& slot, Assistant assistant);
Status delete_assistant(DatabaseSlot& slot, std::string_view id);

}  // namespace zedevared_uzo::db
