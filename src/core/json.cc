/*
 * Parses JSON text strictly and reads typed values out of the result. parse_json_strict lets the
 * library's SAX parser drive StrictSax, which builds the document value by value and stops at the
 * first repeated key that is not allowed or container nested too deep. FieldReader then looks up
 * fields by key and passes what it finds to the as_ converters; its methods differ mainly in what
 * an absent field gives. The problems they detect come back as JSON errors, not exceptions.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

namespace zedevared_uzo {

namespace {

// Nothing the program reads nests beyond a few levels; the depth bound keeps
// a hostile document from reaching the recursive copy, comparison and
// destruction of Json values.
std::string depth_error_message() { return fmt::format("nesting deeper than {} levels", kMaxJsonDepth); }

// Builds the document and rejects repeated keys and deep nesting.
class StrictSax {
 public:
  // Keeps a reference, so the options must outlive the parse.
  explicit StrictSax(const StrictJsonOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!deeper()) return false;
    if (!put(Json::object())) return false;
    // put() has just set current_ and pointer_ to this new object, so the frame records its own
    // address and path, and allow_here() tests that path.
    frames_.push_back(Frame{current_, {}, allow_here(), pointer_});
    return true;
  }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    // The callback is asked only about a key already seen in this object and not allowed by the
    // frame. When a repeat is let through, put() overwrites the same slot, so the last value wins.
    if (!f.keys.insert(k).second && !f.allow_duplicates &&
        !(options_.allow_duplicate && options_.allow_duplicate(f.pointer, k))) {
      return fail_with(fmt::format("duplicate field `{}`", k));
    }
    pending_key_ = k;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    pop_path();
    return true;
  }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    if (!put(Json::array())) return false;
    frames_.push_back(Frame{current_, {}, false, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    pop_path();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Covers other library errors too: "[json.exception.out_of_range.406] number overflow" is cut
    // to start at "number overflow".
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what.erase(0, pos + 2);
    }
    return fail_with(std::move(what));
  }

  Json take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // One open container. The value pointer stays valid because a parent gains no elements while a
  // child is open, so its storage does not move.
  struct Frame {
    Json* value;
    std::set<std::string> keys;
    bool allow_duplicates;
    std::string pointer;  // of an object; empty for arrays
  };

  // Refuses a container that would open past the depth bound, before it is
  // built: the parser stops there.
  bool deeper() {
    // Exactly kMaxJsonDepth containers may be open at once; the next one is refused.
    if (frames_.size() < kMaxJsonDepth) return true;
    return fail_with(depth_error_message());
  }

  bool allow_here() const {
    return options_.allow_duplicates_at.has_value() && *options_.allow_duplicates_at == pointer_;
  }

  // Places a value at the current position and remembers where it lives.
  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      current_ = &root_;
      // Saves the path length from before this value, for pop_path() to cut back to. In {"a":[1]}
      // the path grows from "" to "/a" to "/a/0", returns to "/a" after the 1 and to "" when the
      // array ends.
      path_stack_.push_back(pointer_.size());
      return true;
    }
    Json* parent = frames_.back().value;
    path_stack_.push_back(pointer_.size());
    if (parent->is_object()) {
      pointer_ += "/" + escape_pointer(pending_key_);
      Json& slot = (*parent)[pending_key_];
      slot = std::move(v);
      current_ = &slot;
    } else {
      // Read before the push, so the size is the new element's index.
      pointer_ += "/" + std::to_string(parent->size());
      parent->push_back(std::move(v));
      current_ = &parent->back();
    }
    // Scalars end at once; containers end in end_object/end_array.
    if (!current_->is_object() && !current_->is_array()) pop_path();
    return true;
  }

  void pop_path() {
    pointer_.resize(path_stack_.back());
    path_stack_.pop_back();
  }

  // Escapes a key as JSON Pointer does, so that a slash inside a key is not taken for a level:
  // "a/b~c" becomes "a~1b~0c".
  static std::string escape_pointer(const std::string& key) {
    std::string out;
    for (char c : key) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
    return out;
  }

  bool fail_with(std::string message) {
    // Keeps the first message; the false returned tells the parser to stop.
    if (!error_) error_ = std::move(message);
    return false;
  }

  const StrictJsonOptions& options_;
  Json root_;
  Json* current_ = nullptr;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string pointer_;
  std::vector<size_t> path_stack_;
  std::optional<std::string> error_;
};

// Keeps a float recognisable as one: 1.0 formats as "1" and gets ".0" back, while "0.5" and
// "1e+30" stay as they are. NaN and infinity get no suffix.
std::string format_float(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Recognises the error by its full text, so it must stay the text that deeper() reports and
// parse_json_strict must pass it on unchanged.
bool is_json_depth_error(const AppError& error) {
  const auto* json = error.as<AppError::JsonError>();
  return json != nullptr && json->message == depth_error_message();
}

Result<Json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  // The library would skip a byte-order mark silently, so it is refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(AppError::json("expected value at line 1 column 1 (byte-order mark)"));
  }
  StrictSax sax(options);
  bool ok = false;
  try {
    // The last two arguments refuse text after the document and treat comments as errors.
    ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
  if (!ok || sax.error()) return fail(AppError::json(sax.error().value_or("malformed JSON")));
  return sax.take();
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string:
      // Dumping the string adds its quotes and escapes, so control characters cannot break the
      // message.
      return fmt::format("string {}", dump_compact(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

AppError missing_field(std::string_view key) { return AppError::json(fmt::format("missing field `{}`", key)); }

AppError invalid_type(const Json& found, std::string_view expected) {
  return AppError::json(fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

Result<FieldReader> FieldReader::of(const Json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return FieldReader(value);
}

// A field holding null is found and gives a pointer to that null; nullptr means absent only.
const Json* FieldReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<const Json*> FieldReader::required(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return fail(missing_field(key));
  return v;
}

Result<std::string> FieldReader::as_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> FieldReader::as_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint64_t> FieldReader::as_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  // Must come first, because is_number_integer() is also true for unsigned values. The parser
  // stores numbers without a minus sign as unsigned, so what reaches the second check from parsed
  // text is negative. A Json built from a signed int is refused there too, even when positive.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > max) return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected {}", n, expected)));
    return n;
  }
  if (v.is_number_integer()) {
    return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), expected)));
  }
  return fail(invalid_type(v, expected));
}

Result<int64_t> FieldReader::as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // 9223372036854775807 is the largest value accepted; one more would not fit the cast.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected i64", n)));
    }
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return fail(invalid_type(v, "i64"));
}

Result<double> FieldReader::as_f64(const Json& v) {
  // Integers are accepted as well; those beyond 2^53 may be rounded.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::string> FieldReader::string(std::string_view key) const {
  const Json* v = RZ_TRY(required(key));
  return as_string(*v);
}

Result<std::string> FieldReader::string_or(std::string_view key, std::string fallback) const {
  const Json* v = find(key);
  // The fallback stands in for an absent field only; null or another type is still an error.
  if (v == nullptr) return fallback;
  return as_string(*v);
}

Result<std::optional<std::string>> FieldReader::optional_string(std::string_view key) const {
  const Json* v = find(key);
  // Here, unlike in string_or, null counts as absent.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(RZ_TRY(as_string(*v)));
}

Result<bool> FieldReader::boolean(std::string_view key) const {
  const Json* v = RZ_TRY(required(key));
  return as_bool(*v);
}

Result<bool> FieldReader::boolean_or(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  return as_bool(*v);
}

Result<uint32_t> FieldReader::u32(std::string_view key) const {
  const Json* v = RZ_TRY(required(key));
  // The bound makes the cast lossless: 4294967296 fails before it.
  return static_cast<uint32_t>(RZ_TRY(as_unsigned(*v, std::numeric_limits<uint32_t>::max(), "u32")));
}

Result<uint32_t> FieldReader::u32_or(std::string_view key, uint32_t fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  return static_cast<uint32_t>(RZ_TRY(as_unsigned(*v, std::numeric_limits<uint32_t>::max(), "u32")));
}

Result<uint64_t> FieldReader::u64(std::string_view key) const {
  const Json* v = RZ_TRY(required(key));
  return as_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint64_t> FieldReader::u64_or(std::string_view key, uint64_t fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  return as_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<int64_t> FieldReader::i64(std::string_view key) const {
  const Json* v = RZ_TRY(required(key));
  return as_i64(*v);
}

Result<double> FieldReader::f64(std::string_view key) const {
  const Json* v = RZ_TRY(required(key));
  return as_f64(*v);
}

Result<double> FieldReader::f64_or(std::string_view key, double fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  return as_f64(*v);
}

Result<std::vector<std::string>> FieldReader::strings_or(std::string_view key,
                                                         std::vector<std::string> fallback) const {
  const Json* v = find(key);
  // An empty array gives an empty list, not the fallback.
  if (v == nullptr) return fallback;
  if (!v->is_array()) return fail(invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  // One item that is not a string fails the whole list.
  for (const Json& item : *v) out.push_back(RZ_TRY(as_string(item)));
  return out;
}

// Writes one line and keeps non-ASCII text as UTF-8. Invalid UTF-8 is replaced by U+FFFD, where
// the default handler would throw.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace zedevared_uzo
