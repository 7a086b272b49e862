#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/log.h"

namespace zedevared_uzo::testing {

// Collects the log lines of every target while it lives.
class LogCapture {
 public:
  LogCapture() { log::install_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)}); }
  ~LogCapture() { log::install_sinks({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

}  // namespace zedevared_uzo::testing
