#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace zedevared_uzo::platform {

namespace fs = std::filesystem;

// True when an archive entry's name stays inside the folder it is unpacked
// into. The name is judged without the white space around it: empty, a NUL,
// a leading slash or backslash, a drive ("C:..."), or a ".." segment (with
// either kind of slash) makes it unsafe.
bool archive_entry_is_safe(std::string_view name);

// How an extraction reports and limits itself.
struct ArchiveExtractOptions {
  // The code of every refusal (a static text).
  const char* error_code = "engine_integrity";
  // What the archive holds, in "could not read the {} archive: {}" and
  // "extracted {} files exceed the size limit".
  std::string_view subject = "engine";
  // Bytes written for one file, and for all files together; exactly the
  // limit is allowed. Copies made for symbolic links count as files.
  uint64_t max_entry_bytes = 83'886'080;
  uint64_t max_total_bytes = 268'435'456;
};

// Unpacks a ZIP or tar (optionally gzip-compressed) archive into `dest`,
// which is created with its missing parents, in process and without trusting
// the archive:
// - every entry name must pass archive_entry_is_safe ("archive entry escapes
//   the install directory"); files land under the name as it stands;
// - only regular files and folders are written. A symbolic link whose target
//   is a plain name in its own folder (no "/", no "..") becomes, after the
//   last entry, a copy of the regular file it leads to (chains of such links
//   followed); any other link, or one leading to no regular file, is refused
//   ("archive contains a symbolic link"). Hard links, devices, FIFOs and
//   sockets are refused ("archive contains an entry that is not a file or
//   folder");
// - each file is created new (O_EXCL | O_NOFOLLOW), mode 0644, or 0755 when
//   the entry has an execute bit: no owner, setuid, setgid or sticky bit is
//   ever restored;
// - the bytes written are counted against the limits ("extracted {} files
//   exceed the size limit"); a damaged archive is "could not read the {}
//   archive: {}".
// Refusals are Coded errors with the options' code; a file that cannot be
// opened or written is an Io error. What was written before a failure stays:
// the caller owns `dest` and removes it.
Status extract_archive(const fs::path& archive, const fs::path& dest, const ArchiveExtractOptions& options = {});

}  // namespace zedevared_uzo::platform
