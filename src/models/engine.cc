#include "models/engine.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "models/inference_table.h"
#include "models/model_key.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zedevared_uzo::models {

namespace {

constexpr std::string_view kEngineBuild = "b11905";
constexpr std::string_view kExecutableName = "llama-server";

std::shared_ptr<spdlog::logger> engine_log() { return log::get("zedevared_uzo::models::engine"); }
std::shared_ptr<spdlog::logger> install_log() { return log::get("zedevared_uzo::models::engine_install"); }

std::string to_hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string short_duration(std::chrono::steady_clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms < 1000.0) return fmt::format("{:.1f}ms", ms);
  return fmt::format("{:.2f}s", ms / 1000.0);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The system's text for an I/O error, without our context prefix.
std::string system_error_text(const AppError& error) {
  if (const auto* io = error.as<AppError::Io>(); io != nullptr && io->error_number != 0) {
    return std::generic_category().message(io->error_number);
  }
  return to_string(error);
}

// Deletes the credential file unless the start succeeded.
class CredentialFileGuard {
 public:
  explicit CredentialFileGuard(fs::path path) : path_(std::move(path)) {}
  ~CredentialFileGuard() {
    if (!released_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  void release() { released_ = true; }

 private:
  fs::path path_;
  bool released_ = false;
};

std::string join_list(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ':';
    out += entries[i];
  }
  return out;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = value.find(':', start);
    out.emplace_back(value.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

std::string_view role_text(ServerRole role) { return role == ServerRole::kChat ? "chat" : "embedding"; }
std::string_view role_title(ServerRole role) { return role == ServerRole::kChat ? "Chat" : "Embedding"; }

std::string_view to_string(EngineBackend backend) {
  switch (backend) {
    case EngineBackend::kCpu:
      return "cpu";
    case EngineBackend::kVulkan:
      return "vulkan";
    case EngineBackend::kMetal:
      return "metal";
  }
  return "cpu";
}

std::optional<EngineBackend> parse_engine_backend(std::string_view name) {
  if (name == "cpu") return EngineBackend::kCpu;
  if (name == "vulkan") return EngineBackend::kVulkan;
  if (name == "metal") return EngineBackend::kMetal;
  return std::nullopt;
}

Json to_json(const ServerInfo& info) {
  Json j = Json::object();
  j["modelKey"] = info.model_key;
  j["port"] = info.port;
  return j;
}

Json to_json(const EngineStatus& status) {
  Json j = Json::object();
  j["available"] = status.available;
  j["ready"] = status.ready;
  j["binary"] = or_null(status.binary);
  j["backend"] = to_string(status.backend);
  j["chat"] = status.chat ? to_json(*status.chat) : Json(nullptr);
  j["embedding"] = status.embedding ? to_json(*status.embedding) : Json(nullptr);
  return j;
}

RunningServer& RunningServer::operator=(RunningServer&& other) noexcept {
  if (this == &other) return *this;
  discard();
  child = std::move(other.child);
  model_key = std::move(other.model_key);
  model_path = std::exchange(other.model_path, fs::path());
  context = other.context;
  threads = other.threads;
  credential = std::exchange(other.credential, std::string());
  credential_file = std::exchange(other.credential_file, fs::path());
  port = other.port;
  backend = other.backend;
  return *this;
}

RunningServer::~RunningServer() { discard(); }

void RunningServer::discard() {
  if (!credential_file.empty()) {
    std::error_code ec;
    fs::remove(credential_file, ec);
    credential_file.clear();
  }
  if (!credential.empty()) platform::secure_zero(credential.data(), credential.size());
  credential.clear();
  child.reset();
}

// ---------------------------------------------------------------------------
// Command line and environment

std::vector<std::string> build_engine_arguments(const LaunchSpec& spec) {
  std::vector<std::string> args = {
      "-m",
      spec.model_path.string(),
      "--host",
      "127.0.0.1",
      "--port",
      std::to_string(spec.port),
      "-c",
      std::to_string(spec.context),
      "-np",
      "1",
      "--no-webui",
      "-ngl",
      spec.graphics_offload ? std::string("99") : std::to_string(inference_table().cpu_gpu_layers),
  };
  if (spec.threads != 0) {
    args.push_back("-t");
    args.push_back(std::to_string(spec.threads));
  }
  if (spec.embedding) {
    args.insert(args.end(), {"--embedding", "--pooling", "mean", "-b", "512", "-ub", "512"});
  } else {
    const Flags& flags = inference_table().flags_for(split_model_key(spec.model_key).first);
    args.push_back(flags.jinja ? "--jinja" : "--no-jinja");
    args.insert(args.end(), {"-fa", flags.flash_attn, "--reasoning", flags.reasoning, "--reasoning-format",
                             flags.reasoning_format, "--cache-ram", "256"});
  }
  args.insert(args.end(), {"--api-key-file", spec.credential_file.string(), "--cors-origins", "http://127.0.0.1"});
  return args;
}

std::vector<platform::EnvVar> engine_environment(const fs::path& executable, std::vector<platform::EnvVar> inherited) {
  std::vector<platform::EnvVar> env;
  std::optional<std::string> path;
  std::optional<std::string> library_path;
  for (auto& [name, value] : inherited) {
    // An inherited engine option would change what the server does.
    if (name == "LLAMA_API_KEY" || name.starts_with("LLAMA_ARG_")) continue;
    if (name == "PATH") {
      path = value;
      continue;
    }
    if (name == "LD_LIBRARY_PATH") {
      library_path = value;
      continue;
    }
    env.emplace_back(std::move(name), std::move(value));
  }
  const std::string dir = executable.parent_path().string();
  if (dir.empty() || dir.find(':') != std::string::npos) {
    if (path) env.emplace_back("PATH", *path);
    if (library_path) env.emplace_back("LD_LIBRARY_PATH", *library_path);
    return env;
  }
  std::vector<std::string> path_entries = {dir};
  if (path) {
    for (auto& entry : split_list(*path)) path_entries.push_back(std::move(entry));
  }
  env.emplace_back("PATH", join_list(path_entries));
  std::vector<std::string> library_entries = {dir};
  if (library_path) {
    for (auto& entry : split_list(*library_path)) {
      if (!entry.empty()) library_entries.push_back(std::move(entry));
    }
  }
  env.emplace_back("LD_LIBRARY_PATH", join_list(library_entries));
  return env;
}

platform::HttpRequest local_request(const LocalEndpoint& endpoint, std::string_view path) {
  platform::HttpRequest request;
  request.method = "POST";
  std::string_view base = endpoint.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  request.url = std::string(base) + std::string(path);
  if (endpoint.credential) request.headers.emplace_back("Authorization", "Bearer " + *endpoint.credential);
  return request;
}

namespace {

std::string redact(std::string text, const std::optional<std::string>& credential) {
  if (!credential || credential->size() <= 7) return text;
  size_t at = 0;
  while ((at = text.find(*credential, at)) != std::string::npos) {
    text.replace(at, credential->size(), "[redacted]");
    at += std::string_view("[redacted]").size();
  }
  return text;
}

}  // namespace

std::string sanitize_engine_message(std::string_view text, const std::optional<std::string>& credential) {
  std::string out = redact(std::string(text), credential);
  // Cut after 400 characters (scalar values), on a character boundary.
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      if (chars == 400) {
        out.resize(i);
        break;
      }
      ++chars;
    }
  }
  return out;
}

std::string last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  const size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Launch

Result<RunningServer> start_engine(EngineManager& manager, const ServerOptions& options, const EngineConfig& config,
                                   ServerRole role, bool graphics_offload, const CancellationToken* token) {
  if (!config.binary) return fail(coded_error("engine_missing", "llama-server binary not found"));
  {
    std::error_code ec;
    const fs::file_status st = fs::status(options.model_path, ec);
    if (ec || !fs::exists(st))
      return fail(coded_error("no_model", "model file missing: " + options.model_path.string()));
  }
  const uint16_t port = RZ_TRY(platform::free_loopback_port());

  const fs::path log_path = manager.working_dir() / fmt::format("llama-{}.log", role_text(role));
  if (std::FILE* f = std::fopen(log_path.c_str(), "wb"); f != nullptr) {
    std::fclose(f);
  } else {
    return fail(AppError::io("create " + log_path.string(), errno));
  }

  const fs::path keys = manager.working_dir() / "keys";
  RZ_CHECK(platform::create_private_directories(keys));
  unsigned char name_bytes[16];
  unsigned char secret_bytes[32];
  if (!platform::fill_random(name_bytes, sizeof name_bytes) ||
      !platform::fill_random(secret_bytes, sizeof secret_bytes)) {
    return fail(coded_error("engine_failed", "could not generate a local credential"));
  }
  std::string credential = to_hex(secret_bytes, sizeof secret_bytes);
  platform::secure_zero(secret_bytes, sizeof secret_bytes);
  const fs::path key_file = keys / fmt::format("llama-{}-{}.key", role_text(role), to_hex(name_bytes, 16));
  {
    std::string content = credential + "\n";
    auto written = platform::write_new_private_file(key_file, content);
    platform::secure_zero(content.data(), content.size());
    if (!written) return fail(std::move(written.error()));
  }
  CredentialFileGuard key_guard(key_file);
  auto forget_credential = [&credential] { platform::secure_zero(credential.data(), credential.size()); };

  LaunchSpec spec;
  spec.model_path = options.model_path;
  spec.model_key = options.model_key;
  spec.credential_file = key_file;
  spec.context = options.context;
  spec.threads = options.threads;
  spec.port = port;
  spec.embedding = role == ServerRole::kEmbedding;
  spec.graphics_offload = graphics_offload;

  platform::SpawnOptions spawn;
  spawn.program = *config.binary;
  spawn.args = build_engine_arguments(spec);
  spawn.environment = engine_environment(*config.binary, platform::current_environment());
  spawn.output_file = log_path;

  const EngineBackend backend = graphics_offload ? config.backend : EngineBackend::kCpu;
  engine_log()->info("starting llama-server ({}, {}) on port {}: {}", role_text(role), to_string(backend), port,
                     options.model_path.string());
  auto child = platform::spawn_process(spawn);
  if (!child) {
    forget_credential();
    return fail(coded_error("engine_failed", "spawn failed: " + system_error_text(child.error())));
  }

  const auto started = std::chrono::steady_clock::now();
  platform::HttpRequest probe;
  probe.url = fmt::format("http://127.0.0.1:{}/health", port);
  probe.timeout = manager.timings().probe_timeout;
  for (;;) {
    auto exited = (*child)->try_wait();
    if (exited && *exited) {
      std::string log_text;
      if (auto read = platform::read_file(log_path); read && is_valid_utf8(*read)) log_text = std::move(*read);
      const std::string tail = redact(last_lines(log_text, 8), credential);
      forget_credential();
      return fail(
          coded_error("engine_failed", fmt::format("llama-server exited ({}): {}", (**exited).to_text(), tail)));
    }
    // The health endpoint is public: the credential is not sent, since the
    // port may have been taken by another program before the server bound it.
    auto answer = manager.http().fetch(probe, token, 64 * 1024);
    if (answer && answer->head.status >= 200 && answer->head.status <= 299) {
      engine_log()->info("llama-server ({}) ready in {}", role_text(role),
                         short_duration(std::chrono::steady_clock::now() - started));
      break;
    }
    const bool cancelled = token != nullptr && token->is_cancelled();
    if (cancelled || std::chrono::steady_clock::now() - started > manager.timings().ready_deadline) {
      (void)(*child)->kill();
      (void)(*child)->wait_for(manager.timings().exit_wait);
      forget_credential();
      if (cancelled) return fail(coded_error("cancelled", "the model server start was cancelled"));
      return fail(coded_error("engine_failed", "timed out while loading the model"));
    }
    if (token != nullptr) {
      token->wait_for(manager.timings().probe_interval);
    } else {
      std::this_thread::sleep_for(manager.timings().probe_interval);
    }
  }

  key_guard.release();
  RunningServer server;
  server.child = std::move(*child);
  server.model_key = options.model_key;
  server.model_path = options.model_path;
  server.context = options.context;
  server.threads = options.threads;
  server.credential = std::move(credential);
  server.credential_file = key_file;
  server.port = port;
  server.backend = backend;
  return server;
}

// ---------------------------------------------------------------------------
// Manager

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

void EngineManager::set_config(EngineConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

void EngineManager::publish_ready(bool ready) {
  std::lock_guard lock(publish_mutex_);
  const Readiness now = readiness_.get();
  readiness_.set({ready, now.publications + 1});
}

void EngineManager::wait_engine_ready() {
  const Readiness seen = readiness_.get();
  if (seen.ready) return;
  readiness_.wait_until([&](const Readiness& r) { return r.publications != seen.publications; },
                        timings_.readiness_wait);
}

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

Result<LocalEndpoint> EngineManager::ensure_engine(ServerRole role, const ServerOptions& options,
                                                   const CancellationToken* token) {
  std::lock_guard start(start_mutex_);
  wait_engine_ready();
  const EngineBackend current_backend = config().backend;
  Slot& s = slot(role);
  {
    std::lock_guard lock(s.mutex);
    if (reuse_test(s, options, current_backend)) {
      return LocalEndpoint{fmt::format("http://127.0.0.1:{}", s.server->port), s.server->credential};
    }
    if (s.server) {
      RunningServer& old = *s.server;
      if (!old.child->exit_status() && old.child->kill()) {
        auto waited = old.child->wait_for(timings_.exit_wait);
        if (waited && !*waited) {
          engine_log()->warn("the previous {} server did not exit within {} ms; starting a new one", role_text(role),
                             timings_.exit_wait.count());
        }
      }
      s.server.reset();
    }
  }
  sweep_stale_credentials();

  const EngineConfig copied = config();
  const bool offload = copied.backend != EngineBackend::kCpu;
  auto started = start_engine(*this, options, copied, role, offload, token);
  if (!started) {
    if (!offload || !started.error().is_coded("engine_failed")) return fail(std::move(started.error()));
    engine_log()->warn("graphics engine failed, retrying on the CPU build: {}", to_string(started.error()));
    EngineConfig retry = copied;
    if (copied.cpu_binary && is_file(*copied.cpu_binary)) {
      retry.binary = copied.cpu_binary;
      retry.cpu_binary.reset();
    }
    retry.backend = EngineBackend::kCpu;
    auto second = start_engine(*this, options, retry, role, false, token);
    if (!second) return fail(std::move(started.error()));
    set_config(retry);
    started = std::move(second);
  }
  std::lock_guard lock(s.mutex);
  s.server.reset();
  s.server.emplace(std::move(*started));
  return LocalEndpoint{fmt::format("http://127.0.0.1:{}", s.server->port), s.server->credential};
}

Status EngineManager::stop_model_process(ServerRole role) {
  std::optional<RunningServer> server;
  {
    Slot& s = slot(role);
    std::lock_guard lock(s.mutex);
    server.swap(s.server);
  }
  if (!server) return {};
  platform::ChildProcess& child = *server->child;
  if (auto status = child.try_wait(); status && *status) return {};
  (void)child.kill();
  auto waited = child.wait_for(timings_.exit_wait);
  if (!waited) {
    return fail(coded_error("process_cleanup_failed",
                            fmt::format("{} process did not exit: {}", role_title(role), to_string(waited.error()))));
  }
  if (!*waited) {
    (void)child.kill();
    return fail(coded_error("process_cleanup_failed",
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
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock() || !s.server) continue;
    (void)s.server->child->kill();
    s.server.reset();
  }
}

// ---------------------------------------------------------------------------
// Engine commands

Json get_engine_status(EngineManager& manager) { return to_json(manager.engine_snapshot()); }

Json prepare_engine(EngineManager& manager) {
  manager.wait_engine_ready();
  return to_json(manager.engine_snapshot());
}

Json stop_engine(EngineManager& manager) {
  (void)manager.stop_model_process(ServerRole::kChat);
  (void)manager.stop_model_process(ServerRole::kEmbedding);
  return Json(nullptr);
}

// ---------------------------------------------------------------------------
// Start-up check

std::optional<fs::path> find_bundled_engine(const fs::path& resource_dir) {
  for (const fs::path& candidate :
       {resource_dir / "llama" / kExecutableName, resource_dir / "binaries" / "llama" / kExecutableName}) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string expected_engine_label(EngineBackend backend) {
  return fmt::format("{}-{}-linux-x64", kEngineBuild, to_string(backend));
}

void startup_engine_check(const fs::path& profile_root, EngineManager& manager, EngineBackend detected) {
  const std::optional<fs::path> cpu = manager.config().binary;
  const bool cpu_is_file = cpu && is_file(*cpu);
  if (cpu_is_file) manager.publish_ready(true);

  EngineConfig choice;
  auto use_cpu_build = [&] {
    install_log()->info("using bundled llama.cpp ({})", to_string(detected));
    choice = EngineConfig{cpu, std::nullopt, detected};
  };
  auto no_graphics_build = [&] {
    choice = EngineConfig{cpu_is_file ? cpu : std::nullopt, std::nullopt, EngineBackend::kCpu};
  };
  auto look_for_optional_build = [&] {
    if (detected == EngineBackend::kCpu) return no_graphics_build();
    const fs::path dir = profile_root / "engine";
    const fs::path exe = dir / kExecutableName;
    auto label = platform::read_file(dir / "VERSION");
    if (label && is_file(exe) && trim_white_space(*label) == expected_engine_label(detected)) {
      install_log()->info("using the already installed {} engine", to_string(detected));
      choice = EngineConfig{exe, cpu_is_file ? cpu : std::nullopt, detected};
      return;
    }
    install_log()->info("optional {} engine is not installed; the CPU engine stays in use until it is requested",
                        to_string(detected));
    no_graphics_build();
  };

  if (cpu_is_file && cpu->has_parent_path()) {
    if (detected == EngineBackend::kCpu) {
      use_cpu_build();
    } else if (detected == EngineBackend::kVulkan) {
      bool carries_vulkan = false;
      std::error_code ec;
      fs::directory_iterator it(cpu->parent_path(), ec);
      if (!ec) {
        for (const auto& entry : it) {
          const std::string name = ascii_lowercase(utf8_lossy(entry.path().filename().string()));
          if (name.starts_with("ggml-vulkan") || name.starts_with("libggml-vulkan")) carries_vulkan = true;
        }
      }
      if (carries_vulkan) {
        use_cpu_build();
      } else {
        look_for_optional_build();
      }
    } else {
      look_for_optional_build();
    }
  } else {
    look_for_optional_build();
  }

  engine_log()->info("llama.cpp ready: {} ({})", to_string(choice.backend),
                     choice.binary ? choice.binary->string() : std::string("missing"));
  manager.set_config(choice);
  manager.publish_ready(true);
}

}  // namespace zedevared_uzo::models
