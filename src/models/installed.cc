/*
 * Turns the "<key>.gguf" files of model directories into sorted records, and deletes such a file
 * together with its companion files. A listing filters the names, then builds one record per entry
 * from its name, its size and the catalog, falling back to the recorded import name for a model
 * the catalog lacks. The merge scans the writable directory before the read-only one, so the
 * writable copy wins a shared key. No state is kept here between calls, and the one lock taken is
 * the catalog's shared lock, in the outermost listing function.
 */
#include "models/installed.h"

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>

#include "core/error_codes.h"
#include "core/text.h"
#include "models/model_key.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zedevared_uzo::models {

namespace {

// The stem of a model file name, or none. The extension is the text after
// the last "."; a name whose only "." is its first character has none.
std::optional<std::string_view> model_file_stem(std::string_view file_name) {
  // Only the last dot counts: "x.y.gguf" gives the stem "x.y", while "model.gguf.part" has the
  // extension "part" and is dropped. The comparison is exact, so "model.GGUF" is no model file.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = file_name.substr(dot + 1);
  const std::string_view stem = file_name.substr(0, dot);
  if (extension != "gguf" || !is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

void sort_by_key(std::vector<InstalledModel>& models) {
  // std::string compares bytes as unsigned values, shorter prefix first.
  std::stable_sort(models.begin(), models.end(),
                   [](const InstalledModel& a, const InstalledModel& b) { return a.key < b.key; });
}

// Longer than any file name a file system gives.
constexpr uintmax_t kMaxImportNameBytes = 1024;

}  // namespace

// The suffix is appended as text because replace_extension would turn the key "x.y" into "x.name".
// The key is joined as it is, so it must already be a plain file name.
std::filesystem::path import_name_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".name");
}

std::filesystem::path earlier_import_name_path(const std::filesystem::path& dir, std::string_view key) {
  return model_file_path(dir, key).string() + ".name";
}

std::optional<std::string> recorded_import_name(const std::filesystem::path& dir, std::string_view key) {
  // The record where this release keeps it; only without one, where earlier
  // releases did.
  for (const std::filesystem::path& path : {import_name_path(dir, key), earlier_import_name_path(dir, key)}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. A record that is
    // present but unusable ends the search with none; the earlier location is not tried after it.
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (!present) continue;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // The size is checked before the read, so an oversized file is never loaded. An empty file
    // holds no name.
    if (ec || size == 0 || size > kMaxImportNameBytes) return std::nullopt;
    auto name = platform::read_file(path);
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it
    // and look for "/" alone.
    if (!name || !is_valid_utf8(*name) || name->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    return std::move(*name);
  }
  return std::nullopt;
}

Json to_json(const InstalledModel& model) {
  Json out = Json::object();
  out["key"] = model.key;
  out["modelId"] = model.model_id;
  out["quant"] = model.quant;
  out["name"] = model.name;
  out["kind"] = to_string(model.kind);
  out["sizeBytes"] = model.size_bytes;
  out["path"] = model.path;
  out["custom"] = model.custom;
  out["readOnly"] = model.read_only;
  return out;
}

std::optional<InstalledModel> read_installed_entry(const std::filesystem::path& dir, std::string_view file_name,
                                                   uint64_t size_bytes, const std::vector<CatalogModel>& catalog) {
  const auto stem = model_file_stem(file_name);
  if (!stem) return std::nullopt;
  InstalledModel model;
  model.key = std::string(*stem);
  auto [model_id, quant] = split_model_key(model.key);
  model.model_id = std::move(model_id);
  model.quant = std::move(quant);
  // The lookup uses the model id alone, so every quant of a catalog model gets the same name and
  // kind. For "e5@Q8_0" it looks for "e5".
  if (const CatalogModel* known = find_catalog_model(catalog, model.model_id)) {
    model.name = known->name;
    model.kind = known->kind;
    model.custom = false;
  } else {
    // The record is read from disk only for models outside the catalog. With no catalog entry to
    // tell the kind, they count as chat models.
    model.name = recorded_import_name(dir, model.key).value_or(model.model_id);
    model.kind = ModelKind::kChat;
    model.custom = true;
  }
  model.size_bytes = size_bytes;
  model.path = utf8_lossy((dir / std::string(file_name)).string());
  return model;
}

std::vector<InstalledModel> scan_model_dir(const std::filesystem::path& dir, const std::vector<CatalogModel>& catalog) {
  // One status query per entry that looks like a model file: the listing
  // itself carries no sizes on this platform.
  const auto entries =
      platform::list_directory_sizes(dir, [](std::string_view name) { return model_file_stem(name).has_value(); });
  std::vector<InstalledModel> out;
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (auto model = read_installed_entry(dir, entry.name, entry.size, catalog)) out.push_back(std::move(*model));
  }
  sort_by_key(out);
  return out;
}

std::vector<InstalledModel> scan_installed_models(const std::filesystem::path& writable,
                                                  const std::optional<std::filesystem::path>& read_only,
                                                  const std::vector<CatalogModel>& catalog) {
  std::vector<InstalledModel> out = scan_model_dir(writable, catalog);
  if (!read_only) return out;
  // Starts with the writable keys. An insert that adds nothing means the key is already listed, so
  // the read-only copy is skipped.
  std::unordered_set<std::string> seen;
  for (const auto& model : out) seen.insert(model.key);
  for (auto& model : scan_model_dir(*read_only, catalog)) {
    if (!seen.insert(model.key).second) continue;
    model.read_only = true;
    out.push_back(std::move(model));
  }
  // The read-only entries were appended behind an already sorted list, so the merged list needs
  // its own sort.
  sort_by_key(out);
  return out;
}

std::vector<InstalledModel> list_installed_models(const std::filesystem::path& writable,
                                                  const std::optional<std::filesystem::path>& read_only,
                                                  const SharedCatalog& catalog) {
  std::shared_lock lock(catalog.lock);
  return scan_installed_models(writable, read_only, catalog.catalog.models);
}

Status delete_model_file(const std::filesystem::path& writable, const std::optional<std::filesystem::path>& read_only,
                         std::string_view key) {
  namespace fs = std::filesystem;
  RZ_CHECK(check_model_file_key(key));
  const fs::path file = model_file_path(writable, key);
  std::error_code ec;
  // A directory named like a model file can be listed by a scan but is refused here. A failed
  // status query also counts as no regular file.
  if (!fs::is_regular_file(file, ec)) {
    return fail(coded_error(codes::kReadOnlyModel, "that model is not in this profile's writable model directory"));
  }
  // The two directories may be nested. With the read-only one at "/m" and the writable one at
  // "/m/own", a file in the second is inside both and must stay.
  if (read_only && platform::is_strictly_inside(file, *read_only)) {
    return fail(coded_error(codes::kReadOnlyModel, "refusing to delete a model from the read-only model directory"));
  }
  if (!platform::is_strictly_inside(file, writable)) {
    return fail(coded_error(codes::kReadOnlyModel, "refusing to delete a model file outside this profile"));
  }
  // If the file vanishes in between, remove returns false without an error, and that counts as
  // success. A real failure returns before the companion files are touched, so a model that stays
  // keeps its name.
  if (fs::exists(file, ec) && !fs::remove(file, ec) && ec) {
    return fail(AppError::io("remove " + file.string(), ec.value()));
  }
  // The model is already gone, so errors from here on are ignored, and a missing companion is
  // normal. Both name records go, since one left behind could name a later file with the same key.
  fs::remove(fs::path(file.string() + ".part"), ec);
  fs::remove(import_name_path(writable, key), ec);
  fs::remove(earlier_import_name_path(writable, key), ec);
  return {};
}

}  // namespace zedevared_uzo::models
