#include "app/startup.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/setup.h"
#include "app/state.h"
#include "core/log.h"
#include "core/text.h"
#include "models/import.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "privacy/file_tree.h"
#include "shell/ipc.h"
#include "shell/stand_in_commands.h"

namespace zedevared_uzo::app {

namespace fs = std::filesystem;
using profile::ProfileKind;
using profile::ProfilePaths;

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

std::atomic<const ProfilePaths*> g_profile{nullptr};

// Staging folders of an interrupted backup or restore: they may hold every
// conversation in plaintext.
bool is_staging_name(std::string_view name) {
  return name.starts_with("restore-") || name.starts_with("sorvi-restore-") || name.starts_with("sorvi-backup-");
}

// The production profile stages in the system's temporary folder: our own
// staging folders there (real folders owned by this user, never links) are
// zeroed and removed.
void clean_temporary_staging(const fs::path& temp) {
  for (const std::string& raw : platform::list_entry_names(temp).value_or(std::vector<std::string>{})) {
    const std::string name = utf8_lossy(raw);
    if (!name.starts_with("sorvi-restore-") && !name.starts_with("sorvi-backup-")) continue;
    const fs::path entry = temp / raw;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    privacy::remove_plaintext_tree(entry);
  }
}

bool is_directory_not_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !platform::is_symlink(p);
}

// The entries of a folder that is no link; an entry that cannot be read is
// skipped and the rest are still seen.
std::vector<std::string> entry_names(const fs::path& dir) {
  if (!is_directory_not_link(dir)) return {};
  return platform::list_entry_names(dir).value_or(std::vector<std::string>{});
}

void clean_caches(const fs::path& caches) {
  for (const std::string& raw : entry_names(caches)) {
    const fs::path entry = caches / raw;
    if (platform::is_symlink(entry)) continue;
    const std::string name = utf8_lossy(raw);
    if (name.find("before-restore") != std::string::npos) continue;
    std::error_code kind_ec;
    if (is_staging_name(name) && fs::is_directory(entry, kind_ec)) {
      privacy::remove_plaintext_tree(entry);
      continue;
    }
    // The download folder of an update that was cut short.
    if (name.starts_with("update-") && fs::is_directory(entry, kind_ec)) {
      fs::remove_all(entry, kind_ec);
      continue;
    }
    if (name == "sorvi-snapshot.db" || name == "sorvi-backup.partial" || name.ends_with(".db.restore")) {
      (void)platform::remove_path_if_present(entry);
    }
  }
}

// The full-size copy of a model import that a crash cut short: its name does
// not end in ".gguf", so no scan lists it and nothing else would remove it.
// Only such files go (a link is removed, never followed); an installed model
// whose own name holds the import's marker stays.
void clean_models(const fs::path& models) {
  for (const std::string& name : entry_names(models)) {
    if (!models::is_import_temporary_name(name)) continue;
    const fs::path entry = models / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (!ec && (fs::is_regular_file(st) || fs::is_symlink(st))) fs::remove(entry, ec);
  }
}

void clean_profile_root(const fs::path& root) {
  if (!is_directory_not_link(root)) return;
  for (const char* name :
       {"rizuzavov.db.restore", "rizuzavov.db.restore.partial", "sorvi-snapshot.db", "sorvi-backup.partial"}) {
    const fs::path p = root / name;
    if (platform::is_plain_file(p)) (void)platform::remove_path_if_present(p);
  }
}

std::vector<spdlog::sink_ptr> make_sinks(const shell::PathResolver& resolver, const ProfilePaths& paths) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto add_file = [&](const fs::path& file) {
    try {
      sinks.push_back(log::file_sink(file));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot open log file %s: %s\n", file.c_str(), e.what());
    }
  };
  if (auto dir = resolver.log_dir()) add_file(*dir / "rizuzavov.log");
  add_file(paths.logs / "sorvi.log");
  return sinks;
}

// Carries a shell call into the dispatcher: the call's channels and its
// one-shot reply behind the dispatcher's interfaces.
class ShellChannel final : public Channel {
 public:
  explicit ShellChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  void send(const Json& event) override { channel_.send(event); }

 private:
  shell::Channel channel_;
};

class ShellReply final : public Reply {
 public:
  explicit ShellReply(std::shared_ptr<shell::IpcCall> call) : call_(std::move(call)) {}
  void ok(Json value) override { call_->reply().ok(value); }
  void error(Json record) override { call_->reply().error(record); }
  void refuse(std::string text) override { call_->reply().refuse(text); }

 private:
  std::shared_ptr<shell::IpcCall> call_;
};

IpcRequest to_request(shell::IpcCall call) {
  auto shared = std::make_shared<shell::IpcCall>(std::move(call));
  IpcRequest request;
  request.name = shared->command();
  request.args = shared->args();
  request.channel_for = [shared](std::string_view key) -> std::shared_ptr<Channel> {
    auto channel = shared->channel(key);
    if (!channel) return nullptr;
    return std::make_shared<ShellChannel>(std::move(*channel));
  };
  request.reply = std::make_shared<ShellReply>(shared);
  return request;
}

}  // namespace

const ProfilePaths* resolved_profile() { return g_profile.load(std::memory_order_acquire); }

bool publish_profile(ProfilePaths paths) {
  auto* fresh = new ProfilePaths(std::move(paths));
  const ProfilePaths* expected = nullptr;
  if (!g_profile.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return false;
  }
  return true;  // lives for the rest of the process
}

void startup_cleanup(const ProfilePaths& paths) {
  clean_caches(paths.caches);
  clean_models(paths.models);
  clean_profile_root(paths.data);
  if (paths.kind == ProfileKind::kProduction) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) clean_temporary_staging(temp);
  }
}

std::expected<void, std::string> prepare_profile(const ProfilePaths& paths, shell::DirectoryOverrides& overrides) {
  using Failure = std::unexpected<std::string>;
  for (const fs::path* dir : {&paths.data, &paths.config, &paths.caches, &paths.logs, &paths.local, &paths.documents,
                              &paths.models, &paths.engine}) {
    if (platform::is_symlink(*dir)) {
      return Failure(fmt::format("refusing reparse point at {}; a test profile cannot redirect into another directory",
                                 dir->string()));
    }
    if (auto made = platform::create_private_directories(*dir); !made) {
      const auto* io = made.error().as<AppError::Io>();
      const std::string reason =
          io != nullptr && io->error_number != 0 ? std::strerror(io->error_number) : to_string(made.error());
      return Failure(fmt::format("could not create {}: {}", dir->string(), reason));
    }
    if (platform::is_symlink(*dir)) return Failure(fmt::format("refusing reparse point at {}", dir->string()));
  }

  const fs::path marker = paths.data / "profile.json";
  const std::string expected = fmt::format("{{\"profile\":\"{}\"}}\n", paths.name);
  std::error_code ec;
  if (fs::is_regular_file(marker, ec)) {
    auto text = platform::read_file(marker);
    if (!text) {
      const auto* io = text.error().as<AppError::Io>();
      return Failure(io != nullptr && io->error_number != 0 ? std::strerror(io->error_number)
                                                            : to_string(text.error()));
    }
    if (text->find(fmt::format("\"profile\":\"{}\"", paths.name)) == std::string::npos) {
      return Failure(fmt::format("profile marker at {} does not match {}", marker.string(), paths.name));
    }
  } else if (auto written = platform::durable_write(marker, expected); !written) {
    return Failure(fmt::format("could not write profile marker: {}", to_string(written.error())));
  }

  overrides.config = paths.config;
  overrides.data = paths.data;
  overrides.local_data = paths.local;
  overrides.cache = paths.caches;
  overrides.log = paths.logs;
  return {};
}

namespace {

// The shell context, built on a thread with a large stack; none (after the
// message on the standard error stream) when that failed.
std::optional<shell::Context> build_shell_context() {
  std::optional<shell::Context> context;
  bool panicked = false;
  auto started = platform::run_on_thread_with_stack("create-shell-context", kContextStackBytes, [&] {
    try {
      context = shell::build_context();
    } catch (...) {
      panicked = true;
    }
  });
  if (!started) {
    std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack\n");
    return std::nullopt;
  }
  if (panicked || !context) {
    std::fprintf(stderr, "error: the shell context could not be built: `Context` panicked during creation\n");
    return std::nullopt;
  }
  return context;
}

// The shell's hooks: setup places the state for the dispatcher, exit stops
// the engines, and every call goes to the dispatcher (or, in the test
// profile, to the test commands outside the table).
shell::Hooks make_hooks(std::shared_ptr<Dispatcher> dispatcher, std::function<void(state::AppState&)> after_setup,
                        bool test_profile) {
  shell::Hooks hooks;
  hooks.setup = [dispatcher, after_setup = std::move(after_setup)](shell::Shell& shell) -> Status {
    SetupEnvironment env;
    env.engine_candidates = engine_candidates(shell.paths());
    RZ_CHECK(setup_application(shell, env));
    dispatcher->set_state(state::current_state());
    if (after_setup) after_setup(*state::current_state());
    return {};
  };
  hooks.on_exit = [] { on_exit(); };
  hooks.command = [dispatcher, test_commands = test_profile ? shell::test_commands()
                                                            : shell::CommandHandler()](shell::IpcCall& call) -> bool {
    if (dispatcher->find(call.command()) == nullptr) return test_commands && test_commands(call);
    dispatcher->invoke(to_request(std::move(call)));
    return true;
  };
  return hooks;
}

}  // namespace

int run_app(std::vector<CommandSpec> table, std::function<void(state::AppState&)> after_setup) {
  // 1. The shell context.
  std::optional<shell::Context> context = build_shell_context();
  if (!context) return 101;

  // 2. The profile.
  auto paths = profile::resolve_profile(context->identifier);
  if (!paths) {
    std::fprintf(stderr, "Sorvi profile: %s\n", paths.error().c_str());
    return 1;
  }

  // 3-4. Leftovers of an interrupted backup or restore.
  startup_cleanup(*paths);

  // 5-6. Non-production profiles get their directories and marker.
  if (paths->kind != ProfileKind::kProduction) {
    if (auto ok = prepare_profile(*paths, context->overrides); !ok) {
      std::fprintf(stderr, "Sorvi profile: %s\n", ok.error().c_str());
      return 1;
    }
  }

  // 7. Publish the profile for the setup hook.
  publish_profile(*paths);

  // 8-10. Logging, then the shell's event loop.
  const shell::PathResolver resolver(*context);
  log::install_sinks(make_sinks(resolver, *paths));
  const bool test_profile = paths->kind == ProfileKind::kTest;
  shell::Hooks hooks = make_hooks(std::make_shared<Dispatcher>(std::move(table)), std::move(after_setup), test_profile);
  context->profile_name = paths->name;
  context->test_profile = test_profile;
  // The window when a display is available or --automation is given; else
  // the headless shell, with a note on the standard error stream.
  return shell::run(std::move(*context), std::move(hooks));
}

}  // namespace zedevared_uzo::app
