/*
 * Reads columns of a statement's current row by name and refuses values of an unexpected storage
 * class. The constructor copies the column names; each reader finds its column there, checks the
 * class of the current value and only then fetches it. The optional readers handle NULL themselves
 * and, apart from the blob reader, leave the rest to their plain counterpart. Since nothing of the
 * row itself is kept, one Row serves each later step.
 */
#include "db/row.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/text.h"

namespace zedevared_uzo::db {

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// Needs only the prepared statement, not a current row, so a Row can be built before the first
// step.
Row::Row(const Statement& statement) : statement_(statement) {
  const int count = sqlite3_column_count(statement.handle());
  names_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement.handle(), i);
    // SQLite gives a null name when memory runs out; an empty one keeps the later names at their
    // right index.
    names_.emplace_back(name != nullptr ? name : "");
  }
}

Result<int> Row::index(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    // The match is exact, including case, and the first of several equal names wins.
    if (names_[i] == name) return static_cast<int>(i);
  }
  return fail(AppError::db(SQLITE_RANGE, fmt::format("invalid column name: {}", name)));
}

// Names the class found in the current row, for example "invalid column type Text at index 2, name
// id".
AppError Row::type_error(int column, std::string_view name) const {
  return AppError::db(SQLITE_MISMATCH, fmt::format("invalid column type {} at index {}, name {}",
                                                   storage_class_name(statement_.column_type(column)), column, name));
}

Result<std::string> Row::text(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  // The class is checked before the fetch because SQLite converts values on request instead of
  // failing.
  if (statement_.column_type(column) != SQLITE_TEXT) return fail(type_error(column, name));
  const std::string_view bytes = statement_.column_bytes(column);
  if (!is_valid_utf8(bytes)) {
    return fail(AppError::db(SQLITE_MISMATCH, fmt::format("invalid UTF-8 text at index {}, name {}", column, name)));
  }
  // Copied, so the text outlives the next step of the statement.
  return std::string(bytes);
}

Result<std::optional<std::string>> Row::optional_text(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  if (statement_.column_type(column) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(RZ_TRY(text(name)));
}

Result<int64_t> Row::integer(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  // SQLite's own conversion would turn the text '12abc' into 12, so other classes are refused
  // first.
  if (statement_.column_type(column) != SQLITE_INTEGER) return fail(type_error(column, name));
  return statement_.column_int64(column);
}

Result<std::optional<int64_t>> Row::optional_integer(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  if (statement_.column_type(column) == SQLITE_NULL) return std::optional<int64_t>();
  return std::optional<int64_t>(RZ_TRY(integer(name)));
}

Result<bool> Row::flag(std::string_view name) const { return RZ_TRY(integer(name)) != 0; }

Result<double> Row::real(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  const int type = statement_.column_type(column);
  if (type == SQLITE_FLOAT) return statement_.column_double(column);
  // Whole numbers beyond 2^53 may be rounded here.
  if (type == SQLITE_INTEGER) return static_cast<double>(statement_.column_int64(column));
  return fail(type_error(column, name));
}

Result<std::optional<double>> Row::optional_real(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  if (statement_.column_type(column) == SQLITE_NULL) return std::optional<double>();
  return std::optional<double>(RZ_TRY(real(name)));
}

Result<std::optional<std::string_view>> Row::optional_blob(std::string_view name) const {
  const int column = RZ_TRY(index(name));
  const int type = statement_.column_type(column);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_BLOB) return fail(type_error(column, name));
  // A view, not a copy. An empty BLOB gives a present view of length 0, which differs from the
  // none that NULL gives.
  return std::optional<std::string_view>(statement_.column_bytes(column));
}

}  // namespace zedevared_uzo::db
