/*
 * Works out the per-user folders from environment variables, without touching the file system.
 */
#include <cstdlib>

#include "platform/data_dir.h"

namespace zedevared_uzo::platform {

namespace {
std::optional<std::filesystem::path> xdg_root(const char* variable, const char* home_suffix) {
  // Testing the first character also rejects an empty value, which then falls through to HOME.
  if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / home_suffix;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> user_data_root() { return xdg_root("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> user_config_root() { return xdg_root("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may invalidate getenv's pointer. A variable
  // set to nothing gives an empty string, not none.
  return std::string(value);
}

}  // namespace zedevared_uzo::platform
