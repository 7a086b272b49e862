#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "db/connection.h"

namespace zedevared_uzo::db {

// The schema version that migrate_database brings every database to.
inline constexpr int64_t kSchemaVersion = 7;

// One preset assistant as it is seeded into a new database.
struct PresetAssistant {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view avatar;
  std::string_view system_prompt;
  double temperature;
  bool use_knowledge;
};

// The five presets, in sort order (0 to 4). "sorvi" is the general assistant.
extern const std::array<PresetAssistant, 5> kPresetAssistants;

// Brings the database to kSchemaVersion. Each migration runs once, in order,
// in its own transaction together with its new user_version. A database
// found at version 0 gets the presets inside the first migration's
// transaction, so a schema never exists without them. A failed migration is
// rolled back and returned; the versions before it stay committed.
// REQUIRES: a connection no other user can reach (keyed or plaintext, with
// the connection pragmas applied).
Status migrate_database(Connection& connection);

}  // namespace zedevared_uzo::db
