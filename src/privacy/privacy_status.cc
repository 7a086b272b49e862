#include "privacy/privacy_status.h"

#include "core/error_codes.h"
#include "core/log.h"
#include "db/privacy_support.h"
#include "db/settings.h"
#include "platform/fs.h"
#include "privacy/file_tree.h"
#include "privacy/restore.h"

namespace zedevared_uzo::privacy {

std::string storage_label(std::string_view profile_id) {
  if (profile_id == "production") return "windows-app-data";
  if (profile_id == "development") return "development-profile";
  if (profile_id == "test") return "test-profile";
  return std::string(profile_id);
}

Result<Json> get_privacy_status(const StatusRequest& request) {
  auto last_backup =
      db::with_database(request.slot, [](db::Connection& c) { return db::get_setting(c, "lastBackupAt"); });
  if (!last_backup) return fail(std::move(last_backup.error()));
  Json status = Json::object();
  status["databaseEncrypted"] = request.database_encrypted;
  status["profileId"] = request.profile_id;
  status["storageLabel"] = storage_label(request.profile_id);
  status["appDataBytes"] = directory_size(request.profile_root);
  status["lastBackupAt"] = or_null(*last_backup);
  return status;
}

Status delete_local_user_data(const DeleteRequest& request) {
  if (request.confirmation != kDeleteConfirmationPhrase) {
    return fail(coded_error(codes::kDeleteCancelled, "local data was not deleted"));
  }
  RZ_CHECK(db::with_database(request.slot, db::erase_user_content));
  const Reporter none;
  const Reporter& reporter = request.reporter != nullptr ? *request.reporter : none;
  reporter.step("delete-rows");
  // The database before the last restore, and one that a restore left
  // under its moved-aside name: the live database is open, so neither is
  // the only copy of it.
  remove_safety_copy(request.database_path);
  const std::string aside = moved_aside_path(request.database_path).string();
  for (const char* suffix : {"", "-wal", "-shm"}) (void)platform::remove_path_if_present(aside + suffix);
  clear_directory(request.caches_dir);
  reporter.step("delete-caches");
  clear_directory(request.logs_dir);
  // The program's own log files in that folder were open: they start again,
  // empty, under their names.
  log::reopen_files_in(request.logs_dir);
  reporter.step("delete-logs");
  return {};
}

}  // namespace zedevared_uzo::privacy
