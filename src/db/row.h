#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "db/connection.h"

namespace zedevared_uzo::db {

// Reads the current row of a prepared statement by column name. The names
// are looked up once, so build one Row per statement and reuse it for every
// step. Every reader is strict about the storage class: a missing column or
// a value of another class is a database error (code "db"), as is text that
// is not valid UTF-8. Lives no longer than its statement.
class Row {
 public:
  explicit Row(const Statement& statement);

  Result<std::string> text(std::string_view name) const;
  // NULL gives none.
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<int64_t> integer(std::string_view name) const;
  // NULL gives none; otherwise as integer().
  Result<std::optional<int64_t>> optional_integer(std::string_view name) const;
  // An INTEGER, true when not 0.
  Result<bool> flag(std::string_view name) const;
  // A REAL, or an INTEGER taken as a float.
  Result<double> real(std::string_view name) const;
  // NULL gives none; otherwise as real().
  Result<std::optional<double>> optional_real(std::string_view name) const;
  // NULL gives none; otherwise the bytes of a BLOB, valid until the next
  // step of the statement.
  Result<std::optional<std::string_view>> optional_blob(std::string_view name) const;

 private:
  Result<int> index(std::string_view name) const;
  AppError type_error(int column, std::string_view name) const;

  const Statement& statement_;
  std::vector<std::string> names_;
};

// Maps every remaining row of `query` with `map(const Row&) -> Result<T>`,
// in query order; the first failing step or row ends it with that error.
template <class Map>
auto map_rows(Statement& query, Map&& map)
    -> Result<std::vector<typename std::invoke_result_t<Map&, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Map&, const Row&>::value_type;
  const Row row(query);
  std::vector<T> out;
  while (RZ_TRY(query.step())) out.push_back(RZ_TRY(map(row)));
  return out;
}

// Maps every remaining row of `query` with `map` and keeps nothing: a check
// that every row reads. The first failing step or row ends it with that
// error.
template <class Map>
Status check_rows(Statement& query, Map&& map) {
  const Row row(query);
  while (RZ_TRY(query.step())) RZ_CHECK(map(row));
  return {};
}

// Maps the first row of `query`, none when there is no row.
template <class Map>
auto map_first_row(Statement& query, Map&& map)
    -> Result<std::optional<typename std::invoke_result_t<Map&, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Map&, const Row&>::value_type;
  if (!RZ_TRY(query.step())) return std::optional<T>();
  return std::optional<T>(RZ_TRY(map(Row(query))));
}

}  // namespace zedevared_uzo::db
