#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_pool.h"
#include "shell/ipc.h"
#include "shell/update_check.h"
#include "shell/update_install.h"

namespace zedevared_uzo::shell {

// The page's self-updater ("updater": check, download_and_install) and its
// handles ("resources": close). Checks and installs run on worker threads of
// their own, never on the window's thread; a found update is kept under a
// handle number until the page closes it. An install replaces the folder of
// `place.program_dir` and reports its download on the call's "onEvent"
// channel: {"event": "Started", "data": {"contentLength": n or null}}, then
// {"event": "Progress", "data": {"chunkLength": n}} for each piece, then
// {"event": "Finished"}.
class UpdaterService {
 public:
  UpdaterService(UpdaterSettings settings, std::string current_version, InstallPlace place);
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  void updater(std::string_view operation, IpcCall& call);
  void resources(std::string_view operation, IpcCall& call);

  // After an installed update: the program to start in place of this one
  // (the new `rizuzavov` of the program folder). None before.
  std::optional<std::filesystem::path> restart_program() const;

  // The settings, the kept updates and the worker, shared with running work.
  struct State;

 private:
  std::shared_ptr<State> state_;
  // The jobs hold the state, so the state must not own their threads: the
  // last job would then join its own thread. Declared after the state, the
  // pool finishes its jobs and joins first. Two threads: a second install
  // reaches the installer (which refuses it) while the first still runs.
  BlockingPool worker_{2};
};

}  // namespace zedevared_uzo::shell
