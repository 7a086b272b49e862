/*
 * Turns the app's status, backup, restore and deletion commands into calls on the privacy library
 * and its results into JSON answers. A command with arguments has a parse function that fills an
 * argument struct and a work function that takes the struct together with the shared AppState.
 * Backup and restore gather database, key and cache paths from that state into one request, and
 * hand it over with a production guard and a progress reporter. A failure below becomes the
 * command's error, while restore and deletion answer JSON null on success.
 */
#include "commands/privacy_commands.h"

#include <openssl/crypto.h>

#include "db/key_file.h"
#include "platform/data_dir.h"
#include "privacy/backup.h"
#include "privacy/privacy_status.h"
#include "privacy/restore.h"
#include "rag/store.h"

namespace zedevared_uzo::commands {

namespace {

bool is_test_profile(const state::AppState& st) { return st.profile_id == "test"; }

// Progress events on the call's channel, if it has one; pause points in the
// test profile only.
privacy::Reporter reporter_for(const state::AppState& st, const std::shared_ptr<app::Channel>& channel) {
  privacy::Reporter::Send send;
  // Without a channel the send function stays empty. With one, the lambda holds its own shared
  // pointer, so the channel lives as long as the reporter can send.
  if (channel) {
    send = [channel](std::string_view stage, uint64_t done, uint64_t total) {
      channel->send(Json{{"type", "progress"}, {"stage", stage}, {"done", done}, {"total", total}});
    };
  }
  return privacy::Reporter(std::move(send), is_test_profile(st) ? st.data_dir : std::filesystem::path());
}

// The optional onEvent channel: absent or null is none.
std::expected<std::shared_ptr<app::Channel>, app::Refusal> optional_channel(const app::ArgReader& in) {
  // A value that is present but not a channel still goes to the channel reader, so its refusal
  // reaches the caller instead of passing as no channel.
  auto value = in.value("onEvent");
  if (!value || (*value)->is_null()) return std::shared_ptr<app::Channel>();
  return in.channel("onEvent");
}

// Any reply, download or ingest registered, a chat or indexing slot held,
// or deleted documents being removed or the search index merged.
bool restore_is_busy(state::AppState& st) {
  if (st.generations.is_busy() || st.downloads.is_busy() || st.ingests.is_busy()) return true;
  if (rag::knowledge_upkeep_is_running()) return true;
  // Without a local provider there are no slots to count, and the pointer must not be dereferenced
  // below.
  if (!st.local_provider) return false;
  const auto& activity = st.local_provider->activity();
  return activity->active_chat_count() != 0 || activity->active_embedding_count() != 0;
}

// Fills in just the config folder and the profile kind. An id that is neither production nor
// development counts as the test kind. A failed lookup becomes an empty path here rather than an
// error, so callers get no separate sign of it.
std::filesystem::path wrapping_dir_for(const state::AppState& st) {
  profile::ProfilePaths paths;
  paths.config = st.config_dir;
  paths.kind = st.profile_id == "production"    ? profile::ProfileKind::kProduction
               : st.profile_id == "development" ? profile::ProfileKind::kDevelopment
                                                : profile::ProfileKind::kTest;
  return db::wrapping_key_directory(paths).value_or(std::filesystem::path());
}

// A plain memset on memory about to be freed may be dropped by the optimiser; OPENSSL_cleanse is
// not.
void cleanse(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace

// A destructor body runs before the members are destroyed, so the string still owns its buffer
// when it is overwritten.
CreateBackupArgs::~CreateBackupArgs() { cleanse(passphrase); }
RestoreBackupArgs::~RestoreBackupArgs() { cleanse(passphrase); }

Result<Json> get_privacy_status(state::AppState& st) {
  return privacy::get_privacy_status({st.db, st.database_encrypted, st.profile_id, st.data_dir});
}

app::Parsed<CreateBackupArgs> parse_create_local_backup(const app::ArgReader& in) {
  CreateBackupArgs args;
  args.path = RZ_ARG(in.path("path"));
  args.passphrase = RZ_ARG(in.string("passphrase"));
  args.on_event = RZ_ARG(optional_channel(in));
  return args;
}

Result<Json> create_local_backup(state::AppState& st, const CreateBackupArgs& args) {
  privacy::Reporter reporter = reporter_for(st, args.on_event);
  const privacy::BackupRequest request{
      .slot = st.db,
      .caches_dir = st.caches_dir,
      .database_encrypted = st.database_encrypted,
      .target = args.path,
      .passphrase = args.passphrase,
      .profile_root = st.profile_root,
      .database_path = st.database_path,
      .key_file = st.config_dir / std::string(db::kKeyFileName),
      .wrapping_dir = wrapping_dir_for(st),
  };
  // The guard is built from the process at each call, so a change of the data folder in the
  // environment counts from the next command on.
  auto made = privacy::create_local_backup(request, privacy::ProductionGuard::from_process(), reporter);
  if (!made) return fail(std::move(made.error()));
  return Json(*made);
}

app::Parsed<RestoreBackupArgs> parse_restore_local_backup(const app::ArgReader& in) {
  RestoreBackupArgs args;
  args.path = RZ_ARG(in.path("path"));
  args.passphrase = RZ_ARG(in.string("passphrase"));
  args.confirm_replace = RZ_ARG(in.boolean("confirmReplace"));
  args.on_event = RZ_ARG(optional_channel(in));
  return args;
}

Result<Json> restore_local_backup(state::AppState& st, const RestoreBackupArgs& args) {
  privacy::Reporter reporter = reporter_for(st, args.on_event);
  // A restore into a plaintext profile leaves it encrypted, and st.database_encrypted changes with
  // it though nothing here assigns it; the request must therefore refer to the state's own flag.
  // Both lambdas capture the state by reference, which holds because the request does not outlive
  // this call. The busy test is passed as a function so that it is asked during the restore, and
  // the vector cache is reset because its entries came from the replaced database.
  privacy::RestoreRequest request{
      .slot = st.db,
      .database_encrypted = st.database_encrypted,
      .database_path = st.database_path,
      .key_file = st.config_dir / std::string(db::kKeyFileName),
      .wrapping_dir = wrapping_dir_for(st),
      .caches_dir = st.caches_dir,
      .backup_path = args.path,
      .passphrase = args.passphrase,
      .confirm_replace = args.confirm_replace,
      .is_busy = [&st] { return restore_is_busy(st); },
      .after_restore = [&st] { st.vector_cache->reset(); },
      .force_copy_swap = is_test_profile(st) && platform::environment("SORVI_TEST_RESTORE_COPY") == "1",
  };
  RZ_CHECK(privacy::restore_backup(request, privacy::ProductionGuard::from_process(), reporter));
  return Json(nullptr);
}

app::Parsed<DeleteLocalDataArgs> parse_delete_local_user_data(const app::ArgReader& in) {
  return DeleteLocalDataArgs{RZ_ARG(in.string("confirmation"))};
}

Result<Json> delete_local_user_data(state::AppState& st, const DeleteLocalDataArgs& args) {
  // Deletion has no progress channel; the reporter is still needed for its pause points.
  const privacy::Reporter reporter = reporter_for(st, nullptr);
  RZ_CHECK(privacy::delete_local_user_data(
      {st.db, args.confirmation, st.database_path, st.caches_dir, st.logs_dir, &reporter}));
  return Json(nullptr);
}

}  // namespace zedevared_uzo::commands
