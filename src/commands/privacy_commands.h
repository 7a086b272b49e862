#pragma once

#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"

namespace zedevared_uzo::commands {

// The privacy section's four commands; all run at once. The passphrase
// copies held by the argument structs are overwritten when they go away.

Result<Json> get_privacy_status(state::AppState& st);

struct CreateBackupArgs {
  std::string path;
  std::string passphrase;
  std::shared_ptr<app::Channel> on_event;  // optional: progress events
  CreateBackupArgs() = default;
  CreateBackupArgs(const CreateBackupArgs& other) = default;
  CreateBackupArgs(CreateBackupArgs&& other) noexcept = default;
  ~CreateBackupArgs();
};
app::Parsed<CreateBackupArgs> parse_create_local_backup(const app::ArgReader& in);
// Answers the recorded lastBackupAt milliseconds as a JSON string.
Result<Json> create_local_backup(state::AppState& st, const CreateBackupArgs& args);

struct RestoreBackupArgs {
  std::string path;
  std::string passphrase;
  bool confirm_replace = false;
  std::shared_ptr<app::Channel> on_event;  // optional: progress events
  RestoreBackupArgs() = default;
  RestoreBackupArgs(const RestoreBackupArgs& other) = default;
  RestoreBackupArgs(RestoreBackupArgs&& other) noexcept = default;
  ~RestoreBackupArgs();
};
app::Parsed<RestoreBackupArgs> parse_restore_local_backup(const app::ArgReader& in);
Result<Json> restore_local_backup(state::AppState& st, const RestoreBackupArgs& args);

struct DeleteLocalDataArgs {
  std::string confirmation;
};
app::Parsed<DeleteLocalDataArgs> parse_delete_local_user_data(const app::ArgReader& in);
Result<Json> delete_local_user_data(state::AppState& st, const DeleteLocalDataArgs& args);

}  // namespace zedevared_uzo::commands
