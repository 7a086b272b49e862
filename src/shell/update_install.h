#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/http_client.h"
#include "shell/minisign.h"
#include "shell/update_check.h"

namespace zedevared_uzo::shell {

namespace fs = std::filesystem;

// The largest update archive accepted for download (exactly this is allowed).
inline constexpr uint64_t kMaxUpdateBytes = 256ULL * 1024 * 1024;
// What an unpacked release may take: one file, and all files together.
inline constexpr uint64_t kMaxUnpackedEntryBytes = 512ULL * 1024 * 1024;
inline constexpr uint64_t kMaxUnpackedBytes = 1024ULL * 1024 * 1024;

// The program's executable inside a release folder, and the file naming the
// release's version.
inline constexpr std::string_view kProgramFile = "rizuzavov";
inline constexpr std::string_view kReleaseFile = "RELEASE";
// Every program a release folder must hold: the executable and each program
// it runs from beside itself (the PDF text helper, the CPU engine). The
// whole folder is replaced, so an update without one would leave the
// installed program unable to read PDFs or start a model.
inline constexpr std::array<std::string_view, 3> kReleasePrograms = {kProgramFile, "rizuzavov-pdf-text",
                                                                     "llama/llama-server"};

inline constexpr std::string_view kInstallRunning = "an update is already being installed";

// Where an update goes.
struct InstallPlace {
  fs::path program_dir;  // the folder of the running executable, replaced whole
  fs::path caches;       // the profile's caches: holds the download while it runs
  uint64_t max_download_bytes = kMaxUpdateBytes;
};

// What the download reports: its declared length once (none when the server
// gave none), then each piece's size, then its end.
struct InstallEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Whether the program folder can be replaced: it must hold a release's
// RELEASE file, and it and its parent must be writable. Makes no request.
Status check_program_dir(const fs::path& program_dir);

// Installs a found update, one at a time in the process (a second call while
// one runs fails at once with kInstallRunning):
// 1. check_program_dir; unpacking folders that an earlier install cut short
//    (a crash, a power loss) left beside the program folder are removed
//    (real folders of that name only, never links);
// 2. the archive is downloaded (at most `max_download_bytes`, a larger declared
//    length refused before any byte is kept) into a new private folder of
//    `caches`;
// 3. the minisign signature is checked over exactly the downloaded bytes;
// 4. only then is it unpacked, without trusting it, into a new private
//    folder beside the program folder; the release there (the folder itself
//    or its one subfolder) must hold each of kReleasePrograms as a regular
//    file and a RELEASE naming the signed version;
// 5. the new tree is flushed to disk and exchanged with the program folder
//    in one step (renameat2 RENAME_EXCHANGE); should the new folder not read
//    back as the release after the exchange, the exchange is undone;
// 6. the old program and the download are removed.
// Any failure before the exchange leaves the program folder as it was and
// no temporary folder behind.
Status install_update(const FoundUpdate& update, const MinisignKey& key, const InstallPlace& place,
                      const platform::HttpClient& http, const InstallEvents& events);

}  // namespace zedevared_uzo::shell
