#pragma once

#include <array>
#include <string_view>

// The codes of the error record that the page receives ({code, message}).
// Every coded error is made from one of these; the page has a text for each
// ("errors.<code>" in both language tables), checked by a test on each side.
namespace zedevared_uzo::codes {

// The kinds of the uncoded errors.
inline constexpr char kDb[] = "db";
inline constexpr char kHttp[] = "http";
inline constexpr char kIo[] = "io";
inline constexpr char kError[] = "error";

// Requests and turns.
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kBusy[] = "busy";
inline constexpr char kNotFound[] = "not_found";
inline constexpr char kEmptyReply[] = "empty_reply";
// The message does not fit the model's context beside the answer's room.
inline constexpr char kMessageTooLong[] = "message_too_long";
// The model's context filled while it answered: the reply is cut short, the
// message was sent and is kept.
inline constexpr char kContextFull[] = "context_full";

// The database.
inline constexpr char kDatabaseBusy[] = "database_busy";
inline constexpr char kDatabaseKey[] = "database_key";
inline constexpr char kDatabasePlaintext[] = "database_plaintext";
inline constexpr char kDatabaseEncryption[] = "database_encryption";

// Models and files.
inline constexpr char kNoModel[] = "no_model";
inline constexpr char kModelUnselected[] = "model_unselected";
inline constexpr char kModelMissing[] = "model_missing";
// The chat server runs another model for a reply still streaming.
inline constexpr char kModelInUse[] = "model_in_use";
inline constexpr char kInvalidModelKey[] = "invalid_model_key";
inline constexpr char kReadOnlyModel[] = "read_only_model";
inline constexpr char kChecksum[] = "checksum";
inline constexpr char kUnsupportedFile[] = "unsupported_file";

// The engine.
inline constexpr char kEngineMissing[] = "engine_missing";
inline constexpr char kEngineFailed[] = "engine_failed";
inline constexpr char kEngineError[] = "engine_error";
// The engine's connection broke or its process ended while it answered.
inline constexpr char kEngineStopped[] = "engine_stopped";
inline constexpr char kEngineIntegrity[] = "engine_integrity";
inline constexpr char kGpuUnavailable[] = "gpu_unavailable";

// Memory verdicts that refuse a start (the reason codes of an assessment).
inline constexpr char kInsufficientMemory[] = "insufficient_memory";
inline constexpr char kExceedsDeviceProfile[] = "exceeds_device_profile";
inline constexpr char kExcessiveContext[] = "excessive_context";
inline constexpr char kContextExceedsModel[] = "context_exceeds_model";
inline constexpr char kMeasurementUnknown[] = "measurement_unknown";
inline constexpr char kTightAvailable[] = "tight_available";
inline constexpr char kMemoryPressure[] = "memory_pressure";
inline constexpr char kNoVerifiedEstimate[] = "no_verified_estimate";
inline constexpr char kShortSmokeNotACeiling[] = "short_smoke_not_a_ceiling";
inline constexpr char kEmbeddingBusy[] = "embedding_busy";
inline constexpr char kEmbeddingDeferred[] = "embedding_deferred";
inline constexpr char kSessionMemory[] = "session_memory";
inline constexpr char kProcessCleanupFailed[] = "process_cleanup_failed";
// A blocking verdict whose reason has no code of its own.
inline constexpr char kMemoryBlocked[] = "memory_blocked";

// Backup, restore and deletion of local data.
inline constexpr char kPasswordRequired[] = "password_required";
inline constexpr char kCorruptBackup[] = "corrupt_backup";
inline constexpr char kUnsupportedBackup[] = "unsupported_backup";
inline constexpr char kInvalidPassword[] = "invalid_password";
inline constexpr char kExistingData[] = "existing_data";
inline constexpr char kRestoreBusy[] = "restore_busy";
inline constexpr char kRestoreRecoveryPresent[] = "restore_recovery_present";
inline constexpr char kRestoreFailed[] = "restore_failed";
inline constexpr char kBackupInsideProfile[] = "backup_inside_profile";
inline constexpr char kBackupFailed[] = "backup_failed";
// The database is larger than a backup file can hold.
inline constexpr char kBackupTooLarge[] = "backup_too_large";
inline constexpr char kDeleteCancelled[] = "delete_cancelled";

// Updates.
// A build without an update key: checking again never finds an update.
inline constexpr char kUpdatesNotConfigured[] = "updates_not_configured";

// Every code above.
inline constexpr std::array<std::string_view, 55> kAllCodes = {
    kDb,
    kHttp,
    kIo,
    kError,
    kCancelled,
    kBusy,
    kNotFound,
    kEmptyReply,
    kMessageTooLong,
    kContextFull,
    kDatabaseBusy,
    kDatabaseKey,
    kDatabasePlaintext,
    kDatabaseEncryption,
    kNoModel,
    kModelUnselected,
    kModelMissing,
    kModelInUse,
    kInvalidModelKey,
    kReadOnlyModel,
    kChecksum,
    kUnsupportedFile,
    kEngineMissing,
    kEngineFailed,
    kEngineError,
    kEngineStopped,
    kEngineIntegrity,
    kGpuUnavailable,
    kInsufficientMemory,
    kExceedsDeviceProfile,
    kExcessiveContext,
    kContextExceedsModel,
    kMeasurementUnknown,
    kTightAvailable,
    kMemoryPressure,
    kNoVerifiedEstimate,
    kShortSmokeNotACeiling,
    kEmbeddingBusy,
    kEmbeddingDeferred,
    kSessionMemory,
    kProcessCleanupFailed,
    kMemoryBlocked,
    kPasswordRequired,
    kCorruptBackup,
    kUnsupportedBackup,
    kInvalidPassword,
    kExistingData,
    kRestoreBusy,
    kRestoreRecoveryPresent,
    kRestoreFailed,
    kBackupInsideProfile,
    kBackupFailed,
    kBackupTooLarge,
    kDeleteCancelled,
    kUpdatesNotConfigured,
};

// Test profile only: a scripted failure of a test command. The page never
// shows it, so it has no text and is not in kAllCodes.
inline constexpr char kTestFailure[] = "test_failure";

}  // namespace zedevared_uzo::codes
