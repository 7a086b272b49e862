#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db/connection.h"
#include "db/database.h"

namespace zedevared_uzo::db {

// The built-in settings, in order; a key without a stored row takes its
// value from here.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDefaultSettings = {{
    {"language", "ar"},
    {"theme", "system"},
    {"activeModel", ""},
    {"embeddingModel", ""},
    {"contextSize", "4096"},
    {"threads", "0"},
    {"catalogUrl", ""},
    {"onboarded", "false"},
    {"ragTopK", "4"},
}};

// The built-in default catalog address. It only lets catalog_url recognise
// a stored setting that names it; it is never fetched (the host is reserved
// and never resolves).
inline constexpr std::string_view kDefaultCatalogUrl = "https://catalog.rizuzavov.invalid/catalog/models.json";

// The default of `key` (exact, case-sensitive), or "" for an unknown key.
std::string_view default_setting(std::string_view key);

// The stored value of `key`, none without a row. A value that is not text
// is a database error. REQUIRES: the connection held under with_database.
Result<std::optional<std::string>> get_setting(Connection& connection, std::string_view key);

// Every stored (key, value) pair, in table order. REQUIRES: the connection
// held under with_database.
Result<std::vector<std::pair<std::string, std::string>>> list_settings(Connection& connection);

// Inserts or replaces the value of `key`. REQUIRES: the connection held
// under with_database.
Status upsert_setting(Connection& connection, std::string_view key, std::string_view value);

// upsert_setting under with_database (database_busy during a restore).
// Every setting: the defaults, overlaid by the stored values, with the
// catalog address normalised (and written back when it changed).
Result<std::map<std::string, std::string>> effective_settings(DatabaseSlot& slot);

Status store_setting(DatabaseSlot& slot, std::string_view key, std::string_view value);

// The stored value, else the default. Never fails: a poisoned lock, a
// restore in progress and a database error all give the default. For
// "catalogUrl" the answer goes through catalog_url. Takes the slot's lock;
// must not be called with it held.
std::string get_setting_or_default(DatabaseSlot& slot, std::string_view key);

// The catalogUrl setting normalised: white space trimmed, and the built-in
// default address turned into "". When that changes the value, the result is
// stored back (failures dropped). Never fails. Takes the slot's lock; must
// not be called with it held.
std::string catalog_url(DatabaseSlot& slot, std::string_view value);

}  // namespace zedevared_uzo::db
