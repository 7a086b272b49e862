#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace zedevared_uzo::privacy {

// Inside backup and restore a failure travels as a text: a public code
// itself, or a sentence explaining it. These turn it into the coded error
// that leaves a command.

// The public code a failure text stands for: the text itself for the seven
// plain codes, restore_failed for a text that begins with it,
// backup_inside_profile for a production-profile refusal, backup_too_large
// for a database larger than a backup file holds, else backup_failed.
const char* backup_error_code(std::string_view text);

// The coded error for a failure text (its message is the text).
AppError backup_error(std::string text);

// The failure text of a file operation: an I/O error's own text, else the
// error's display text.
std::string io_failure_text(const AppError& error);

}  // namespace zedevared_uzo::privacy
