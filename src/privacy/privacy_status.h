#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "db/database.h"
#include "privacy/progress.h"

namespace zedevared_uzo::privacy {

namespace fs = std::filesystem;

// The fixed phrase that delete_local_user_data requires, byte for byte. The
// settings page sends the same constant once the user has typed the delete
// word of the interface language.
inline constexpr std::string_view kDeleteConfirmationPhrase = "DELETE-LOCAL-DATA";

// "windows-app-data", "development-profile", "test-profile", or the id.
std::string storage_label(std::string_view profile_id);

struct StatusRequest {
  db::DatabaseSlot& slot;
  bool database_encrypted = false;
  std::string profile_id;
  fs::path profile_root;
};

// {databaseEncrypted, profileId, storageLabel, appDataBytes, lastBackupAt}.
Result<Json> get_privacy_status(const StatusRequest& request);

struct DeleteRequest {
  db::DatabaseSlot& slot;
  std::string_view confirmation;
  fs::path database_path;
  fs::path caches_dir;
  fs::path logs_dir;
  // Pause points after each step (test profile); none: no pauses.
  const Reporter* reporter = nullptr;
};

// Deletes every conversation and document in one transaction (a failure
// deletes nothing) without leaving their text in free pages or the log,
// zeroes and removes the copies of the database that restores kept beside
// it, then empties caches and logs (the open log files start again). A wrong
// phrase: delete_cancelled, nothing touched.
Status delete_local_user_data(const DeleteRequest& request);

}  // namespace zedevared_uzo::privacy
