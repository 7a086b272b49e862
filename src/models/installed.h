#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "models/catalog.h"
#include "models/catalog_store.h"

namespace zedevared_uzo::models {

// One installed model file. Its name is the record: "<key>.gguf".
struct InstalledModel {
  std::string key;       // the file name without ".gguf"
  std::string model_id;  // the key before the first "@"
  std::string quant;     // the key after the first "@"; empty without one
  std::string name;      // the catalog's name, else the imported file's name, else the model id
  ModelKind kind = ModelKind::kChat;
  uint64_t size_bytes = 0;  // as the directory listing reports it
  std::string path;         // the directory as configured, joined with the file name
  bool custom = false;      // the catalog does not know the model id
  bool read_only = false;   // listed from the read-only model directory
};

// The file beside an imported model that keeps the name of the file it was
// imported from: "<key>.name", no longer than the model file's own name, so
// that any name the model file can take leaves room for it. Not a model file
// name, so never listed.
std::filesystem::path import_name_path(const std::filesystem::path& dir, std::string_view key);
// Where earlier releases kept it: "<key>.gguf.name". Still read when the key
// has no record of its own; removed with the model.
std::filesystem::path earlier_import_name_path(const std::filesystem::path& dir, std::string_view key);

// The file name recorded beside the model file of a key, or none: no record
// (a download, or an import from before names were kept), or one that is
// not a plain file name in UTF-8.
std::optional<std::string> recorded_import_name(const std::filesystem::path& dir, std::string_view key);

// {key, modelId, quant, name, kind, sizeBytes, path, custom, readOnly}.
Json to_json(const InstalledModel& model);

// The record of one directory entry, or none when its name is not a model
// file name (extension exactly "gguf", stem and extension valid UTF-8).
std::optional<InstalledModel> read_installed_entry(const std::filesystem::path& dir, std::string_view file_name,
                                                   uint64_t size_bytes, const std::vector<CatalogModel>& catalog);

// The model files of one directory, sorted by key bytes. A directory that
// cannot be listed gives nothing.
std::vector<InstalledModel> scan_model_dir(const std::filesystem::path& dir, const std::vector<CatalogModel>& catalog);

// Both directories merged, sorted by key: a key present in the writable
// directory is listed from there; the others of the read-only directory are
// marked read-only.
std::vector<InstalledModel> scan_installed_models(const std::filesystem::path& writable,
                                                  const std::optional<std::filesystem::path>& read_only,
                                                  const std::vector<CatalogModel>& catalog);

// scan_installed_models under the catalog's read lock, held for the whole
// scan so that names and kinds come from one catalog and a store waits for it.
std::vector<InstalledModel> list_installed_models(const std::filesystem::path& writable,
                                                  const std::optional<std::filesystem::path>& read_only,
                                                  const SharedCatalog& catalog);

// Deletes the model file of a key from the writable directory, with its part
// file and its import name. Coded "read_only_model" when the key names no regular file there, or
// one inside the read-only directory or outside the writable one.
Status delete_model_file(const std::filesystem::path& writable, const std::optional<std::filesystem::path>& read_only,
                         std::string_view key);

}  // namespace zedevared_uzo::models
