#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zedevared_uzo::platform {

// The user's application-data folder: $XDG_DATA_HOME when it is an absolute
// path, else $HOME/.local/share. None when neither can be formed. The folder
// need not exist.
std::optional<std::filesystem::path> user_data_root();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config. None when neither can be formed.
std::optional<std::filesystem::path> user_config_root();

// An environment variable's raw bytes, or none when unset.
std::optional<std::string> environment(const char* name);

}  // namespace zedevared_uzo::platform
