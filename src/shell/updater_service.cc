/*
 * Answers the page's update requests by handing the slow work to a worker pool and replying from
 * there. A check stores the update it finds under a number and sends that number as "rid"; an
 * install passes the same "rid" back, and a close drops the entry. The jobs and the service share
 * one State. Its settings, version and place are written in the constructor, before any job
 * exists, so they are read without the mutex.
 */
#include "shell/updater_service.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/json.h"

namespace zedevared_uzo::shell {

struct UpdaterService::State {
  UpdaterSettings settings;
  std::string current_version;
  InstallPlace place;
  std::mutex mutex;
  std::map<uint64_t, FoundUpdate> updates;  // guarded by mutex
  uint64_t next_handle = 1;                 // guarded by mutex
  std::optional<fs::path> restart_program;  // guarded by mutex

  uint64_t keep(FoundUpdate update) {
    std::lock_guard lock(mutex);
    // The counter only grows, so a closed number is not handed to a later update: with 1 and 2
    // given out and 2 closed, the next is still 3.
    const uint64_t handle = next_handle++;
    updates.emplace(handle, std::move(update));
    return handle;
  }
};

namespace {

void check(UpdaterService::State& state, const Reply& reply) {
  auto http = platform::HttpClient::build({});
  if (!http) {
    reply.error(serialize_app_error(http.error()));
    return;
  }
  auto found = check_for_update(state.settings, state.current_version, **http);
  if (!found) {
    reply.error(serialize_app_error(found.error()));
    return;
  }
  if (!found->has_value()) {
    reply.ok(nullptr);
    return;
  }
  Json answer{{"version", (*found)->version}, {"currentVersion", (*found)->current_version}, {"body", (*found)->notes}};
  // The update is moved into the map here, so the answer must already hold its own copies of the
  // version and notes.
  answer["rid"] = state.keep(std::move(**found));
  reply.ok(answer);
}

std::optional<uint64_t> handle_of(const IpcCall& call) {
  auto rid = call.args().find("rid");
  // The type is tested before the value is read, so -1 or a string gives no handle instead of
  // being converted to one.
  if (rid == call.args().end() || !rid->is_number_unsigned()) return std::nullopt;
  return rid->get<uint64_t>();
}

// The download's progress as the page's channel events.
InstallEvents channel_events(const std::optional<Channel>& channel) {
  // With no channel the callbacks stay empty. Otherwise each one holds its own copy of the
  // channel, because it runs on a worker after the call may be gone.
  if (!channel) return {};
  return InstallEvents{
      .started =
          [channel](std::optional<uint64_t> length) {
            channel->send(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json()}}}});
          },
      .progress =
          [channel](uint64_t n) {
            channel->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
          },
      .finished =
          [channel] {
            channel->send(Json{{"event", "Finished"}});
          },
  };
}

Status install(UpdaterService::State& state, uint64_t handle, const InstallEvents& events) {
  std::optional<FoundUpdate> update;
  {
    // The update is copied out and the lock released before the download, so checks and closes
    // need not wait for it, and a close midway does not take the update from a running install.
    std::lock_guard lock(state.mutex);
    if (auto it = state.updates.find(handle); it != state.updates.end()) update = it->second;
  }
  if (!update) return fail(message_error("the update is no longer held; check for updates again"));
  // The key can be dereferenced because updater() answers with an error before queuing a job when
  // none is configured.
  const MinisignKey key = RZ_TRY(parse_minisign_key(*state.settings.pubkey));
  const auto http = RZ_TRY(platform::HttpClient::build({}));
  RZ_CHECK(install_update(*update, key, state.place, *http, events));
  // Reached only when the install succeeded; after a failure restart_program keeps its earlier
  // value.
  std::lock_guard lock(state.mutex);
  state.restart_program = state.place.program_dir / kProgramFile;
  return {};
}

}  // namespace

UpdaterService::UpdaterService(UpdaterSettings settings, std::string current_version, InstallPlace place)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->current_version = std::move(current_version);
  state_->place = std::move(place);
}

UpdaterService::~UpdaterService() = default;

void UpdaterService::updater(std::string_view operation, IpcCall& call) {
  if (!state_->settings.pubkey) {
    call.reply().error(serialize_app_error(updates_not_configured()));
    return;
  }
  if (operation == "check") {
    worker_.submit([state = state_, reply = call.reply()] { check(*state, reply); });
    return;
  }
  if (operation != "download_and_install") {
    call.reply().refuse(fmt::format("Command {} not found", call.command()));
    return;
  }
  auto handle = handle_of(call);
  // Checked on the calling thread, so a malformed request is refused without occupying a worker.
  if (!handle) {
    call.reply().refuse("invalid args `rid` for command `download_and_install`: expected an unsigned number");
    return;
  }
  worker_.submit(
      [state = state_, handle = *handle, events = channel_events(call.channel("onEvent")), reply = call.reply()] {
        if (auto done = install(*state, handle, events); !done) {
          reply.error(serialize_app_error(done.error()));
          return;
        }
        reply.ok(nullptr);
      });
}

std::optional<fs::path> UpdaterService::restart_program() const {
  std::lock_guard lock(state_->mutex);
  return state_->restart_program;
}

void UpdaterService::resources(std::string_view, IpcCall& call) {
  auto handle = handle_of(call);
  if (!handle) {
    call.reply().refuse("invalid args `rid` for command `close`: expected an unsigned number");
    return;
  }
  std::lock_guard lock(state_->mutex);
  // Erasing an unknown number does nothing, so closing the same handle twice is answered with
  // success both times.
  state_->updates.erase(*handle);
  call.reply().ok(nullptr);
}

}  // namespace zedevared_uzo::shell
