/*
 * Turns catalog JSON text into typed records and back, and looks models up by id. Parsing has two
 * stages: a strict parse that rules on repeated keys by where they sit, then readers that go from
 * the catalog down to its models and their files. The first error at any level ends the whole
 * parse, so no partial catalog is returned. The built-in document takes the same path, but there a
 * failure ends the process.
 */
#include "models/catalog.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "core/log.h"

namespace zedevared_uzo::models {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

Result<uint32_t> read_u32(const Json& v) {
  // The cast relies on the limit passed here: a larger one would let the value be cut to 32 bits.
  return static_cast<uint32_t>(RZ_TRY(FieldReader::as_unsigned(v, kU32Max, "u32")));
}

Result<uint64_t> read_u64(const Json& v) { return FieldReader::as_unsigned(v, kU64Max, "u64"); }

// A JSON string, or null for none.
Result<std::optional<std::string>> read_optional_string(const Json& v) {
  // Reached only when the key is present; for an absent key the reader leaves the field at its
  // initial value.
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(RZ_TRY(FieldReader::as_string(v)));
}

Result<std::vector<std::string>> read_strings(const Json& v) {
  // A lone string is not taken as a list of one.
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(RZ_TRY(FieldReader::as_string(item)));
  return out;
}

// read_one must return a Result of T. The first item that fails ends the list with its error, and
// the records read so far are dropped.
template <class T, class ReadOne>
Result<std::vector<T>> read_records(const Json& v, ReadOne read_one) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(RZ_TRY(read_one(item)));
  return out;
}

// "chat" or "embedding"; a one-entry map {"chat": null} names the same value.
Result<ModelKind> read_kind(const Json& v) {
  // Shared by both spellings, so an unknown name gives the same message in each.
  auto variant = [](const std::string& name) -> Result<ModelKind> {
    if (auto kind = parse_model_kind(name)) return *kind;
    return fail(AppError::json(fmt::format("unknown variant `{}`, expected `chat` or `embedding`", name)));
  };
  if (v.is_string()) return variant(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return fail(AppError::json("invalid value: map, expected map with a single key"));
    const auto entry = v.begin();
    // The name is judged before its value: {"chat": null} gives chat, {"chat": 1} fails on the
    // value, and {"other": 1} fails on the name.
    const ModelKind kind = RZ_TRY(variant(entry.key()));
    if (!entry.value().is_null()) return fail(invalid_type(entry.value(), "unit variant"));
    return kind;
  }
  return fail(invalid_type(v, "enum ModelKind"));
}

// The first required key, in declaration order, that the object lacks.
Status check_required(const Json& object, std::initializer_list<std::string_view> required) {
  // The readers call this after their loop over the members, so a malformed value is reported
  // ahead of a missing key.
  for (std::string_view key : required) {
    if (!object.contains(key)) return fail(missing_field(key));
  }
  return {};
}

// Where a value sits in a catalog document, as far as duplicate keys go.
enum class Place { kCatalog, kModels, kModel, kFiles, kFile, kField, kSkipped };

// These three lists must name the same keys as the readers below. A key that is read but not
// listed would count as unknown here, and repeating it would pass unnoticed.
constexpr std::string_view kCatalogFields[] = {"version", "defaultChatModel", "defaultEmbeddingModel", "models"};
constexpr std::string_view kModelFields[] = {
    "id",     "kind",    "name",          "nameAr",         "description", "descriptionAr",
    "family", "paramsB", "contextLength", "recommendedCtx", "license",     "homepage",
    "status", "tags",    "queryPrefix",   "passagePrefix",  "files"};
constexpr std::string_view kFileFields[] = {"quant", "url", "sizeBytes", "sha256", "minRamGb"};

template <size_t N>
bool names_field(const std::string_view (&fields)[N], std::string_view key) {
  for (std::string_view f : fields) {
    if (f == key) return true;
  }
  return false;
}

// Follows a JSON pointer from the document's root through the records.
Place place_of(std::string_view pointer) {
  // For "/models/0/files/1/url" the place goes from kCatalog through kModels, kModel, kFiles and
  // kFile to kField. An empty pointer is the root and stays at kCatalog.
  Place place = Place::kCatalog;
  while (!pointer.empty() && place != Place::kSkipped) {
    pointer.remove_prefix(1);  // the "/"
    const size_t end = pointer.find('/');
    // Parts are compared without undoing the pointer's "~" escapes; no known name contains "~" or
    // "/", so an escaped part cannot match one.
    const std::string_view part = pointer.substr(0, end);
    // The rest keeps its leading "/", which the next pass removes.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    switch (place) {
      case Place::kCatalog:
        // "models" is tested first because it is also in kCatalogFields; the other order would
        // class it as a plain field and never reach the records.
        place = part == "models" ? Place::kModels : names_field(kCatalogFields, part) ? Place::kField : Place::kSkipped;
        break;
      case Place::kModels:
        // Any part is accepted as an index. If "models" is not an array, the reader rejects it
        // later.
        place = Place::kModel;
        break;
      case Place::kModel:
        place = part == "files" ? Place::kFiles : names_field(kModelFields, part) ? Place::kField : Place::kSkipped;
        break;
      case Place::kFiles:
        place = Place::kFile;
        break;
      case Place::kFile:
        place = names_field(kFileFields, part) ? Place::kField : Place::kSkipped;
        break;
      // A field's place holds for everything beneath it, so the loop just uses up the rest of the
      // pointer; a skipped place ends the loop by its condition.
      case Place::kField:
      case Place::kSkipped:
        break;
    }
  }
  return place;
}

// A key given twice fails when it names a field of its record, or sits in a
// field's own value; keys a record does not know, and everything inside
// them, are skipped whatever they hold.
bool duplicate_allowed(std::string_view object_pointer, std::string_view key) {
  // In "/models/0/files/0" a second "url" is refused and a second "note" is allowed, as is any
  // repeat inside "note" itself.
  switch (place_of(object_pointer)) {
    case Place::kCatalog:
      return !names_field(kCatalogFields, key);
    case Place::kModel:
      return !names_field(kModelFields, key);
    case Place::kFile:
      return !names_field(kFileFields, key);
    case Place::kSkipped:
      return true;
    // Covers the two lists and the values of known fields. A kind written as {"chat": null,
    // "chat": null} sits at "/models/0/kind", so its repeated key is refused.
    default:
      return false;
  }
}

}  // namespace

// Anything other than kEmbedding prints as "chat", so a new kind needs its own case here as well
// as in parse_model_kind.
std::string_view to_string(ModelKind kind) { return kind == ModelKind::kEmbedding ? "embedding" : "chat"; }

std::optional<ModelKind> parse_model_kind(std::string_view text) {
  // The match is exact and case-sensitive, and the two names are those to_string writes, so a kind
  // survives a round trip.
  if (text == "chat") return ModelKind::kChat;
  if (text == "embedding") return ModelKind::kEmbedding;
  return std::nullopt;
}

// Each reader walks the object's members in document order, so the first
// malformed value met is the one reported, and skips keys it does not know.

Result<ModelFile> model_file_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct ModelFile"));
  ModelFile f;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "quant") {
      f.quant = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "url") {
      f.url = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "sizeBytes") {
      f.size_bytes = RZ_TRY(read_u64(v));
    } else if (key == "sha256") {
      f.sha256 = RZ_TRY(read_optional_string(v));
    } else if (key == "minRamGb") {
      f.min_ram_gb = RZ_TRY(FieldReader::as_f64(v));
    }
  }
  // Only "sha256" may be absent from a file.
  RZ_CHECK(check_required(value, {"quant", "url", "sizeBytes", "minRamGb"}));
  return f;
}

Result<CatalogModel> catalog_model_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct CatalogModel"));
  CatalogModel m;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "id") {
      m.id = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "kind") {
      m.kind = RZ_TRY(read_kind(v));
    } else if (key == "name") {
      m.name = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "nameAr") {
      m.name_ar = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "description") {
      m.description = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "descriptionAr") {
      m.description_ar = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "family") {
      m.family = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "paramsB") {
      m.params_b = RZ_TRY(FieldReader::as_f64(v));
    } else if (key == "contextLength") {
      m.context_length = RZ_TRY(read_u32(v));
    } else if (key == "recommendedCtx") {
      m.recommended_ctx = RZ_TRY(read_u32(v));
    } else if (key == "license") {
      m.license = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "homepage") {
      m.homepage = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "status") {
      m.status = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "tags") {
      m.tags = RZ_TRY(read_strings(v));
    } else if (key == "queryPrefix") {
      m.query_prefix = RZ_TRY(read_optional_string(v));
    } else if (key == "passagePrefix") {
      m.passage_prefix = RZ_TRY(read_optional_string(v));
    } else if (key == "files") {
      // An error inside one file fails its model, and through read_records the whole catalog.
      m.files = RZ_TRY(read_records<ModelFile>(v, model_file_from_json));
    }
  }
  // The other keys may be absent; their fields then keep the values CatalogModel starts with.
  RZ_CHECK(check_required(value, {"id", "kind", "name", "files"}));
  return m;
}

Result<Catalog> catalog_from_json(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "struct Catalog"));
  Catalog c;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "version") {
      c.version = RZ_TRY(read_u32(v));
    } else if (key == "defaultChatModel") {
      // The default ids are taken as text; whether "models" holds an entry with that id is not
      // checked here.
      c.default_chat_model = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "defaultEmbeddingModel") {
      c.default_embedding_model = RZ_TRY(FieldReader::as_string(v));
    } else if (key == "models") {
      c.models = RZ_TRY(read_records<CatalogModel>(v, catalog_model_from_json));
    }
  }
  RZ_CHECK(check_required(value, {"version", "defaultChatModel", "defaultEmbeddingModel", "models"}));
  return c;
}

Result<Catalog> parse_catalog(std::string_view text) {
  StrictJsonOptions options;
  // Repeats have to be judged during the parse, because the readers look at finished objects and
  // have no check for them.
  options.allow_duplicate = duplicate_allowed;
  const Json doc = RZ_TRY(parse_json_strict(text, options));
  return catalog_from_json(doc);
}

Json to_json(const ModelFile& f) {
  Json j = Json::object();
  j["quant"] = f.quant;
  j["url"] = f.url;
  j["sizeBytes"] = f.size_bytes;
  // An absent digest is written as null rather than left out, and read_optional_string turns null
  // back into none.
  j["sha256"] = or_null(f.sha256);
  j["minRamGb"] = f.min_ram_gb;
  return j;
}

// Writes every key the reader knows, including the optional ones, under the same names, so the
// names must change on both sides together.
Json to_json(const CatalogModel& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["kind"] = to_string(m.kind);
  j["name"] = m.name;
  j["nameAr"] = m.name_ar;
  j["description"] = m.description;
  j["descriptionAr"] = m.description_ar;
  j["family"] = m.family;
  j["paramsB"] = m.params_b;
  j["contextLength"] = m.context_length;
  j["recommendedCtx"] = m.recommended_ctx;
  j["license"] = m.license;
  j["homepage"] = m.homepage;
  j["status"] = m.status;
  j["tags"] = m.tags;
  j["queryPrefix"] = or_null(m.query_prefix);
  j["passagePrefix"] = or_null(m.passage_prefix);
  Json files = Json::array();
  for (const ModelFile& f : m.files) files.push_back(to_json(f));
  j["files"] = std::move(files);
  return j;
}

Json to_json(const Catalog& c) {
  Json j = Json::object();
  j["version"] = c.version;
  j["defaultChatModel"] = c.default_chat_model;
  j["defaultEmbeddingModel"] = c.default_embedding_model;
  Json models = Json::array();
  for (const CatalogModel& m : c.models) models.push_back(to_json(m));
  j["models"] = std::move(models);
  return j;
}

Catalog parse_bundled_catalog() {
  // The built-in text gets the same strict rules as any other catalog, repeated keys included.
  auto catalog = parse_catalog(bundled_catalog_text());
  if (!catalog) {
    // A broken built-in document is a build fault: stop rather than run without a catalog.
    const std::string message = fmt::format("bundled catalog is valid: {}", to_string(catalog.error()));
    log::get("zedevared_uzo::models::catalog")->critical("{}", message);
    // abort runs no exit handlers, so the message also goes straight to stderr, which is not fully
    // buffered.
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  return std::move(*catalog);
}

// Returning by value copies the vector with its models and their files, so the caller may change
// the result without touching the original.
std::vector<CatalogModel> clone_catalog_models(const std::vector<CatalogModel>& models) { return models; }

// The pointer leads into the caller's vector and lasts only until that vector is changed in a way
// that moves its elements, or is destroyed. Parsing does not reject two models with the same id;
// the first one is found.
const CatalogModel* find_catalog_model(const std::vector<CatalogModel>& models, std::string_view id) {
  for (const CatalogModel& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace zedevared_uzo::models
