#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace zedevared_uzo::shell {

// One file-type filter of an open or save dialog.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// plugin:dialog|save {defaultPath?, filters?, title?}
struct SaveDialogRequest {
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
};

// plugin:dialog|open {multiple?, directory?, filters?, title?, defaultPath?}
struct OpenDialogRequest : SaveDialogRequest {
  bool multiple = false;
  bool directory = false;
};

// plugin:dialog|message {message, title?, kind?, buttons?}
struct MessageDialogRequest {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";   // "info", "warning" or "error"
  std::string buttons = "Ok";  // "Ok", "OkCancel" or "YesNo"
};

Result<OpenDialogRequest> parse_open_dialog(const Json& args);
Result<SaveDialogRequest> parse_save_dialog(const Json& args);
Result<MessageDialogRequest> parse_message_dialog(const Json& args);

// The answer of a message dialog: "Yes"/"No", "Ok"/"Cancel", or "Ok".
std::string message_answer(const MessageDialogRequest& request, bool affirmative);

// A GTK file pattern that matches `extension` in any letter case
// ("gguf" -> "*.[gG][gG][uU][fF]"): GTK patterns are case-sensitive.
std::string case_insensitive_pattern(const std::string& extension);

// The test profile's stand-in for native dialogs, which WebDriver cannot
// answer. Answers come from a queue file, one JSON value per line, consumed
// from the top (a string path, a list of paths, null, "Yes", "No", ...). An
// empty or missing queue answers as a dismissed dialog (null for open and
// save, the negative button for a message). Each question is appended to
// "<queue>.asked" as one JSON line {"op", "args"}, so tests can check what
// was asked. Main thread only.
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(std::filesystem::path queue) : queue_(std::move(queue)) {}
  // The next scripted answer for operation `op`, or none (dismissed).
  std::optional<Json> next(const std::string& op, const Json& args);

 private:
  std::filesystem::path queue_;
};

}  // namespace zedevared_uzo::shell
