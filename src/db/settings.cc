/*
 * Reads and writes the key/value rows of the settings table and falls back to built-in defaults
 * for keys without a row. Functions that take a Connection run the SQL and leave locking to the
 * caller; those that take a DatabaseSlot go through with_database themselves. The catalog address
 * takes one more step when read through a slot: it is normalised, and a changed result is written
 * back, so such a read can also write.
 */
#include "db/settings.h"

#include "core/text.h"

namespace zedevared_uzo::db {

std::string_view default_setting(std::string_view key) {
  for (const auto& [name, value] : kDefaultSettings) {
    // The returned view points into the constant table, so it stays valid for the whole run.
    if (name == key) return value;
  }
  return {};
}

Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key) {
  Statement stmt = RZ_TRY(connection.prepare_cached("SELECT value FROM settings WHERE key = ?1"));
  RZ_CHECK(stmt.bind_text(1, key));
  // No row gives an empty optional, which callers can tell apart from a stored "".
  if (!RZ_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(RZ_TRY(stmt.column_text(0)));
}

Result<std::vector<std::pair<std::string, std::string>>> list_settings(Connection& connection) {
  Statement stmt = RZ_TRY(connection.prepare_cached("SELECT key, value FROM settings"));
  std::vector<std::pair<std::string, std::string>> out;
  while (RZ_TRY(stmt.step())) out.emplace_back(RZ_TRY(stmt.column_text(0)), RZ_TRY(stmt.column_text(1)));
  return out;
}

Status upsert_setting(Connection& connection, std::string_view key, std::string_view value) {
  Statement stmt =
      RZ_TRY(connection.prepare_cached("INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
                                       "         ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  RZ_CHECK(stmt.bind_text(1, key));
  RZ_CHECK(stmt.bind_text(2, value));
  return stmt.run();
}

Result<std::map<std::string, std::string>> effective_settings(DatabaseSlot& slot) {
  std::map<std::string, std::string> settings;
  for (const auto& [key, value] : kDefaultSettings) settings.emplace(key, value);
  auto stored = with_database(slot, [](Connection& c) { return list_settings(c); });
  if (!stored) return fail(std::move(stored.error()));
  // Indexing also inserts, so a stored key that has no default appears in the result too.
  for (auto& [key, value] : *stored) settings[key] = std::move(value);
  // Runs after with_database has returned, because catalog_url may take the slot's lock again.
  settings["catalogUrl"] = catalog_url(slot, settings["catalogUrl"]);
  return settings;
}

Status store_setting(DatabaseSlot& slot, std::string_view key, std::string_view value) {
  return with_database(slot, [&](Connection& connection) { return upsert_setting(connection, key, value); });
}

std::string get_setting_or_default(DatabaseSlot& slot, std::string_view key) {
  auto stored = with_database(slot, [&](Connection& connection) { return get_setting(connection, key); });
  // The outer test catches an error and the inner one a missing row; a stored "" passes both and
  // is returned as it is.
  std::string value = stored && *stored ? std::move(**stored) : std::string(default_setting(key));
  if (key == "catalogUrl") return catalog_url(slot, value);
  return value;
}

std::string catalog_url(DatabaseSlot& slot, std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  std::string result = trimmed == kDefaultCatalogUrl ? std::string() : std::string(trimmed);
  // Writes only on a change: " x " is stored back as "x", and the next read finds them equal and
  // writes nothing.
  if (result != value) {
    (void)with_database(slot, [&](Connection& connection) { return upsert_setting(connection, "catalogUrl", result); });
  }
  return result;
}

}  // namespace zedevared_uzo::db
