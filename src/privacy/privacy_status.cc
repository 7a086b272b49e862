#include "privacy/privacy_status.h"

#include "core/error_codes.h"
#include "db/settings.h"
#include "privacy/file_tree.h"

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
  RZ_CHECK(db::with_database(request.slot, [](db::Connection& c) -> Status {
    Status deleted = c.execute_batch("BEGIN IMMEDIATE; DELETE FROM conversations; DELETE FROM documents; COMMIT;");
    if (!deleted && c.in_transaction()) (void)c.execute_batch("ROLLBACK;");
    return deleted;
  }));
  const Reporter none;
  const Reporter& reporter = request.reporter != nullptr ? *request.reporter : none;
  reporter.step("delete-rows");
  clear_directory(request.caches_dir);
  reporter.step("delete-caches");
  clear_directory(request.logs_dir);
  reporter.step("delete-logs");
  return {};
}

}  // namespace zedevared_uzo::privacy
