/*
 * Keeps a chat and an embedding server process running on demand and answers their loopback
 * address and credential. A request passes through start_or_reuse: it takes the start lock, waits
 * for readiness, then either answers the matching server in the role's slot or ends the old one,
 * launches another through start_engine and places it there. The slot's mutex guards its server,
 * serial and hold count, but is free while a server loads, so status calls and stops need not wait
 * for the load. The functions at the end turn these calls into JSON commands.
 */
#include "models/engine.h"

#include <fmt/format.h>

#include <system_error>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/paths.h"

namespace zedevared_uzo::models {

namespace {

// How often a start waiting for the start lock looks at its token.
constexpr auto kStartLockPoll = std::chrono::milliseconds(50);

bool start_abandoned(const CancellationToken* token) { return token != nullptr && token->is_cancelled(); }

}  // namespace

EngineManager::EngineManager(fs::path working_dir, std::optional<fs::path> binary,
                             std::shared_ptr<const platform::HttpClient> http, EngineTimings timings)
    : working_dir_(std::move(working_dir)), http_(std::move(http)), timings_(timings) {
  config_.binary = std::move(binary);
}

EngineManager::~EngineManager() = default;

EngineConfig EngineManager::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

// Leaves running servers alone. A changed backend makes reuse_test turn the old server down at the
// next start; a changed binary path alone does not, since the test does not compare it.
void EngineManager::set_config(EngineConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

void EngineManager::set_port_chooser(PortChooser chooser) {
  std::lock_guard lock(config_mutex_);
  port_chooser_ = std::move(chooser);
}

// The chooser is copied and then called with the lock released, so a chooser may itself use the
// configuration methods without a deadlock.
Result<uint16_t> EngineManager::choose_port() const {
  PortChooser chooser;
  {
    std::lock_guard lock(config_mutex_);
    chooser = port_chooser_;
  }
  return chooser ? chooser() : platform::free_loopback_port();
}

std::unique_lock<std::mutex> EngineManager::hold_slot(ServerRole role) { return std::unique_lock(slot(role).mutex); }

// The mutex makes the read, the increment and the set one step. Without it two publishers could
// both read count 4 and both write 5, so that two publications would look like one.
void EngineManager::publish_ready(bool ready) {
  std::lock_guard lock(publish_mutex_);
  const Readiness now = readiness_.get();
  readiness_.set({ready, now.publications + 1});
}

// Waits for the publication count to change, not for ready to become true, so a published false
// ends the wait too. It reports nothing: callers go on alike after a publication, a timeout or a
// cancellation.
void EngineManager::wait_engine_ready(const CancellationToken* token) {
  const Readiness seen = readiness_.get();
  if (seen.ready) return;
  readiness_.wait_until([&](const Readiness& r) { return r.publications != seen.publications; },
                        timings_.readiness_wait, token);
}

// The caller holds the slot's mutex. The process check comes last, and a status that cannot be
// read counts as no match, just like an exited process.
bool EngineManager::reuse_test(Slot& s, const ServerOptions& options, EngineBackend backend) {
  if (!s.server) return false;
  const RunningServer& server = *s.server;
  if (server.context != options.context || server.threads != options.threads) return false;
  if (server.model_key != options.model_key) return false;
  if (!platform::same_components(server.model_path, options.model_path)) return false;
  if (server.backend != backend) return false;
  auto status = server.child->try_wait();
  return status && !*status;
}

// Must run under the start lock, as in start_or_reuse: the credential file of a server still
// loading belongs to no slot yet and would be deleted.
void EngineManager::sweep_stale_credentials() {
  std::vector<fs::path> keep;
  {
    std::lock_guard chat(chat_.mutex);
    std::lock_guard embedding(embedding_.mutex);
    for (Slot* s : {&chat_, &embedding_}) {
      if (s->server) keep.push_back(s->server->credential_file);
    }
  }
  std::error_code ec;
  fs::directory_iterator it(working_dir_ / "keys", ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    if (p.extension() != ".key") continue;
    bool kept = false;
    for (const auto& k : keep) kept = kept || platform::same_components(k, p);
    if (kept) continue;
    std::error_code remove_ec;
    fs::remove(p, remove_ec);
  }
}

// Clearing the source's manager makes its destructor do nothing, so one hold is counted down once.
EngineManager::ServerHold::ServerHold(ServerHold&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)), role_(other.role_), serial_(other.serial_) {}

// The hold kept so far is given back before the other is taken over. Without the self check,
// assigning a hold to itself would end its use.
EngineManager::ServerHold& EngineManager::ServerHold::operator=(ServerHold&& other) noexcept {
  if (this != &other) {
    release();
    manager_ = std::exchange(other.manager_, nullptr);
    role_ = other.role_;
    serial_ = other.serial_;
  }
  return *this;
}

// Locks the slot, so a thread that already has that slot's mutex must not drop a hold. For
// example, a hold with serial 3 finds serial 4 after a replacement and leaves the new server's
// count alone; after a mere stop the serial is still 3, and the empty slot is what prevents the
// decrement.
void EngineManager::ServerHold::release() {
  if (manager_ == nullptr) return;
  Slot& s = manager_->slot(role_);
  std::lock_guard lock(s.mutex);
  // A hold on a server that was stopped or replaced since counts no more.
  if (s.server && s.serial == serial_ && s.holds > 0) --s.holds;
  manager_ = nullptr;
}

Result<LocalEndpoint> EngineManager::ensure_engine(ServerRole role, const ServerOptions& options,
                                                   const CancellationToken* token) {
  return start_or_reuse(role, options, token, nullptr);
}

Result<EngineManager::HeldEndpoint> EngineManager::hold_engine(ServerRole role, const ServerOptions& options,
                                                               const CancellationToken* token) {
  uint64_t serial = 0;
  // The hold is counted under the same slot lock that matches or places the server, so no other
  // start can replace it before the ServerHold object exists. A failed call has counted nothing.
  LocalEndpoint endpoint = RZ_TRY(start_or_reuse(role, options, token, &serial));
  return HeldEndpoint{std::move(endpoint), ServerHold(this, role, serial)};
}

uint32_t EngineManager::server_holds(ServerRole role) {
  Slot& s = slot(role);
  std::lock_guard lock(s.mutex);
  return s.server ? s.holds : 0;
}

// Keeps the slot locked for the whole wait, so other calls on this role block for up to the limit.
// A failed wait answers false.
bool EngineManager::await_server_exit(ServerRole role, std::chrono::milliseconds limit) {
  Slot& s = slot(role);
  std::lock_guard lock(s.mutex);
  if (!s.server) return true;
  auto exited = s.server->child->wait_for(limit);
  return exited && *exited;
}

Result<LocalEndpoint> EngineManager::start_or_reuse(ServerRole role, const ServerOptions& options,
                                                    const CancellationToken* token, uint64_t* hold) {
  // Another start (of either role) may hold the lock for a whole load; a
  // stopped reply does not wait for it.
  std::unique_lock start(start_mutex_, std::defer_lock);
  while (!start.try_lock_for(kStartLockPoll)) {
    if (start_abandoned(token)) return fail(start_cancelled());
  }
  wait_engine_ready(token);
  // Read after the readiness wait, so that a configuration set meanwhile counts, and before the
  // slot is locked, so that the two mutexes are not nested.
  const EngineBackend current_backend = config().backend;
  Slot& s = slot(role);
  {
    std::lock_guard lock(s.mutex);
    if (reuse_test(s, options, current_backend)) {
      if (hold != nullptr) {
        ++s.holds;
        *hold = s.serial;
      }
      return LocalEndpoint{fmt::format("http://127.0.0.1:{}", s.server->port), s.server->credential};
    }
    // A start stopped before it began leaves the running server in place.
    if (start_abandoned(token)) return fail(start_cancelled());
    if (s.server) {
      RunningServer& old = *s.server;
      // Holds protect a server only while it is known to be running; one that has exited, or whose
      // state cannot be read, is replaced in spite of them.
      const auto exited = old.child->try_wait();
      // Another reply still streams from it: it is not taken away.
      if (s.holds > 0 && exited && !*exited) {
        return fail(
            coded_error(codes::kModelInUse, fmt::format("another reply is being generated with {}", old.model_key)));
      }
      if (!old.child->exit_status() && old.child->kill()) {
        auto waited = old.child->wait_for(timings_.exit_wait);
        if (waited && !*waited) {
          engine_log()->warn("the previous {} server did not exit within {} ms; starting a new one", role_text(role),
                             timings_.exit_wait.count());
        }
      }
      s.take();
    }
  }
  // The place matters: the replaced server has left its slot, so its credential file is no longer
  // kept, and the new server's file does not exist yet. The slot must be unlocked here because the
  // sweep locks both.
  sweep_stale_credentials();

  const EngineConfig copied = config();
  const bool offload = copied.backend != EngineBackend::kCpu;
  auto started = start_engine(*this, options, copied, role, offload, token);
  if (!started) {
    // Only an engine failure with offload on leads to a second try; a cancellation or another
    // error is returned as it is.
    if (!offload || !started.error().is_coded(codes::kEngineFailed)) return fail(std::move(started.error()));
    engine_log()->warn("graphics engine failed, retrying on the CPU build: {}", to_string(started.error()));
    EngineConfig retry = copied;
    // With a CPU binary on disk the retry makes it the main binary; otherwise the same binary runs
    // again with the CPU backend.
    if (std::error_code ec; copied.cpu_binary && fs::is_regular_file(*copied.cpu_binary, ec)) {
      retry.binary = copied.cpu_binary;
      retry.cpu_binary.reset();
    }
    retry.backend = EngineBackend::kCpu;
    auto second = start_engine(*this, options, retry, role, false, token);
    if (!second) return fail(std::move(started.error()));
    // Stored only once the CPU start has worked. Later starts then see the CPU backend and skip
    // the graphics attempt until another configuration is set.
    set_config(retry);
    started = std::move(second);
  }
  std::lock_guard lock(s.mutex);
  s.take();
  s.server.emplace(std::move(*started));
  // A new serial for each placed server, the first being 1, is what makes holds on earlier ones
  // void.
  ++s.serial;
  if (hold != nullptr) {
    s.holds = 1;
    *hold = s.serial;
  }
  return LocalEndpoint{fmt::format("http://127.0.0.1:{}", s.server->port), s.server->credential};
}

// The server leaves the slot first, whatever its holds, and the kill and the wait run without the
// mutex, so the role's other calls are not blocked for the exit wait.
Status EngineManager::stop_model_process(ServerRole role) {
  std::optional<RunningServer> server;
  {
    Slot& s = slot(role);
    std::lock_guard lock(s.mutex);
    server = s.take();
  }
  if (!server) return {};
  platform::ChildProcess& child = *server->child;
  if (auto status = child.try_wait(); status && *status) return {};
  (void)child.kill();
  auto waited = child.wait_for(timings_.exit_wait);
  if (!waited) {
    return fail(coded_error(codes::kProcessCleanupFailed,
                            fmt::format("{} process did not exit: {}", role_title(role), to_string(waited.error()))));
  }
  if (!*waited) {
    (void)child.kill();
    return fail(coded_error(codes::kProcessCleanupFailed,
                            fmt::format("{} process did not exit before the timeout", role_title(role))));
  }
  return {};
}

bool EngineManager::server_matches(ServerRole role, const ServerOptions& options) {
  const EngineBackend backend = config().backend;
  Slot& s = slot(role);
  std::lock_guard lock(s.mutex);
  return reuse_test(s, options, backend);
}

// The slots are locked one after the other, so the two roles may be seen at slightly different
// moments. A server that has exited is left out but stays in its slot.
EngineStatus EngineManager::engine_snapshot() {
  const EngineConfig copied = config();
  EngineStatus status;
  for (ServerRole role : {ServerRole::kChat, ServerRole::kEmbedding}) {
    Slot& s = slot(role);
    std::lock_guard lock(s.mutex);
    if (!s.server) continue;
    auto exited = s.server->child->try_wait();
    if (!exited || *exited) continue;
    ServerInfo info{s.server->model_key, s.server->port};
    (role == ServerRole::kChat ? status.chat : status.embedding) = std::move(info);
  }
  status.ready = readiness_.get().ready;
  status.available = copied.binary.has_value();
  if (copied.binary) status.binary = copied.binary->string();
  status.backend = copied.backend;
  return status;
}

std::optional<int> EngineManager::server_pid(ServerRole role) {
  Slot& s = slot(role);
  std::lock_guard lock(s.mutex);
  if (!s.server || s.server->child->exit_status()) return std::nullopt;
  return s.server->child->pid();
}

void EngineManager::shutdown_engines() {
  for (ServerRole role : {ServerRole::kChat, ServerRole::kEmbedding}) {
    Slot& s = slot(role);
    // Trying the lock keeps the exit from blocking behind a call such as await_server_exit, which
    // may have the slot for its whole limit.
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock() || !s.server) continue;
    (void)s.server->child->kill();
    s.take();
  }
}

// ---------------------------------------------------------------------------
// Engine commands

Json get_engine_status(EngineManager& manager) { return to_json(manager.engine_snapshot()); }

// Answers after the readiness wait at the latest, so the status may still say that the engine is
// not ready.
Json prepare_engine(EngineManager& manager) {
  manager.wait_engine_ready();
  return to_json(manager.engine_snapshot());
}

Json stop_engine(EngineManager& manager) {
  (void)manager.stop_model_process(ServerRole::kChat);
  (void)manager.stop_model_process(ServerRole::kEmbedding);
  return Json(nullptr);
}

void stop_servers_using(EngineManager& manager, std::string_view key) {
  // The snapshot lists live servers only, so one that has already exited is not stopped again.
  // Both roles are checked because the same key may be loaded in each.
  const EngineStatus snapshot = manager.engine_snapshot();
  if (snapshot.chat && snapshot.chat->model_key == key) (void)manager.stop_model_process(ServerRole::kChat);
  if (snapshot.embedding && snapshot.embedding->model_key == key) {
    (void)manager.stop_model_process(ServerRole::kEmbedding);
  }
}

}  // namespace zedevared_uzo::models
