/*
 * Unpacks an engine archive, checks the unpacked tree, finds the server in it and installs the
 * engine files as a folder that is exchanged whole. extract_engine_archive succeeds only after
 * verify_extracted_tree has walked the result; install_engine_files takes one folder of files,
 * builds a sibling folder from it and swaps that in by rename. The steps share nothing but the
 * file system, so their order rests with the caller.
 */
#include "models/engine_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/error_codes.h"
#include "core/text.h"
#include "models/engine_install.h"
#include "platform/archive_extract.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

AppError integrity_error(std::string_view message) { return coded_error(codes::kEngineIntegrity, message); }

namespace {

// Whether the components of `path` begin with all those of `dir`.
bool begins_with(const fs::path& path, const fs::path& dir) {
  // Compares whole components, so /a/bc does not begin with /a/b. A path shorter than dir runs out
  // first and yields false.
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

std::error_code rename_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Copies the admitted entries of the source folder's top level.
Status copy_engine_files(const fs::path& source, const fs::path& incoming) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(AppError::io("list " + source.string(), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_engine_file(name)) continue;
    fs::copy_file(it->path(), incoming / name, ec);
    if (ec) return fail(AppError::io("copy " + it->path().string(), ec.value()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // listing were complete; ec alone tells a cut-short copy from a full one.
  if (ec) return fail(AppError::io("list " + source.string(), ec.value()));
  return {};
}

// Fills the incoming folder: the engine files, VERSION, an executable server.
Status fill_incoming(const fs::path& source, const fs::path& incoming, std::string_view identity) {
  platform::remove_quietly(incoming);
  std::error_code ec;
  fs::create_directories(incoming, ec);
  if (ec) return fail(AppError::io("create " + incoming.string(), ec.value()));
  RZ_CHECK(copy_engine_files(source, incoming));
  RZ_CHECK(platform::write_new_private_file(incoming / "VERSION", fmt::format("{}\n", identity)));
  const fs::path server = incoming / kEngineExecutable;
  // The name is matched in its exact case here, while is_engine_file ignores case: on a
  // case-sensitive file system a source holding only LLAMA-SERVER is copied and still refused.
  if (!fs::is_regular_file(fs::symlink_status(server, ec))) {
    platform::remove_quietly(incoming);
    return fail(integrity_error("replacement engine is missing llama-server"));
  }
  // Runnable whatever the archive said, and never setuid.
  fs::permissions(server, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return fail(AppError::io("chmod " + server.string(), ec.value()));
  return {};
}

Status swap_in(const fs::path& incoming, const fs::path& install, const fs::path& backup, const FolderRename& rename) {
  // A backup left from an earlier run would make the rename below fail, since a folder cannot be
  // renamed onto one that has entries.
  platform::remove_quietly(backup);
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(install, ec));
  // An error_code is true when it holds an error. On a first install nothing is moved aside, so
  // the rename of the incoming folder is then the first call.
  if (existed && rename(install, backup)) {
    platform::remove_quietly(incoming);
    return fail(integrity_error("could not preserve the installed engine"));
  }
  if (const std::error_code failed = rename(incoming, install)) {
    if (existed) (void)rename(backup, install);
    platform::remove_quietly(incoming);
    return fail(integrity_error(fmt::format("could not replace the engine: {}", failed.message())));
  }
  platform::remove_quietly(backup);
  (void)platform::sync_directory(install.parent_path());
  return {};
}

}  // namespace

Status extract_engine_archive(const fs::path& archive, const fs::path& staging) {
  RZ_CHECK(platform::extract_archive(archive, staging, {.error_code = codes::kEngineIntegrity, .subject = "engine"}));
  return verify_extracted_tree(staging);
}

Status verify_extracted_tree(const fs::path& root) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(AppError::io("resolve " + root.string(), ec.value()));
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Taken without following links and before canonical, which would resolve a link and hide
      // that the entry is one.
      const fs::file_status own = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_symlink(own)) return fail(integrity_error("extracted engine contains a symbolic link"));
      const fs::path resolved = fs::canonical(it->path(), ec);
      if (ec) break;
      if (!begins_with(resolved, canonical_root)) {
        return fail(integrity_error("extracted file is outside the staging directory"));
      }
      if (fs::is_directory(own)) stack.push_back(it->path());
    }
    // Both breaks above and a failed listing or increment arrive here with ec set, so an entry
    // that could not be examined fails the whole check.
    if (ec) return fail(AppError::io("list " + dir.string(), ec.value()));
  }
  return {};
}

bool is_within_directory(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path resolved_dir = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path resolved = fs::canonical(path, ec);
  return !ec && begins_with(resolved, resolved_dir);
}

std::optional<fs::path> find_llama_server(const fs::path& dir, std::string_view file_name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code, so that an entry whose type cannot be read does not end the listing; it is
    // then compared by name like a file.
    std::error_code kind;
    if (it->is_directory(kind)) {
      if (auto found = find_llama_server(it->path(), file_name)) return found;
    } else if (it->path().filename().string() == file_name) {
      return it->path();
    }
  }
  return std::nullopt;
}

bool is_engine_file(std::string_view file_name) {
  // The tests below are all on ASCII text, so lower-casing A to Z of the
  // decoded name decides them exactly as a full Unicode lower case would.
  const std::string name = ascii_lowercase(utf8_lossy(file_name));
  const auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
  // mtmd-impl.so is turned away here although it would pass the .so test below; server-impl.so
  // goes on to it.
  if (has("-impl.") && !has("server") && !has("common")) return false;
  return name == "llama-server" || name == "llama-server.exe" || name.ends_with(".dll") || name.ends_with(".dylib") ||
         has(".so") || name.ends_with(".metal") || name.starts_with("license");
}

Status install_engine_files(const fs::path& source, const fs::path& install, std::string_view identity,
                            const FolderRename& rename) {
  fs::path dir = install;
  // A trailing slash leaves the last component empty: /p/engine/ becomes /p/engine. For / the
  // parent is / again, the name stays empty and the call is refused.
  if (dir.filename().empty() && dir.has_parent_path()) dir = dir.parent_path();
  const std::string name = dir.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(message_error("engine directory has no name"));
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  // Both work folders are siblings of the target, so the swap renames within one parent folder and
  // need not move files across file systems.
  const fs::path incoming = parent / fmt::format(".{}.incoming", name);
  const fs::path backup = parent / fmt::format(".{}.backup", name);
  RZ_CHECK(fill_incoming(source, incoming, identity));
  return swap_in(incoming, dir, backup, rename ? rename : FolderRename(rename_folder));
}

}  // namespace zedevared_uzo::models
