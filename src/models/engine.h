#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.h"
#include "core/json.h"
#include "core/result.h"
#include "core/watch.h"
#include "models/engine_install.h"
#include "models/engine_launch.h"
#include "models/engine_types.h"
#include "platform/http_client.h"

namespace zedevared_uzo::models {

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

  // A use of one running server (a chat stream reading from it). While a
  // hold lives, no ensure_engine or hold_engine replaces that server; only
  // stop_model_process (the user's stop or deletion) and the exit path end
  // it. Dropping the hold ends the use. The manager outlives its holds.
  class ServerHold {
   public:
    ServerHold(ServerHold&& other) noexcept;
    ServerHold& operator=(ServerHold&& other) noexcept;
    ServerHold(const ServerHold&) = delete;
    ServerHold& operator=(const ServerHold&) = delete;
    ~ServerHold() { release(); }

   private:
    friend class EngineManager;
    ServerHold(EngineManager* manager, ServerRole role, uint64_t serial)
        : manager_(manager), role_(role), serial_(serial) {}
    void release();
    EngineManager* manager_ = nullptr;
    ServerRole role_ = ServerRole::kChat;
    uint64_t serial_ = 0;
  };
  struct HeldEndpoint {
    LocalEndpoint endpoint;
    ServerHold hold;
  };

  // A running server for the role with these options: the running one when it
  // matches, else a new one (replacing the old). Waits for engine readiness
  // first. A cancelled token abandons a start with "cancelled" at any point:
  // waiting for another start or for readiness (nothing is changed), or
  // loading (the spawned process is killed and its credential file removed;
  // a server it replaced stays stopped, so the slot is empty); a matching
  // running server is still answered. A running
  // server that does not match and is held fails with "model_in_use"
  // (nothing is stopped or started).
  Result<LocalEndpoint> ensure_engine(ServerRole role, const ServerOptions& options,
                                      const CancellationToken* token = nullptr);
  // ensure_engine, and a hold on the server it answers, taken in the same
  // step.
  Result<HeldEndpoint> hold_engine(ServerRole role, const ServerOptions& options,
                                   const CancellationToken* token = nullptr);
  // The number of holds on the role's running server.
  uint32_t server_holds(ServerRole role);
  // Waits up to `limit` for the role's server process to end, after its
  // connection broke: the connection closes as the process ends, a moment
  // before the process can be reaped, and the next start must see it gone.
  // True when the process has ended (or there is none).
  bool await_server_exit(ServerRole role, std::chrono::milliseconds limit);

  // Stops the role's server; Coded "process_cleanup_failed" when it does not
  // end within the exit wait. The slot is empty afterwards in any case.
  Status stop_model_process(ServerRole role);

  // Whether the role's running server already serves these options.
  bool server_matches(ServerRole role, const ServerOptions& options);

  EngineStatus engine_snapshot();

  // Returns at once when the engine is ready; else waits for the next
  // readiness publication, at most the readiness wait, or until `token` is
  // cancelled.
  void wait_engine_ready(const CancellationToken* token = nullptr);
  // Publishes a readiness value (every publication wakes the waiters).
  void publish_ready(bool ready);

  EngineConfig config() const;
  void set_config(EngineConfig config);

  // The loopback port of the next server: a free one, unless a chooser was
  // set (tests put a server on a port they hold).
  using PortChooser = std::function<Result<uint16_t>()>;
  void set_port_chooser(PortChooser chooser);
  Result<uint16_t> choose_port() const;

  // Holds the role's slot while the returned lock lives, as a start or stop
  // in progress does (tests of the exit path).
  [[nodiscard]] std::unique_lock<std::mutex> hold_slot(ServerRole role);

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
    uint64_t serial = 0;  // counts the servers placed here; names the current one for its holds
    uint32_t holds = 0;   // holds on the current server
    // Empties the slot (the caller has ended or will end the server).
    std::optional<RunningServer> take() {
      holds = 0;
      return std::exchange(server, std::nullopt);
    }
  };

  Slot& slot(ServerRole role) { return role == ServerRole::kChat ? chat_ : embedding_; }
  // ensure_engine; with `hold`, also takes a hold and writes the server's
  // serial there.
  Result<LocalEndpoint> start_or_reuse(ServerRole role, const ServerOptions& options, const CancellationToken* token,
                                       uint64_t* hold);
  bool reuse_test(Slot& slot, const ServerOptions& options, EngineBackend backend);
  void sweep_stale_credentials();

  const fs::path working_dir_;
  WatchValue<Readiness> readiness_;
  std::mutex publish_mutex_;
  std::shared_ptr<const platform::HttpClient> http_;
  const EngineTimings timings_;
  mutable std::mutex config_mutex_;
  EngineConfig config_;
  PortChooser port_chooser_;
  std::timed_mutex start_mutex_;
  Slot chat_;
  Slot embedding_;
};
// Engine commands. Each answers its JSON result.
Json get_engine_status(EngineManager& manager);
Json prepare_engine(EngineManager& manager);
Json stop_engine(EngineManager& manager);

// Stops the servers that have the key's file loaded, so that the file can go;
// a failed stop is not reported.
void stop_servers_using(EngineManager& manager, std::string_view key);

}  // namespace zedevared_uzo::models
