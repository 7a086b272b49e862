#include "shell/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/archive_extract.h"
#include "platform/fs.h"

namespace zedevared_uzo::shell {

namespace {

using namespace std::chrono_literals;

auto updater_logger() { return log::get("zedevared_uzo::shell::updater"); }

constexpr std::string_view kNotARelease =
    "this program was not installed from a release archive, so it cannot replace itself";
constexpr std::string_view kFolderNotWritable = "the folder that holds the program is not writable";
constexpr std::string_view kTooLarge = "the update archive exceeds the size limit";
constexpr std::string_view kNoProgram = "the update archive holds no rizuzavov program";

// True for a regular file that is not a link.
bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The prefix of the unpacking folder beside the program folder.
std::string staging_prefix(const fs::path& program_dir) { return "." + program_dir.filename().string() + ".update-"; }

// Marks the one install of the process as running while it lives.
class InstallSlot {
 public:
  InstallSlot() : taken_(!running().exchange(true)) {}
  ~InstallSlot() {
    if (taken_) running().store(false);
  }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  static std::atomic<bool>& running() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool taken_;
};

// Streams the archive into a new file, refusing more than the limit
// (declared or counted).
Status download_archive(const platform::HttpClient& http, const std::string& url, const fs::path& archive,
                        uint64_t limit, const InstallEvents& events) {
  platform::FileWriter file = RZ_TRY(platform::FileWriter::create_new(archive));
  platform::HttpRequest request;
  request.url = url;
  request.timeout = 30min;
  uint64_t total = 0;
  const platform::HttpClient::HeadHandler on_head = [&](const platform::HttpResponseHead& head) -> Status {
    if (head.status != 200) return fail(message_error(fmt::format("the update download answered {}", head.status)));
    if (head.content_length && *head.content_length > limit) return fail(message_error(kTooLarge));
    if (events.started) events.started(head.content_length);
    return {};
  };
  const platform::HttpClient::PieceHandler on_piece = [&](std::string_view piece) -> Status {
    total += piece.size();
    if (total > limit) return fail(message_error(kTooLarge));
    RZ_CHECK(file.write(piece));
    if (events.progress) events.progress(piece.size());
    return {};
  };
  RZ_CHECK(http.stream(request, nullptr, on_head, on_piece));
  RZ_CHECK(file.sync());
  if (events.finished) events.finished();
  return {};
}

// Unpacks without trusting the archive. Its refusals reach the page as plain
// texts, like the updater's other failures.
Status unpack(const fs::path& archive, const fs::path& dest) {
  auto done = platform::extract_archive(archive, dest,
                                        {.error_code = codes::kError,
                                         .subject = "update",
                                         .max_entry_bytes = kMaxUnpackedEntryBytes,
                                         .max_total_bytes = kMaxUnpackedBytes});
  if (done) return {};
  if (const auto* coded = done.error().as<AppError::Coded>()) return fail(message_error(coded->message));
  return done;
}

// The release inside the unpacked folder: the folder itself when it holds
// the program, else its only entry when that is a folder.
Result<fs::path> release_root(const fs::path& unpacked) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(unpacked / kProgramFile, ec))) return unpacked;
  fs::directory_iterator it(unpacked, ec);
  if (ec) return fail(AppError::io("list " + unpacked.string(), ec.value()));
  const fs::path only = it != fs::directory_iterator() ? it->path() : fs::path();
  if (only.empty() || it.increment(ec) != fs::directory_iterator() || ec || !is_real_directory(only)) {
    return fail(message_error(kNoProgram));
  }
  return only;
}

// Each of kReleasePrograms as a regular file and a RELEASE naming `version`.
Status check_release(const fs::path& root, std::string_view version) {
  for (std::string_view program : kReleasePrograms) {
    if (!is_regular(root / program)) {
      return fail(message_error(fmt::format("the update archive holds no {} program", program)));
    }
  }
  const fs::path release = root / kReleaseFile;
  auto text = is_regular(release) ? platform::read_file(release) : Result<std::string>(std::string());
  if (!text || trim_white_space(*text) != version) {
    return fail(message_error(fmt::format("the update's RELEASE does not name version {}", version)));
  }
  return {};
}

// Readable and runnable by everyone whatever the archive or mkdtemp said,
// then every file and folder of the tree flushed to disk.
Status settle_tree(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms(0755), fs::perm_options::replace, ec);
  for (std::string_view program : kReleasePrograms) {
    if (!ec) fs::permissions(root / program, fs::perms(0755), fs::perm_options::replace, ec);
  }
  if (ec) return fail(AppError::io("chmod " + root.string(), ec.value()));
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status own = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(own)) RZ_CHECK(platform::sync_file(it->path()));
    if (fs::is_directory(own)) RZ_CHECK(platform::sync_directory(it->path()));
  }
  if (ec) return fail(AppError::io("list " + root.string(), ec.value()));
  return platform::sync_directory(root);
}

Status exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(message_error(fmt::format("could not replace the program: {}", std::strerror(errno))));
  }
  return {};
}

// Exchanges the new release with the program folder; the old program ends up
// where the release was. Undone when the program folder does not then read
// back as the release.
Status swap_in(const fs::path& root, const fs::path& program_dir, std::string_view version) {
  RZ_CHECK(exchange(root, program_dir));
  if (auto placed = check_release(program_dir, version); !placed) {
    if (auto undone = exchange(root, program_dir); !undone) {
      updater_logger()->error("the replaced program could not be put back: {}", to_string(undone.error()));
    }
    return placed;
  }
  (void)platform::sync_directory(program_dir.parent_path());
  if (root.parent_path() != program_dir.parent_path()) (void)platform::sync_directory(root.parent_path());
  return {};
}

// Unpacking folders an install cut short left beside the program folder.
void remove_install_leftovers(const fs::path& program_dir) {
  if (program_dir.empty()) return;
  const std::string prefix = staging_prefix(program_dir);
  std::error_code ec;
  for (fs::directory_iterator it(program_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix) || !is_real_directory(it->path())) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

}  // namespace

Status check_program_dir(const fs::path& program_dir) {
  if (program_dir.empty() || !is_real_directory(program_dir) || !is_regular(program_dir / kReleaseFile)) {
    return fail(message_error(kNotARelease));
  }
  // The exchange rewrites both folders' parent entries: the folder and its
  // parent must both be writable.
  if (::access(program_dir.parent_path().c_str(), W_OK) != 0 || ::access(program_dir.c_str(), W_OK) != 0) {
    return fail(message_error(kFolderNotWritable));
  }
  return {};
}

Status install_update(const FoundUpdate& update, const MinisignKey& key, const InstallPlace& place,
                      const platform::HttpClient& http, const InstallEvents& events) {
  const InstallSlot slot;
  if (!slot.taken()) return fail(message_error(kInstallRunning));
  RZ_CHECK(check_program_dir(place.program_dir));
  remove_install_leftovers(place.program_dir);
  updater_logger()->info("downloading update {}", update.version);
  const platform::PrivateTempDir download = RZ_TRY(platform::PrivateTempDir::create(place.caches, "update-"));
  const fs::path archive = download.path() / "update-archive";
  RZ_CHECK(download_archive(http, update.url, archive, place.max_download_bytes, events));
  RZ_CHECK(verify_minisign_file(key, update.signature, archive));

  const platform::PrivateTempDir staging =
      RZ_TRY(platform::PrivateTempDir::create(place.program_dir.parent_path(), staging_prefix(place.program_dir)));
  RZ_CHECK(unpack(archive, staging.path()));
  const fs::path root = RZ_TRY(release_root(staging.path()));
  RZ_CHECK(check_release(root, update.version));
  RZ_CHECK(settle_tree(root));
  RZ_CHECK(swap_in(root, place.program_dir, update.version));
  updater_logger()->info("update {} installed in {}", update.version, place.program_dir.string());
  return {};
}

}  // namespace zedevared_uzo::shell
