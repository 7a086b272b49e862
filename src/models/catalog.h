#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace zedevared_uzo::models {

// What a model is for: the chat server role or the embedding server role.
enum class ModelKind { kChat, kEmbedding };

// "chat" or "embedding".
std::string_view to_string(ModelKind kind);
// Exact, case-sensitive match of the two wire names.
std::optional<ModelKind> parse_model_kind(std::string_view text);

// One downloadable file of a model. Fields in declaration order, which is the
// order the writer emits them and the order in which missing ones are reported.
struct ModelFile {
  std::string quant;                  // "Q4_K_M"; the second half of the model key
  std::string url;                    // HTTPS address of the file
  uint64_t size_bytes = 0;            // the file's size
  std::optional<std::string> sha256;  // expected digest (hex) when known
  double min_ram_gb = 0.0;            // least total memory, in GiB, at which the file fits
};

struct CatalogModel {
  std::string id;
  ModelKind kind = ModelKind::kChat;
  std::string name;
  std::string name_ar;
  std::string description;
  std::string description_ar;
  std::string family;
  double params_b = 0.0;
  uint32_t context_length = 0;  // 0: not stated
  uint32_t recommended_ctx = 4096;
  std::string license;
  std::string homepage;
  std::string status;  // "default", "candidate", "experimental", or free text
  std::vector<std::string> tags;
  std::optional<std::string> query_prefix;    // put before a question before embedding
  std::optional<std::string> passage_prefix;  // put before a passage before embedding
  std::vector<ModelFile> files;               // preferred (heaviest) first
};

// A catalog document. The records own everything they hold; copies are deep.
struct Catalog {
  uint32_t version = 0;
  std::string default_chat_model;
  std::string default_embedding_model;
  std::vector<CatalogModel> models;  // display order
};

// Writers: every field in declaration order, absent optional texts as null,
// floats with ".0" after a whole value, non-finite floats as null.
Json to_json(const ModelFile& file);
Json to_json(const CatalogModel& model);
Json to_json(const Catalog& catalog);

// Readers over a parsed JSON value. Unknown keys are skipped whatever their
// value; a field of the wrong form fails as it is met, then the first missing
// required field (in declaration order) fails with "missing field `k`".
Result<ModelFile> model_file_from_json(const Json& value);
Result<CatalogModel> catalog_model_from_json(const Json& value);
Result<Catalog> catalog_from_json(const Json& value);

// Reads a whole catalog document strictly: a byte-order mark, a key given
// twice in one object or anything after the document but white space fails.
// The first fault ends the read; nothing partial is returned. No I/O.
Result<Catalog> parse_catalog(std::string_view text);

// The catalog document built into the program (UTF-8, CRLF line ends).
std::string_view bundled_catalog_text();

// The built-in catalog, read afresh on every call. The document is checked by
// the tests; should it ever fail to read, the process ends with
// "bundled catalog is valid: <error>".
Catalog parse_bundled_catalog();

// A deep copy of a model list, in the same order.
std::vector<CatalogModel> clone_catalog_models(const std::vector<CatalogModel>& models);

// The first model whose id equals `id` byte for byte, or null. The pointer
// lives as long as `models` is not changed.
const CatalogModel* find_catalog_model(const std::vector<CatalogModel>& models, std::string_view id);

}  // namespace zedevared_uzo::models
