#include "core/log.h"

#include <map>
#include <mutex>
#include <string>

namespace zedevared_uzo::log {

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may run at exit
  return *r;
}
}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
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

}  // namespace zedevared_uzo::log
