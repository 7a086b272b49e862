/*
 * Keeps one spdlog logger per target in a process-wide registry and gives them a common list of
 * sinks. A logger is created on first request with the sinks installed at that moment, and
 * installing new ones also updates the loggers that already exist. The registry mutex guards both
 * the map and the list; reopening files takes it first and then the lock of each file sink.
 */
#include "core/log.h"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace zedevared_uzo::log {

namespace {
struct Registry {
  std::mutex mutex;
  // The transparent comparison lets get() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may run at exit
  return *r;
}

// spdlog's file output with a reopen under the sink's own lock.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(const std::filesystem::path& path) : path_(path) { file_.open(path.string()); }

  const std::filesystem::path& path() const { return path_; }

  void reopen_empty() {
    // This is the mutex base_sink holds around sink_it_ and flush_, so no record is written
    // halfway through a reopen.
    std::lock_guard lock(mutex_);
    try {
      // The argument asks for truncation. Catching the failure here lets reopen_files_in go on to
      // the remaining sinks.
      file_.reopen(true);
    } catch (const spdlog::spdlog_ex&) {
      file_.close();
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
  }
  void flush_() override { file_.flush(); }

 private:
  std::filesystem::path path_;
  spdlog::details::file_helper file_;
};

// Compares the paths as text after normalising: links are not resolved, and a file in a subfolder
// of the directory does not match. With a trailing separator, /a/logs/ first becomes /a/logs, the
// form parent_path() gives for /a/logs/x.log.
bool lies_in(const std::filesystem::path& file, const std::filesystem::path& dir) {
  std::filesystem::path folder = dir.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
  return file.lexically_normal().parent_path() == folder;
}
}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  // Held across lookup and insertion, so two threads asking first for the same target receive the
  // same logger.
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  logger->set_level(spdlog::level::info);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
}

spdlog::sink_ptr file_sink(const std::filesystem::path& path) { return std::make_shared<FileSink>(path); }

void reopen_files_in(const std::filesystem::path& dir) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const spdlog::sink_ptr& sink : r.sinks) {
    if (auto* file = dynamic_cast<FileSink*>(sink.get()); file != nullptr && lies_in(file->path(), dir)) {
      file->reopen_empty();
    }
  }
}

}  // namespace zedevared_uzo::log
