/*
 * Decides whether a command addressed to a shell service may run, and whether a URL may be opened.
 * A command is split into group and operation, looked up in the table of known operations, then in
 * the shorter table of grants, and last checked against the calling window and origin. Both
 * refusal functions answer with the error text, or with nothing when the request may go on. The
 * URL check stands apart: granting `opener|open_url` says nothing about the URL passed to it, so a
 * caller has to ask both.
 */
#include "shell/acl.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "shell/bridge.h"

namespace zedevared_uzo::shell {

namespace {

// Every operation the shell knows, by group. Only those in kGranted may run;
// the rest (reading image files by path, devtools, tray and menus, changing
// or closing the window, ending the process, ...) are refused by the table.
const std::map<std::string, std::set<std::string>, std::less<>>& known_operations() {
  // Built on the first call and never freed, so the reference handed out stays valid even while
  // other statics are destroyed at exit.
  static const auto* table = new std::map<std::string, std::set<std::string>, std::less<>>{
      {"app",
       {"name", "version", "shell_version", "identifier", "package_kind", "listen", "unlisten",
        "supports_multiple_windows"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_windows_menu",
        "set_as_help_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "outer_position",
        "outer_size",
        "scale_factor",
        "theme",
        "title",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "toggle_maximize",
        "activity_name",
        "scene_identifier",
        "set_title",
        "close",
        "destroy",
        "set_size",
        "set_position",
        "set_focus",
        "start_dragging",
        "minimize",
        "maximize",
        "unmaximize",
        "show",
        "hide",
        "set_fullscreen"}},
      {"dialog", {"message", "open", "save"}},
      {"log", {"log"}},
      {"opener", {"open_url", "reveal_item_in_dir", "open_path"}},
      {"process", {"restart", "exit"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return *table;
}

// Keys have the form `group|operation`. A new grant needs its operation in the known table too:
// that one is looked up first, and an entry found just here is still answered with "not found".
const std::set<std::string, std::less<>>& granted() {
  static const auto* set = new std::set<std::string, std::less<>>{
      "app|version",     "dialog|message",  "dialog|open",
      "dialog|save",     "opener|open_url", "process|restart",
      "resources|close", "updater|check",   "updater|download_and_install",
      "log|log",
  };
  return *set;
}

}  // namespace

// Splits at the first bar: `plugin:dialog|open` gives `dialog` and `open`, while a later bar stays
// in the operation. Without a bar the operation is empty, which no group lists, so the lookup
// refuses it.
std::optional<ServiceName> parse_service_name(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = command.substr(kPrefix.size());
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return ServiceName{std::string(rest), ""};
  return ServiceName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

// The order of the checks picks the message: `plugin:dialog|beep` is "not found", while
// `plugin:window|close` is known but not granted, hence "not allowed by ACL".
std::optional<std::string> acl_refusal(std::string_view command, std::string_view window_label, bool app_origin) {
  auto name = parse_service_name(command);
  if (!name) return fmt::format("Command {} not found", command);
  const auto& known = known_operations();
  auto group = known.find(name->group);
  if (group == known.end()) return fmt::format("plugin {} not found", name->group);
  if (!group->second.contains(name->operation)) return fmt::format("Command {} not found", command);
  const bool grant = granted().contains(fmt::format("{}|{}", name->group, name->operation));
  // A granted operation still needs both the app's own origin and the main window; failing any of
  // the three gives the same text.
  if (!grant || !app_origin || window_label != kMainWindowLabel) {
    return fmt::format("Command {} not allowed by ACL", command);
  }
  return std::nullopt;
}

std::optional<std::string> opener_refusal(std::string_view url) {
  std::string lowered;
  for (char c : url.substr(0, 8)) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view allowed : {"mailto:", "tel:", "http://", "https://"}) {
    if (lowered.starts_with(allowed)) return std::nullopt;
  }
  return fmt::format("Not allowed to open url {}", url);
}

}  // namespace zedevared_uzo::shell
