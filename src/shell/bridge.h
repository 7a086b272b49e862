#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace zedevared_uzo::shell {

// The page's origin and entry page. The scheme is served by the shell.
inline constexpr std::string_view kAppScheme = "rizuz";
inline constexpr std::string_view kAppOrigin = "rizuz://localhost";
inline constexpr std::string_view kEntryUrl = "rizuz://localhost/index.html";
// The label of the one window; grants name it.
inline constexpr std::string_view kMainWindowLabel = "main";

// A fresh per-process invoke key: 32 random bytes from the kernel's secure
// generator, as 64 hex digits. Fails only when the generator is unavailable.
Result<std::string> make_invoke_key();

// Compares two keys in time that does not depend on where they differ.
bool keys_equal(std::string_view a, std::string_view b);

// True when `uri` is on the program's own origin (rizuz://localhost).
bool is_app_origin(std::string_view uri);

// The user script that defines the frozen global `window.__RIZUZ__` with
// `shell`, `invoke(cmd, args)` and `Channel`, posting to the "ipc" message
// handler with `key` baked in. Channel events are accepted only from
// scripts that carry `delivery_key` (another key of make_invoke_key).
std::string bridge_script(std::string_view key, std::string_view delivery_key);

// A JavaScript string literal (double-quoted) holding `utf8`: quotes,
// backslashes, control characters and U+2028/U+2029 are escaped.
std::string js_string_literal(std::string_view utf8);

// One request from the page: {key, cmd, args, call}; absent args read as {}.
// `call` is the bridge's number for the pending promise, which the answer
// settles.
struct BridgeRequest {
  std::string key;
  std::string cmd;
  Json args;
  uint64_t call = 0;
};
// Reads the page's message strictly. Fails with a Json error.
Result<BridgeRequest> parse_bridge_request(std::string_view text);

// A message from the page that carries `invoke_key`, or the text it is
// refused with. The text says what is wrong and holds nothing of the message,
// so the log may carry it as it stands.
std::expected<BridgeRequest, std::string> take_bridge_request(std::string_view text, std::string_view invoke_key);

// The answers the page's invoke settles with.
std::string ok_envelope(const Json& value);
std::string error_envelope(const Json& error);

// The script message's own reply when the request was taken: the answer
// follows through settle_script. A request refused before it is taken is
// replied to with its error envelope instead.
inline constexpr std::string_view kAcceptedReply = R"({"accepted":true})";

// The scripts that hand channel events to the page, in order, and end a
// channel after `count` events. Like the answers, they carry the delivery
// key and reach the page through the web view's script evaluation, which
// holds no state of WebKit's script-message replies, however late they come.
std::string deliver_script(std::string_view delivery_key, uint64_t channel, uint64_t index, std::string_view json_text);
std::string end_script(std::string_view delivery_key, uint64_t channel, uint64_t count);
// The script that settles the page's call `call` with an envelope text.
std::string settle_script(std::string_view delivery_key, uint64_t call, std::string_view envelope);

}  // namespace zedevared_uzo::shell
