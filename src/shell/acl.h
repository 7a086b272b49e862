#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedevared_uzo::shell {

// A shell service request is named "plugin:<group>|<operation>".
struct ServiceName {
  std::string group;
  std::string operation;
};
// Splits a service name; none for a plain command name.
std::optional<ServiceName> parse_service_name(std::string_view command);

// Decides a service request from the window's permission table. The page
// is granted only the services it calls: the message, open and save
// dialogs, the address opener, the application version, restart, the
// release of a resource handle, the updater's check and download-and-install,
// and logging; every grant requires the program's own origin and the window
// "main". Returns the refusal text, or none when the request is allowed:
//   a known operation that is not granted: "Command <name> not allowed by ACL";
//   a group the shell does not have:      "plugin <group> not found";
//   an operation the group does not have: "Command <name> not found".
std::optional<std::string> acl_refusal(std::string_view command, std::string_view window_label, bool app_origin);

// The address opener's scope: the scheme, lower-cased, must be exactly one of
// "mailto:", "tel:", "http://" or "https://". Returns the refusal
// "Not allowed to open url <url>", or none.
std::optional<std::string> opener_refusal(std::string_view url);

}  // namespace zedevared_uzo::shell
