/*
 * Maps the failure text of a backup or restore to one of a fixed set of public codes, first by
 * exact match, then by prefix, then by a phrase anywhere inside, and wraps both in the coded
 * error.
 */
#include "privacy/backup_errors.h"

#include "core/error_codes.h"
#include "privacy/backup_format.h"

namespace zedevared_uzo::privacy {

const char* backup_error_code(std::string_view text) {
  for (const char* code :
       {codes::kPasswordRequired, codes::kCorruptBackup, codes::kUnsupportedBackup, codes::kInvalidPassword,
        codes::kExistingData, codes::kRestoreBusy, codes::kRestoreRecoveryPresent}) {
    if (text == code) return code;
  }
  // Tested before the profile phrase, so "restore_failed: x inside the production profile" stays a
  // restore failure.
  if (text.starts_with(codes::kRestoreFailed)) return codes::kRestoreFailed;
  if (text.starts_with(kTooLargeForBackup)) return codes::kBackupTooLarge;
  if (text.find("inside the production profile") != std::string_view::npos) return codes::kBackupInsideProfile;
  return codes::kBackupFailed;
}

AppError backup_error(std::string text) {
  const char* code = backup_error_code(text);
  return coded_error(code, text);
}

std::string io_failure_text(const AppError& error) {
  if (const auto* io = error.as<AppError::Io>()) return io->message;
  return to_string(error);
}

}  // namespace zedevared_uzo::privacy
