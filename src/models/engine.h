#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.h"
#include "core/json.h"
#include "core/result.h"
#include "core/watch.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace zedevared_uzo::models {

namespace fs = std::filesystem;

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

// The loopback base address of a running server and its credential.
struct LocalEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::optional<std::string> credential;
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

// Owns the llama-server child processes: at most one per role. Thread-safe.
// Lock order: the start lock, then a slot (the chat slot before the embedding
// slot); the configuration lock is never held with another lock.
class EngineManager {
 public:
  // `working_dir` is the profile's logs directory: it holds the server logs
  // and the `keys` directory of credential files.
  EngineManager(fs::path working_dir, std::optional<fs::path> binary, std::shared_ptr<const platform::HttpClient> http,
                EngineTimings timings = {});
  ~EngineManager();
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  // A running server for the role with these options: the running one when it
  // matches, else a new one (replacing the old). Waits for engine readiness
  // first. A cancelled token ends a start in progress with "cancelled"; the
  // spawned process is killed and its credential file removed.
  Result<LocalEndpoint> ensure_engine(ServerRole role, const ServerOptions& options,
                                      const CancellationToken* token = nullptr);

  // Stops the role's server; Coded "process_cleanup_failed" when it does not
  // end within the exit wait. The slot is empty afterwards in any case.
  Status stop_model_process(ServerRole role);

  // Whether the role's running server already serves these options.
  bool server_matches(ServerRole role, const ServerOptions& options);

  EngineStatus engine_snapshot();

  // Returns at once when the engine is ready; else waits for the next
  // readiness publication, at most the readiness wait.
  void wait_engine_ready();
  // Publishes a readiness value (every publication wakes the waiters).
  void publish_ready(bool ready);

  EngineConfig config() const;
  void set_config(EngineConfig config);

  // The process id of the role's server, unless an exit check has seen it end.
  std::optional<int> server_pid(ServerRole role);

  // The exit path: for each role whose slot is free, takes the server out and
  // kills it; a slot in use is skipped. Does not wait.
  void shutdown_engines();

  const fs::path& working_dir() const { return working_dir_; }
  const platform::HttpClient& http() const { return *http_; }
  const EngineTimings& timings() const { return timings_; }

 private:
  struct Readiness {
    bool ready = true;
    uint64_t publications = 0;
  };
  struct Slot {
    std::mutex mutex;
    std::optional<RunningServer> server;
  };

  Slot& slot(ServerRole role) { return role == ServerRole::kChat ? chat_ : embedding_; }
  bool reuse_test(Slot& slot, const ServerOptions& options, EngineBackend backend);
  void sweep_stale_credentials();

  const fs::path working_dir_;
  WatchValue<Readiness> readiness_;
  std::mutex publish_mutex_;
  std::shared_ptr<const platform::HttpClient> http_;
  const EngineTimings timings_;
  mutable std::mutex config_mutex_;
  EngineConfig config_;
  std::mutex start_mutex_;
  Slot chat_;
  Slot embedding_;
};

// Starts one server and waits until its health endpoint answers. Called by
// ensure_engine under the start lock.
Result<RunningServer> start_engine(EngineManager& manager, const ServerOptions& options, const EngineConfig& config,
                                   ServerRole role, bool graphics_offload, const CancellationToken* token = nullptr);

// One launch, as the command line describes it.
struct LaunchSpec {
  fs::path model_path;
  std::string model_key;
  fs::path credential_file;
  uint32_t context = 0;
  uint32_t threads = 0;
  uint16_t port = 0;
  bool embedding = false;
  bool graphics_offload = false;
};

// The arguments of a llama-server launch, program name excluded. Paths are
// passed as their bytes. Reads the flag table for a chat launch and for a
// launch without graphics offload.
std::vector<std::string> build_engine_arguments(const LaunchSpec& spec);

// The child's environment: this program's environment without any
// LLAMA_ARG_* variable and LLAMA_API_KEY, with the executable's directory put
// first in PATH and LD_LIBRARY_PATH. An executable directory containing ":"
// leaves both as inherited; LD_LIBRARY_PATH never gets an empty entry.
std::vector<platform::EnvVar> engine_environment(const fs::path& executable, std::vector<platform::EnvVar> inherited);

// A POST request to a running server: the base address without trailing "/",
// then the path; "Authorization: Bearer <credential>" when it has one.
platform::HttpRequest local_request(const LocalEndpoint& endpoint, std::string_view path);

// Replaces the credential (when longer than 7 bytes) by "[redacted]" and keeps
// at most 400 characters.
std::string sanitize_engine_message(std::string_view text, const std::optional<std::string>& credential);

// The last `count` lines of a log text ("\n" line ends, a "\r" before one
// removed), joined by "\n".
std::string last_lines(std::string_view text, size_t count);

// Engine commands. Each answers its JSON result.
Json get_engine_status(EngineManager& manager);
Json prepare_engine(EngineManager& manager);
Json stop_engine(EngineManager& manager);

// The start-up choice of the engine build, run once in the background after
// the manager is built. `detected` is the hardware probe's graphics backend.
void startup_engine_check(const fs::path& profile_root, EngineManager& manager, EngineBackend detected);

// The CPU build shipped with the application: "llama/llama-server", else
// "binaries/llama/llama-server" under the resource directory (the folder of
// the executable); none when neither is a regular file.
std::optional<fs::path> find_bundled_engine(const fs::path& resource_dir);

// The build label an installed graphics build must carry in its VERSION file.
std::string expected_engine_label(EngineBackend backend);

}  // namespace zedevared_uzo::models
