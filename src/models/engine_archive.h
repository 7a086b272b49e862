#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace zedevared_uzo::models {

namespace fs = std::filesystem;

// A refusal of an engine archive or its files: Coded "engine_integrity".
AppError integrity_error(std::string_view message);

// Unpacks a downloaded engine archive (ZIP or tar.gz) into the staging folder
// with platform::extract_archive, then checks the unpacked tree with
// verify_extracted_tree. Blocking. Refusals are Coded "engine_integrity".
Status extract_engine_archive(const fs::path& archive, const fs::path& staging);

// Walks the unpacked tree: a symbolic link anywhere fails with "extracted
// engine contains a symbolic link", an entry that resolves outside the root
// with "extracted file is outside the staging directory"; a place that
// cannot be listed or resolved is an Io error.
Status verify_extracted_tree(const fs::path& root);

// Whether `path` lies inside `dir`, both resolved to their canonical form
// (links followed); false when either cannot be resolved.
bool is_within_directory(const fs::path& dir, const fs::path& path);

// The first file named exactly `file_name` (case-sensitive), depth first with
// a folder searched where it is listed; none when nothing is found. Places
// that cannot be read count as empty.
std::optional<fs::path> find_llama_server(const fs::path& dir, std::string_view file_name);

// The copy rule of an installed engine, on the file name lower-cased: the
// server, shared libraries (".so" anywhere, ".dll", ".dylib"), ".metal"
// shaders and licence files; "-impl." names only when they hold "server" or
// "common".
bool is_engine_file(std::string_view file_name);

// Renames a folder; the error, or none.
using FolderRename = std::function<std::error_code(const fs::path& from, const fs::path& to)>;

// Installs the engine files of `source` (its top level, by the copy rule)
// into `install` without ever leaving it half-replaced: they are copied into
// the sibling ".<name>.incoming" (removed first when left over), VERSION is
// written there with `identity` and a line feed, the server is made 0755,
// the installed folder is moved to ".<name>.backup" and the incoming one takes
// its place; a failed swap puts the earlier folder back. Errors: Msg "engine
// directory has no name"; Coded "engine_integrity" "replacement engine is
// missing llama-server", "could not preserve the installed engine", "could
// not replace the engine: {}"; Io for the copies. `rename` replaces the
// folder rename (tests make it fail).
Status install_engine_files(const fs::path& source, const fs::path& install, std::string_view identity,
                            const FolderRename& rename = {});

}  // namespace zedevared_uzo::models
