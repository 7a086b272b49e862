#include "shell/updater_service.h"

#include <map>
#include <mutex>

#include "core/blocking_pool.h"
#include "core/json.h"

namespace zedevared_uzo::shell {

struct UpdaterService::State {
  UpdaterSettings settings;
  std::string current_version;
  std::mutex mutex;
  std::map<uint64_t, FoundUpdate> updates;  // guarded by mutex
  uint64_t next_handle = 1;                 // guarded by mutex
  BlockingPool worker{1};

  uint64_t keep(FoundUpdate update) {
    std::lock_guard lock(mutex);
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
  answer["rid"] = state.keep(std::move(**found));
  reply.ok(answer);
}

std::optional<uint64_t> handle_of(const IpcCall& call) {
  auto rid = call.args().find("rid");
  if (rid == call.args().end() || !rid->is_number_unsigned()) return std::nullopt;
  return rid->get<uint64_t>();
}

}  // namespace

UpdaterService::UpdaterService(UpdaterSettings settings, std::string current_version)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->current_version = std::move(current_version);
}

UpdaterService::~UpdaterService() = default;

void UpdaterService::updater(std::string_view operation, IpcCall& call) {
  if (!state_->settings.pubkey) {
    call.reply().error(serialize_app_error(message_error(kUpdatesNotConfigured)));
    return;
  }
  if (operation == "check") {
    state_->worker.submit([state = state_, reply = call.reply()] { check(*state, reply); });
    return;
  }
  // Installing is not built yet: nothing is downloaded or unpacked.
  call.reply().error(serialize_app_error(message_error("installing updates is not available in this build")));
}

void UpdaterService::resources(std::string_view, IpcCall& call) {
  auto handle = handle_of(call);
  if (!handle) {
    call.reply().refuse("invalid args `rid` for command `close`: expected an unsigned number");
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->updates.erase(*handle);
  call.reply().ok(nullptr);
}

}  // namespace zedevared_uzo::shell
