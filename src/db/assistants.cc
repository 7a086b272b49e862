/*
 * Moves assistants between three forms, a database row, the Assistant struct and JSON, and runs
 * the queries behind listing, saving and deleting them. Reads of the table go through
 * assistant_from_row, and a save reads its row back the same way, so the caller gets what is
 * stored. Both decoders stop at the first value that does not fit its type. The DatabaseSlot
 * overloads at the end run the Connection ones inside with_database.
 */
#include "db/assistants.h"

#include <cmath>

#include "core/clock.h"
#include "db/conversations.h"
#include "db/ids.h"

namespace zedevared_uzo::db {

namespace {

// JSON has no form for NaN or infinity, so such a value becomes an explicit null and the key stays
// present.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Reads the list all or nothing: `["a",1]` gives an empty list, not `["a"]`. Bad text is not an
// error here, so one damaged column does not stop the row from loading.
std::vector<std::string> tools_from_column(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> tools;
  for (const Json& item : *parsed) {
    if (!item.is_string()) return {};
    tools.push_back(item.get<std::string>());
  }
  return tools;
}

}  // namespace

Json to_json(const Assistant& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["description"] = a.description;
  out["avatar"] = a.avatar;
  out["systemPrompt"] = a.system_prompt;
  out["modelId"] = or_null(a.model_id);
  out["temperature"] = finite_or_null(a.temperature);
  out["topP"] = finite_or_null(a.top_p);
  out["maxTokens"] = a.max_tokens;
  out["useKnowledge"] = a.use_knowledge;
  out["tools"] = a.tools;
  out["isPreset"] = a.is_preset;
  out["createdAt"] = a.created_at;
  out["updatedAt"] = a.updated_at;
  return out;
}

// Walks the members once and returns on the first bad one, so a type error wins over a missing
// field: `{"maxTokens":"x"}` reports the string, although name is absent too.
Result<Assistant> assistant_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct Assistant"));
  Assistant a;
  // The struct's own defaults (0.7, 0.9, 1024) would hide an absent member, so presence is tracked
  // apart from the value.
  bool has_name = false, has_temperature = false, has_top_p = false, has_max_tokens = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "id") {
      a.id = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "name") {
      a.name = RZ_TRY(FieldReader::as_string(v));
      has_name = true;
    } else if (key == "description") {
      a.description = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "avatar") {
      a.avatar = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "systemPrompt") {
      a.system_prompt = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "modelId") {
      a.model_id = v.is_null() ? std::nullopt : std::optional<std::string>(RZ_TRY(FieldReader::as_string(v)));
    } else if (key == "temperature") {
      a.temperature = RZ_TRY(FieldReader::as_f64(v));
      has_temperature = true;
    } else if (key == "topP") {
      a.top_p = RZ_TRY(FieldReader::as_f64(v));
      has_top_p = true;
    } else if (key == "maxTokens") {
      a.max_tokens = RZ_TRY(FieldReader::as_i64(v));
      has_max_tokens = true;
    } else if (key == "useKnowledge") {
      a.use_knowledge = RZ_TRY(FieldReader::as_bool(v));
    } else if (key == "tools") {
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      a.tools.clear();
      // One item that is not a string fails the whole decode, stricter than tools_from_column,
      // which falls back to an empty list.
      for (const Json& item : v) a.tools.push_back(RZ_TRY(FieldReader::as_string(item)));
    } else if (key == "isPreset") {
      a.is_preset = RZ_TRY(FieldReader::as_bool(v));
    } else if (key == "createdAt") {
      a.created_at = RZ_TRY(FieldReader::as_i64(v));
    } else if (key == "updatedAt") {
      a.updated_at = RZ_TRY(FieldReader::as_i64(v));
    }
  }
  // The order of these checks decides which name is reported when several are missing: `{}`
  // reports name.
  if (!has_name) return fail(missing_field("name"));
  if (!has_temperature) return fail(missing_field("temperature"));
  if (!has_top_p) return fail(missing_field("topP"));
  if (!has_max_tokens) return fail(missing_field("maxTokens"));
  return a;
}

// Any column that cannot be read as its type fails the whole row, except for the content of tools.
// Lookup by name keeps this independent of the column order that `SELECT *` yields.
Result<Assistant> assistant_from_row(const Row& row) {
  Assistant a;
  a.id = RZ_TRY(row.text("id"));
  a.name = RZ_TRY(row.text("name"));
  a.description = RZ_TRY(row.text("description"));
  a.avatar = RZ_TRY(row.text("avatar"));
  a.system_prompt = RZ_TRY(row.text("system_prompt"));
  a.model_id = RZ_TRY(row.optional_text("model_id"));
  a.temperature = RZ_TRY(row.real("temperature"));
  a.top_p = RZ_TRY(row.real("top_p"));
  a.max_tokens = RZ_TRY(row.integer("max_tokens"));
  a.use_knowledge = RZ_TRY(row.flag("use_knowledge"));
  a.tools = tools_from_column(RZ_TRY(row.text("tools")));
  a.is_preset = RZ_TRY(row.flag("is_preset"));
  a.created_at = RZ_TRY(row.integer("created_at"));
  a.updated_at = RZ_TRY(row.integer("updated_at"));
  return a;
}

Result<std::optional<Assistant>> get_assistant(Connection& connection, std::string_view id) {
  Statement query = RZ_TRY(connection.prepare_cached("SELECT * FROM assistants WHERE id = ?1"));
  RZ_CHECK(query.bind_text(1, id));
  return map_first_row(query, assistant_from_row);
}

// created_at orders rows that share a sort_order. A row that cannot be mapped fails the whole list
// instead of being left out.
Result<std::vector<Assistant>> list_assistants(Connection& connection) {
  Statement query = RZ_TRY(connection.prepare_cached("SELECT * FROM assistants ORDER BY sort_order, created_at"));
  return map_rows(query, assistant_from_row);
}

Result<Assistant> save_assistant(Connection& connection, Assistant assistant) {
  const int64_t now = now_unix_ms();
  // The list is stored as JSON text in one column, the form that tools_from_column reads back.
  Json tools = Json::array();
  for (const std::string& tool : assistant.tools) tools.push_back(tool);
  // The same `now` serves both times, so a new assistant starts with createdAt equal to updatedAt.
  if (assistant.id.empty()) {
    assistant.id = new_uuid_v4();
    assistant.created_at = now;
  }
  assistant.updated_at = now;
  // Affects only the record returned when the read-back finds nothing; the statement below writes
  // its own 0.
  assistant.is_preset = false;
  // is_preset is the literal 0, so fourteen columns take thirteen parameters and created_at is
  // ?12. The update part leaves out is_preset and created_at, and sort_order appears nowhere;
  // adding one of them there would let an edit overwrite what an existing row must keep.
  Statement upsert = RZ_TRY(connection.prepare_cached(
      "INSERT INTO assistants (id, name, description, avatar, system_prompt, model_id, temperature, top_p, "
      "max_tokens, use_knowledge, tools, is_preset, created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13)\n"
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
      "avatar = excluded.avatar, system_prompt = excluded.system_prompt, model_id = excluded.model_id, "
      "temperature = excluded.temperature, top_p = excluded.top_p, max_tokens = excluded.max_tokens, "
      "use_knowledge = excluded.use_knowledge, tools = excluded.tools, updated_at = excluded.updated_at"));
  RZ_CHECK(upsert.bind_text(1, assistant.id));
  RZ_CHECK(upsert.bind_text(2, assistant.name));
  RZ_CHECK(upsert.bind_text(3, assistant.description));
  RZ_CHECK(upsert.bind_text(4, assistant.avatar));
  RZ_CHECK(upsert.bind_text(5, assistant.system_prompt));
  RZ_CHECK(assistant.model_id ? upsert.bind_text(6, *assistant.model_id) : upsert.bind_null(6));
  RZ_CHECK(upsert.bind_double(7, assistant.temperature));
  RZ_CHECK(upsert.bind_double(8, assistant.top_p));
  RZ_CHECK(upsert.bind_int64(9, assistant.max_tokens));
  RZ_CHECK(upsert.bind_int64(10, assistant.use_knowledge ? 1 : 0));
  RZ_CHECK(upsert.bind_text(11, dump_compact(tools)));
  RZ_CHECK(upsert.bind_int64(12, assistant.created_at));
  RZ_CHECK(upsert.bind_int64(13, assistant.updated_at));
  RZ_CHECK(upsert.run());
  // The stored row can differ from the argument after an update: editing a preset sends false for
  // is_preset, yet the row still says true.
  std::optional<Assistant> stored = RZ_TRY(get_assistant(connection, assistant.id));
  if (!stored) return assistant;
  return std::move(*stored);
}

// The exception sits in the WHERE clause, so asking for the default assistant or an unknown id
// matches no row and still succeeds.
Status delete_assistant(Connection& connection, std::string_view id) {
  Statement stmt = RZ_TRY(connection.prepare_cached("DELETE FROM assistants WHERE id = ?1 AND id != ?2"));
  RZ_CHECK(stmt.bind_text(1, id));
  RZ_CHECK(stmt.bind_text(2, kDefaultAssistantId));
  return stmt.run();
}


// The lambda passes a Connection, which selects the overload above and not this one again.
Result<std::vector<Assistant>> list_assistants(DatabaseSlot& slot) {
  return with_database(slot, [](Connection& c) { return list_assistants(c); });
}

Result<Assistant> save_assistant(DatabaseSlot& slot, Assistant assistant) {
  // The record is moved out inside the lambda, so the lambda can be run only once.
  return with_database(slot, [&](Connection& c) { return save_assistant(c, std::move(assistant)); });
}

Status delete_assistant(DatabaseSlot& slot, std::string_view id) {
  return with_database(slot, [&](Connection& c) { return delete_assistant(c, id); });
}

}  // namespace zedevared_uzo::db
