#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zedevared_uzo {

struct StrictJsonOptions {
  // JSON pointer ("" is the root) of the one object in which a key may be
  // given twice, the later value winning. Unset: no object allows it.
  std::optional<std::string> allow_duplicates_at;
  // Finer rule, asked for each key given twice: the JSON pointer of the
  // object holding it and the key; true accepts it, the later value winning.
  // For readers that skip unknown keys together with whatever they hold.
  std::function<bool(std::string_view object_pointer, std::string_view key)> allow_duplicate;
};

// How deep objects and arrays may nest in a document read strictly.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether a failure of parse_json_strict is the nesting bound's.
bool is_json_depth_error(const AppError& error);

// Reads one JSON document strictly: a byte-order mark fails, a key given twice
// in one object fails with "duplicate field `k`", nesting past 64 levels fails,
// anything after the value other than white space fails, and integers stay
// apart from floats (4096.0 is a float). Errors are Json errors with the message.
Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

// Describes a JSON value the way the field reader's messages do:
// `null`, boolean `true`, integer `5`, floating point `4096.0`, string "x", sequence, map.
std::string describe_json_value(const Json& value);

// Reads the fields of one JSON object with exact messages:
//   "missing field `k`", "invalid type: <found>, expected <what>",
//   "invalid value: integer `-1`, expected u32".
// Keys the caller does not ask for are ignored. Errors are Json errors.
class FieldReader {
 public:
  // Fails with "invalid type: <found>, expected <expected>" unless `value` is an object.
  static Result<FieldReader> of(const Json& value, std::string_view expected);

  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  Result<std::string> string(std::string_view key) const;
  Result<std::string> string_or(std::string_view key, std::string fallback) const;
  // Absent or null: none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<bool> boolean_or(std::string_view key, bool fallback) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<uint32_t> u32_or(std::string_view key, uint32_t fallback) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<uint64_t> u64_or(std::string_view key, uint64_t fallback) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<double> f64_or(std::string_view key, double fallback) const;
  Result<std::vector<std::string>> strings_or(std::string_view key, std::vector<std::string> fallback) const;
  // The member itself; fails with "missing field `k`" when absent.
  Result<const Json*> required(std::string_view key) const;

  // Value readers, usable on array items too.
  static Result<std::string> as_string(const Json& v);
  static Result<bool> as_bool(const Json& v);
  static Result<uint64_t> as_unsigned(const Json& v, uint64_t max, std::string_view expected);
  static Result<int64_t> as_i64(const Json& v);
  static Result<double> as_f64(const Json& v);

 private:
  explicit FieldReader(const Json& object) : object_(&object) {}
  const Json* object_;
};

AppError missing_field(std::string_view key);
AppError invalid_type(const Json& found, std::string_view expected);

// An optional value as JSON: the value, or null when absent (records write
// every key, absent optionals as null).
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_compact(const Json& value);

}  // namespace zedevared_uzo
