#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace zedevared_uzo::log {

// The logger of one target (a module path under "zedevared_uzo"). Until
// install_sinks() runs, loggers have no outputs and drop every record, so
// nothing is logged before the shell is built. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Gives every logger, present and future, these outputs at information level.
// Called once, by program entry, when the shell is built.
void install_sinks(std::vector<spdlog::sink_ptr> sinks);

// An output that appends to the file at `path` (created when missing) and can
// be reopened under that name. Throws spdlog's exception when the file cannot
// be opened, as spdlog's own file output does.
spdlog::sink_ptr file_sink(const std::filesystem::path& path);

// Reopens, empty, every installed file output whose file lies in `dir`, so
// that after the folder was emptied the program logs to a file under the same
// name again instead of to an unlinked one. A file that cannot be opened
// leaves that output writing nowhere until the next reopen. Thread-safe.
void reopen_files_in(const std::filesystem::path& dir);

}  // namespace zedevared_uzo::log
