#include "shell/bridge.h"

#include <sys/random.h>

#include <fmt/format.h>
#include <cerrno>

#include "platform/fs.h"

namespace zedevared_uzo::shell {

namespace {

// The page side of the bridge. `__KEY__` is replaced by the invoke key and
// `__DELIVERY_KEY__` by the delivery key, as string literals. Everything the
// page can reach is frozen; the message handler and the JSON functions are
// captured before any page script runs. Channel events are handed in through
// `_deliver`/`_end`, and answers through `_settle`, which do nothing without
// the delivery key: only the native side's scripts carry it, so page scripts
// cannot forge events or answers.
//
// A call is numbered and kept in `calls` until `_settle` hands in its answer.
// The script message itself is replied to at once ("accepted", or the
// refusal of a request the shell would not take): WebKit's reply must be made
// in the script context of the message, which WebKit drops after a few idle
// seconds, so a reply held for the length of a command is unsafe.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  if (window.__RIZUZ__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ipc) return;
  const handler = window.webkit.messageHandlers.ipc;
  const postMessage = handler.postMessage.bind(handler);
  const key = __KEY__;
  const deliveryKey = __DELIVERY_KEY__;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NativePromise = Promise;
  const logError = console.error.bind(console);
  const channels = new Map();
  const calls = new Map();
  let nextChannelId = 1;
  let nextCallId = 1;

  class Channel {
    constructor(onmessage) {
      const id = nextChannelId++;
      Object.defineProperty(this, "id", { value: id, enumerable: true });
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(id, { channel: this, next: 0, pending: new Map(), end: -1 });
    }
    toJSON() {
      return { __channel__: this.id };
    }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  function release(id, entry) {
    if (entry.end >= 0 && entry.next >= entry.end) channels.delete(id);
  }

  function deliver(token, id, index, text) {
    if (token !== deliveryKey) return;
    const entry = channels.get(id);
    if (!entry) return;
    // An event that cannot be read keeps its place, so later ones still come.
    let item = null;
    try {
      item = { message: parse(text) };
    } catch (e) {
      logError("bridge: dropped a channel event that could not be read");
    }
    entry.pending.set(index, item);
    while (entry.pending.has(entry.next)) {
      const value = entry.pending.get(entry.next);
      entry.pending.delete(entry.next);
      entry.next++;
      if (value === null) continue;
      try {
        entry.channel.onmessage(value.message);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
    release(id, entry);
  }

  function end(token, id, count) {
    if (token !== deliveryKey) return;
    const entry = channels.get(id);
    if (!entry) return;
    entry.end = count;
    release(id, entry);
  }

  // Settles a pending call with an envelope {ok, value} or {ok, error}; a
  // call already settled (or of a previous page) is ignored.
  function settleCall(id, answer) {
    const entry = calls.get(id);
    if (!entry) return;
    calls.delete(id);
    if (answer.ok === true) entry.resolve(answer.value);
    else entry.reject(answer.error);
  }

  function readAnswer(text) {
    try {
      const answer = parse(text);
      if (answer !== null && typeof answer === "object") return answer;
    } catch (e) {}
    return { ok: false, error: "invalid IPC answer" };
  }

  function settle(token, id, text) {
    if (token !== deliveryKey) return;
    settleCall(id, readAnswer(text));
  }

  function invoke(cmd, args = {}) {
    const call = nextCallId++;
    let text;
    try {
      text = stringify({ key, cmd, args, call });
    } catch (e) {
      return NativePromise.reject(String(e));
    }
    return new NativePromise((resolve, reject) => {
      calls.set(call, { resolve, reject });
      postMessage(text).then(
        (reply) => {
          const answer = readAnswer(reply);
          if (answer.accepted !== true) settleCall(call, answer);
        },
        (e) => settleCall(call, { ok: false, error: String(e) }),
      );
    });
  }

  Object.defineProperty(window, "__RIZUZ__", {
    value: Object.freeze({
      shell: true,
      invoke,
      Channel,
      createChannel: (onmessage) => new Channel(onmessage),
      _deliver: deliver,
      _end: end,
      _settle: settle,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

Result<std::string> make_invoke_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  platform::secure_zero(bytes, sizeof bytes);
  return key;
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::string bridge_script(std::string_view key, std::string_view delivery_key) {
  std::string script(kBridgeTemplate);
  const size_t delivery_at = script.find("__DELIVERY_KEY__");
  script.replace(delivery_at, 16, js_string_literal(delivery_key));
  const size_t at = script.find("__KEY__");
  script.replace(at, 7, js_string_literal(key));
  return script;
}

std::string js_string_literal(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  // The bytes that need no escape are copied a run at a time.
  size_t plain = 0;
  const auto escape = [&](size_t at, size_t length, std::string_view with) {
    out.append(utf8.substr(plain, at - plain));
    out += with;
    plain = at + length;
  };
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    switch (c) {
      case '"':
        escape(i, 1, "\\\"");
        break;
      case '\\':
        escape(i, 1, "\\\\");
        break;
      case '\n':
        escape(i, 1, "\\n");
        break;
      case '\r':
        escape(i, 1, "\\r");
        break;
      case '\t':
        escape(i, 1, "\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          escape(i, 1, fmt::format("\\u{:04x}", c));
        } else if (c == 0xe2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(utf8[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(utf8[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script grammars.
          escape(i, 3, static_cast<unsigned char>(utf8[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
          i += 2;
        }
    }
  }
  out.append(utf8.substr(plain));
  out += '"';
  return out;
}

namespace {

constexpr std::string_view kWrongKeyRefusal = "IPC request refused: invalid invoke key";

// The fields of a request after its key: the command, the call's number and
// the arguments (absent or null: {}).
Status read_request_fields(const FieldReader& fields, BridgeRequest& request) {
  request.cmd = RZ_TRY(fields.string("cmd"));
  request.call = RZ_TRY(fields.u64("call"));
  if (const Json* args = fields.find("args"); args != nullptr && !args->is_null()) {
    request.args = *args;
  } else {
    request.args = Json::object();
  }
  return {};
}

}  // namespace

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
  Json root = RZ_TRY(parse_json_strict(text));
  auto fields = RZ_TRY(FieldReader::of(root, "struct BridgeRequest"));
  BridgeRequest request;
  request.key = RZ_TRY(fields.string("key"));
  RZ_CHECK(read_request_fields(fields, request));
  return request;
}

std::expected<BridgeRequest, std::string> take_bridge_request(std::string_view text, std::string_view invoke_key) {
  auto root = parse_json_strict(text);
  if (!root) {
    if (is_json_depth_error(root.error())) {
      return std::unexpected(
          fmt::format("IPC request refused: the request nests deeper than {} levels", kMaxJsonDepth));
    }
    return std::unexpected("IPC request refused: unreadable request");
  }
  // The key comes first: nothing else of a request without it is read.
  auto fields = FieldReader::of(*root, "struct BridgeRequest");
  if (!fields) return std::unexpected(std::string(kWrongKeyRefusal));
  BridgeRequest request;
  auto key = fields->string("key");
  if (!key || !keys_equal(*key, invoke_key)) return std::unexpected(std::string(kWrongKeyRefusal));
  request.key = std::move(*key);
  if (!read_request_fields(*fields, request)) return std::unexpected("IPC request refused: malformed request");
  return request;
}

namespace {

// The envelope's text written around the value's own: the value is not
// copied into an envelope of its own first (a long list would be copied
// whole, then freed, for each answer).
std::string envelope_text(std::string_view head, const Json& value) {
  std::string out(head);
  out += dump_compact(value);
  out += '}';
  return out;
}

}  // namespace

std::string ok_envelope(const Json& value) { return envelope_text(R"({"ok":true,"value":)", value); }

std::string error_envelope(const Json& error) { return envelope_text(R"({"ok":false,"error":)", error); }

std::string deliver_script(std::string_view delivery_key, uint64_t channel, uint64_t index,
                           std::string_view json_text) {
  return fmt::format("window.__RIZUZ__._deliver({},{},{},{})", js_string_literal(delivery_key), channel, index,
                     js_string_literal(json_text));
}

std::string end_script(std::string_view delivery_key, uint64_t channel, uint64_t count) {
  return fmt::format("window.__RIZUZ__._end({},{},{})", js_string_literal(delivery_key), channel, count);
}

std::string settle_script(std::string_view delivery_key, uint64_t call, std::string_view envelope) {
  return fmt::format("window.__RIZUZ__._settle({},{},{})", js_string_literal(delivery_key), call,
                     js_string_literal(envelope));
}

}  // namespace zedevared_uzo::shell
