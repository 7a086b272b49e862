#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace zedevared_uzo::models {

namespace fs = std::filesystem;

// The log target of the engine: its start, launch and install.
std::shared_ptr<spdlog::logger> engine_log();
// The log target of installing engine builds: the start-up check of the
// installed builds and the graphics build's download.
std::shared_ptr<spdlog::logger> install_log();

// The two model servers, in this order.
enum class ServerRole { kChat = 0, kEmbedding = 1 };

// "chat", "embedding": file names and log lines.
std::string_view role_text(ServerRole role);
// "Chat", "Embedding": stop errors.
std::string_view role_title(ServerRole role);

// What the engine build runs on, in this order. Anything but kCpu offloads
// every layer to the graphics device.
enum class EngineBackend { kCpu = 0, kVulkan = 1, kMetal = 2 };

// "cpu", "vulkan", "metal".
std::string_view to_string(EngineBackend backend);
std::optional<EngineBackend> parse_engine_backend(std::string_view name);

// Which executable starts servers, the CPU build to retry with when a
// graphics build fails to start, and the backend the executable runs for.
struct EngineConfig {
  std::optional<fs::path> binary;
  std::optional<fs::path> cpu_binary;
  EngineBackend backend = EngineBackend::kCpu;
};

// How one server role is to run.
struct ServerOptions {
  std::string model_key;
  fs::path model_path;
  uint32_t context = 0;
  uint32_t threads = 0;  // 0 leaves the choice to the server
};

// A copy of a server credential that zeroes its bytes before their memory
// is released: when it is dropped, replaced or moved from. The text is held
// as a member, so no copy of the whole can escape the wiping; it reads as the
// optional text it holds.
class Credential {
 public:
  // Implicit, as the optional text's own conversions are.
  Credential() = default;
  Credential(std::nullopt_t) {}
  Credential(std::string value) : text_(std::move(value)) {}
  Credential(std::optional<std::string> value) : text_(std::move(value)) {}
  Credential(const Credential& other) : text_(other.text_) {}
  Credential(Credential&& other) noexcept;
  Credential& operator=(const Credential& other);
  Credential& operator=(Credential&& other) noexcept;
  ~Credential() { wipe(); }

  // Zeroes the text's whole buffer and empties it.
  void wipe() noexcept;

  operator const std::optional<std::string>&() const { return text_; }
  bool has_value() const { return text_.has_value(); }
  explicit operator bool() const { return text_.has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return &*text_; }

  friend bool operator==(const Credential& a, const Credential& b) { return a.text_ == b.text_; }
  friend bool operator!=(const Credential& a, const Credential& b) { return !(a == b); }

 private:
  std::optional<std::string> text_;
};

// The loopback base address of a running server and its credential.
struct LocalEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  Credential credential;
};

struct ServerInfo {
  std::string model_key;
  uint16_t port = 0;
};

// The engine status record.
struct EngineStatus {
  bool available = false;
  bool ready = false;
  std::optional<std::string> binary;
  EngineBackend backend = EngineBackend::kCpu;
  std::optional<ServerInfo> chat;
  std::optional<ServerInfo> embedding;
};

Json to_json(const ServerInfo& info);
// {available, ready, binary, backend, chat, embedding}, absent values as null.
Json to_json(const EngineStatus& status);

// One running (or ended, until someone looks) model server. Dropping it
// deletes its credential file, then kills the process if it still runs.
struct RunningServer {
  RunningServer() = default;
  RunningServer(RunningServer&& other) noexcept { *this = std::move(other); }
  RunningServer& operator=(RunningServer&& other) noexcept;
  ~RunningServer();
  // Deletes the credential file, forgets the credential and drops the child.
  void discard();

  std::unique_ptr<platform::ChildProcess> child;
  std::string model_key;
  fs::path model_path;
  uint32_t context = 0;
  uint32_t threads = 0;
  std::string credential;
  fs::path credential_file;
  uint16_t port = 0;
  EngineBackend backend = EngineBackend::kCpu;
};

// The limits of starting and stopping servers. Tests shorten them.
struct EngineTimings {
  std::chrono::milliseconds readiness_wait{180'000};  // wait_engine_ready
  std::chrono::milliseconds ready_deadline{300'000};  // a start's probe loop
  std::chrono::milliseconds probe_interval{300};
  std::chrono::milliseconds probe_timeout{2'000};
  std::chrono::milliseconds exit_wait{3'000};  // a stopped or replaced server
};

// A POST request to a running server: the base address without trailing "/",
// then the path; "Authorization: Bearer <credential>" when it has one.
platform::HttpRequest local_request(const LocalEndpoint& endpoint, std::string_view path);

// Zeroes the Authorization header values of a request when it goes out of
// scope (declared after the request, it runs before the request is released).
class CredentialHeaderWipe {
 public:
  explicit CredentialHeaderWipe(platform::HttpRequest& request) : request_(request) {}
  ~CredentialHeaderWipe();
  CredentialHeaderWipe(const CredentialHeaderWipe&) = delete;
  CredentialHeaderWipe& operator=(const CredentialHeaderWipe&) = delete;

 private:
  platform::HttpRequest& request_;
};

// Replaces every occurrence of the credential, when longer than 7 bytes, by
// "[redacted]".
std::string redact_credential(std::string text, const std::optional<std::string>& credential);

// Replaces the credential (when longer than 7 bytes) by "[redacted]" and keeps
// at most 400 characters.
std::string sanitize_engine_message(std::string_view text, const std::optional<std::string>& credential);

// The last `count` lines of a log text ("\n" line ends, a "\r" before one
// removed), joined by "\n".
std::string last_lines(std::string_view text, size_t count);
}  // namespace zedevared_uzo::models
