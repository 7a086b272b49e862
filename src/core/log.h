#pragma once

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

}  // namespace zedevared_uzo::log
