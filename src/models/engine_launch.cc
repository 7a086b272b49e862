#include "models/engine_launch.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <system_error>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/text.h"
#include "models/engine.h"
#include "models/inference_table.h"
#include "models/model_key.h"
#include "platform/fs.h"
#include "platform/listener.h"
#include "platform/paths.h"

namespace zedevared_uzo::models {

namespace {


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

namespace {

// A fresh local credential and the private file the server reads it from.
struct LocalCredential {
  std::string secret;
  fs::path file;
};

// Creates the server's log file, or empties it. A link planted at its path
// is refused, not followed, and the descriptor is not inherited.
Status create_empty_log(const fs::path& log_path) {
  auto log = platform::FileWriter::open(log_path, false);
  if (!log) return fail(std::move(log.error()));
  return {};
}

// A random credential in a new private file under `keys`, named after the
// role and a random name.
Result<LocalCredential> write_local_credential(const fs::path& keys, ServerRole role) {
  RZ_CHECK(platform::create_private_directories(keys));
  unsigned char name_bytes[16];
  unsigned char secret_bytes[32];
  if (!platform::fill_random(name_bytes, sizeof name_bytes) ||
      !platform::fill_random(secret_bytes, sizeof secret_bytes)) {
    return fail(coded_error(codes::kEngineFailed, "could not generate a local credential"));
  }
  LocalCredential out;
  out.secret = to_hex(secret_bytes, sizeof secret_bytes);
  platform::secure_zero(secret_bytes, sizeof secret_bytes);
  out.file = keys / fmt::format("llama-{}-{}.key", role_text(role), to_hex(name_bytes, 16));
  std::string content = out.secret + "\n";
  auto written = platform::write_new_private_file(out.file, content);
  platform::secure_zero(content.data(), content.size());
  if (!written) {
    platform::secure_zero(out.secret.data(), out.secret.size());
    return fail(std::move(written.error()));
  }
  return out;
}

platform::SpawnOptions spawn_options(const LaunchSpec& spec, const fs::path& binary, const fs::path& log_path) {
  platform::SpawnOptions spawn;
  spawn.program = binary;
  spawn.args = build_engine_arguments(spec);
  spawn.environment = engine_environment(binary, platform::current_environment());
  spawn.output_file = log_path;
  return spawn;
}

// Why a server ended while loading: its exit and the credential-free tail of
// its log.
AppError early_exit_error(const platform::ExitStatus& exit, const fs::path& log_path, const std::string& credential) {
  std::string log_text;
  if (auto read = platform::read_file(log_path); read && is_valid_utf8(*read)) log_text = std::move(*read);
  const std::string tail = redact_credential(last_lines(log_text, 8), credential);
  return coded_error(codes::kEngineFailed, fmt::format("llama-server exited ({}): {}", exit.to_text(), tail));
}

// Kills a server that is not to be used and gives it the exit wait to end.
AppError stop_unused_server(const EngineManager& manager, platform::ChildProcess& child, AppError why) {
  (void)child.kill();
  (void)child.wait_for(manager.timings().exit_wait);
  return why;
}

// Whether the health endpoint answers 2xx. It is public: the credential is
// not sent.
bool health_answers(const EngineManager& manager, uint16_t port, const CancellationToken* token) {
  platform::HttpRequest probe;
  probe.url = fmt::format("http://127.0.0.1:{}/health", port);
  probe.timeout = manager.timings().probe_timeout;
  auto answer = manager.http().fetch(probe, token, 64 * 1024);
  return answer && answer->head.status >= 200 && answer->head.status <= 299;
}

// How a start attempt ended without a ready server.
struct AttemptFailure {
  AppError error;
  // The port was another program's before any request carrying the
  // credential went to it: the start may be tried again on a fresh port.
  bool port_taken = false;
};

using AttemptStatus = std::expected<void, AttemptFailure>;

std::unexpected<AttemptFailure> attempt_failed(AppError error, bool port_taken = false) {
  return std::unexpected<AttemptFailure>(AttemptFailure{std::move(error), port_taken});
}

// Whether a server that exited without ever listening on its port could not
// bind it: another socket holds the port now.
bool port_taken_at_exit(uint16_t port) {
  auto bindable = platform::loopback_port_bindable(port);
  return bindable && !*bindable;
}

// Probes the server's health endpoint until it answers 2xx. The port is
// probed only while the child alone listens on it: another program may have
// taken it after the free-port check, and must receive neither a request nor
// the credential. Such a port ends the attempt at once, as does a server that
// exits before it ever listened because the port is held. The server's exit,
// the ready deadline or a cancellation end the wait too; the last two kill the
// server first.
AttemptStatus wait_until_healthy(const EngineManager& manager, platform::ChildProcess& child, uint16_t port,
                                 const fs::path& log_path, const std::string& credential, ServerRole role,
                                 const CancellationToken* token) {
  const auto started = std::chrono::steady_clock::now();
  bool listened = false;
  for (;;) {
    auto exited = child.try_wait();
    if (exited && *exited) {
      return attempt_failed(early_exit_error(**exited, log_path, credential), !listened && port_taken_at_exit(port));
    }
    const platform::PortHolder holder = platform::port_holder(child.pid(), port);
    if (holder == platform::PortHolder::kOther) {
      return attempt_failed(
          stop_unused_server(
              manager, child,
              coded_error(codes::kEngineFailed,
                          fmt::format("another program is listening on port {} meant for the model server", port))),
          true);
    }
    listened = listened || holder == platform::PortHolder::kProcess;
    // Checked again after the answer: the port must still be the child's alone.
    if (holder == platform::PortHolder::kProcess && health_answers(manager, port, token) &&
        platform::port_holder(child.pid(), port) == platform::PortHolder::kProcess) {
      engine_log()->info("llama-server ({}) ready in {}", role_text(role),
                         short_duration(std::chrono::steady_clock::now() - started));
      return {};
    }
    const bool cancelled = token != nullptr && token->is_cancelled();
    if (cancelled) {
      return attempt_failed(stop_unused_server(manager, child, start_cancelled()));
    }
    if (std::chrono::steady_clock::now() - started > manager.timings().ready_deadline) {
      return attempt_failed(
          stop_unused_server(manager, child, coded_error(codes::kEngineFailed, "timed out while loading the model")));
    }
    if (token != nullptr) {
      token->wait_for(manager.timings().probe_interval);
    } else {
      // Ends early when the server exits, so that a port held by another
      // program is still seen held when the server failed to bind it.
      (void)child.wait_for(manager.timings().probe_interval);
    }
  }
}

// How many times a start is tried when its port turns out to be taken.
constexpr int kStartAttempts = 5;

// One start on a freshly chosen port, with a fresh credential file.
std::expected<RunningServer, AttemptFailure> start_attempt(EngineManager& manager, const ServerOptions& options,
                                                           const EngineConfig& config, ServerRole role,
                                                           bool graphics_offload, const CancellationToken* token) {
  auto chosen = manager.choose_port();
  if (!chosen) return attempt_failed(std::move(chosen.error()));
  const uint16_t port = *chosen;
  const fs::path log_path = manager.working_dir() / fmt::format("llama-{}.log", role_text(role));
  if (auto log = create_empty_log(log_path); !log) return attempt_failed(std::move(log.error()));
  auto written = write_local_credential(manager.working_dir() / "keys", role);
  if (!written) return attempt_failed(std::move(written.error()));
  LocalCredential credential = std::move(*written);
  CredentialFileGuard key_guard(credential.file);
  auto forget_credential = [&credential] { platform::secure_zero(credential.secret.data(), credential.secret.size()); };

  const LaunchSpec spec{options.model_path,
                        options.model_key,
                        credential.file,
                        options.context,
                        options.threads,
                        port,
                        role == ServerRole::kEmbedding,
                        graphics_offload};
  const EngineBackend backend = graphics_offload ? config.backend : EngineBackend::kCpu;
  engine_log()->info("starting llama-server ({}, {}) on port {}: {}", role_text(role), to_string(backend), port,
                     options.model_path.string());
  auto child = platform::spawn_process(spawn_options(spec, *config.binary, log_path));
  if (!child) {
    forget_credential();
    return attempt_failed(coded_error(codes::kEngineFailed, "spawn failed: " + system_error_text(child.error())));
  }
  if (auto healthy = wait_until_healthy(manager, **child, port, log_path, credential.secret, role, token); !healthy) {
    forget_credential();
    return std::unexpected(std::move(healthy.error()));
  }

  key_guard.release();
  RunningServer server;
  server.child = std::move(*child);
  server.model_key = options.model_key;
  server.model_path = options.model_path;
  server.context = options.context;
  server.threads = options.threads;
  server.credential = std::move(credential.secret);
  server.credential_file = credential.file;
  server.port = port;
  server.backend = backend;
  return server;
}

}  // namespace

AppError start_cancelled() { return coded_error(codes::kCancelled, "the model server start was cancelled"); }

Result<RunningServer> start_engine(EngineManager& manager, const ServerOptions& options, const EngineConfig& config,
                                   ServerRole role, bool graphics_offload, const CancellationToken* token) {
  if (!config.binary) return fail(coded_error(codes::kEngineMissing, "llama-server binary not found"));
  {
    std::error_code ec;
    const fs::file_status st = fs::status(options.model_path, ec);
    if (ec || !fs::exists(st))
      return fail(coded_error(codes::kNoModel, "model file missing: " + options.model_path.string()));
  }
  // Between the free-port check and the server's bind, any program that binds
  // port 0 may be handed the same port. Such a start failed before any request
  // carried the credential, so it is made again on a fresh port.
  for (int attempt = 1;; ++attempt) {
    auto started = start_attempt(manager, options, config, role, graphics_offload, token);
    if (started) return std::move(*started);
    if (!started.error().port_taken || attempt == kStartAttempts) return fail(std::move(started.error().error));
    engine_log()->warn("the {} server's port was taken before it was ready ({}); starting again on a fresh port",
                       role_text(role), to_string(started.error().error));
  }
}

}  // namespace zedevared_uzo::models
