#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "models/catalog_store.h"
#include "models/installed.h"

namespace zedevared_uzo::models {

// The file name an import takes from a picked path: its last component, or
// "model.gguf" when there is none (a root, "..") or it is not valid UTF-8.
std::string import_file_name(std::string_view path);

// The key of an imported file: "custom-<slug>@gguf", the slug made from the
// name without its trailing ".gguf" endings. A name whose slug keeps nothing
// (an Arabic name) takes a short digest of the file name as its slug, so
// that names of that kind do not all share one key. A slug too long for the
// model file's name (over 234 bytes) is cut and ends in "-" and that digest.
std::string import_model_key(std::string_view file_name);

// Whether `name` is the temporary name under which an import copies its file
// (".import-<n>-<n>", or "<key>.gguf.import-<n>-<n>" from earlier releases);
// an installed model's name never is.
bool is_import_temporary_name(std::string_view name);

// Imports the file at `path` into the model directory and answers its
// installed record, whose name is the file's name. The copy takes the
// name's import key unless a model imported from a file of another name
// holds it in either directory (or, in the read-only one, a model of no
// recorded name): then "<id>-2@gguf", "<id>-3@gguf"… whichever an earlier
// import of this name holds, else the first free one. An import of the same
// name again replaces its own copy, and a copy without a record at the
// name's own key (imported before names were recorded) is replaced too;
// such copies at other keys are left alone.
// Coded "unsupported_file" for a name without ".gguf"; an Io error when the
// copy or the record of its name fails, or when the file system cannot hold
// the name ("import <file name>: File name too long"); "import failed: 100
// models already share this name" when every key the name may take is held.
Result<InstalledModel> import_model_file(std::string_view path, const std::filesystem::path& models_dir,
                                         const std::optional<std::filesystem::path>& models_read_dir,
                                         const SharedCatalog& catalog);

}  // namespace zedevared_uzo::models
