/*
 * Turns the JSON arguments of the page's dialog calls into typed requests, and holds the parts of
 * answering that need no toolkit. A parser stops at the first bad field and returns the reader's
 * error; the open parser builds on the save parser, which reads the shared fields. ScriptedDialogs
 * stands in for a real dialog by taking answers off a file and rewriting that file, so its
 * progress lives on disk and not in the object.
 */
#include "shell/dialogs.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace zedevared_uzo::shell {

namespace {

Result<std::vector<FileFilter>> read_filters(const FieldReader& fields) {
  std::vector<FileFilter> filters;
  const Json* list = fields.find("filters");
  // A missing or null list means no filters; any other value that is not an array is an error.
  if (list == nullptr || list->is_null()) return filters;
  if (!list->is_array()) return fail(invalid_type(*list, "a sequence"));
  for (const Json& item : *list) {
    auto filter = RZ_TRY(FieldReader::of(item, "struct Filter"));
    FileFilter f;
    f.name = RZ_TRY(filter.string("name"));
    f.extensions = RZ_TRY(filter.strings_or("extensions", {}));
    filters.push_back(std::move(f));
  }
  return filters;
}

}  // namespace

Result<SaveDialogRequest> parse_save_dialog(const Json& args) {
  auto fields = RZ_TRY(FieldReader::of(args, "struct DialogOptions"));
  SaveDialogRequest r;
  r.filters = RZ_TRY(read_filters(fields));
  r.title = RZ_TRY(fields.optional_string("title"));
  r.default_path = RZ_TRY(fields.optional_string("defaultPath"));
  return r;
}

Result<OpenDialogRequest> parse_open_dialog(const Json& args) {
  OpenDialogRequest r;
  // Assigns only the base part, so the two flags below keep their defaults until they are read.
  static_cast<SaveDialogRequest&>(r) = RZ_TRY(parse_save_dialog(args));
  auto fields = RZ_TRY(FieldReader::of(args, "struct DialogOptions"));
  r.multiple = RZ_TRY(fields.boolean_or("multiple", false));
  r.directory = RZ_TRY(fields.boolean_or("directory", false));
  return r;
}

Result<MessageDialogRequest> parse_message_dialog(const Json& args) {
  auto fields = RZ_TRY(FieldReader::of(args, "struct MessageDialogOptions"));
  MessageDialogRequest r;
  r.message = RZ_TRY(fields.string("message"));
  r.title = RZ_TRY(fields.optional_string("title"));
  r.kind = RZ_TRY(fields.string_or("kind", "info"));
  r.buttons = RZ_TRY(fields.string_or("buttons", "Ok"));
  return r;
}

std::string message_answer(const MessageDialogRequest& request, bool affirmative) {
  if (request.buttons == "YesNo") return affirmative ? "Yes" : "No";
  if (request.buttons == "OkCancel") return affirmative ? "Ok" : "Cancel";
  return "Ok";
}

std::string case_insensitive_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // std::isalpha is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '?';  // a wildcard character in a name cannot be matched literally
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::optional<Json> ScriptedDialogs::next(const std::string& op, const Json& args) {
  {
    Json asked = Json::object();
    asked["op"] = op;
    asked["args"] = args;
    // Logged before the queue is read, so a question is recorded even when no answer is left.
    std::ofstream log(queue_.string() + ".asked", std::ios::app);
    log << dump_compact(asked) << "\n";
  }
  auto text = platform::read_file(queue_);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  std::string rest;
  std::optional<Json> answer;
  while (std::getline(in, line)) {
    // Only the first non-empty line is taken; blank lines before it go back into the file with the
    // rest.
    if (!answer && !line.empty()) {
      auto parsed = parse_json_strict(line);
      // A line that does not parse is used up too and counts as null, that is, as dismissed.
      answer = parsed ? std::move(*parsed) : Json(nullptr);
      continue;
    }
    rest += line + "\n";
  }
  (void)platform::durable_write(queue_, rest);
  if (answer && answer->is_null()) return std::nullopt;
  return answer;
}

}  // namespace zedevared_uzo::shell
