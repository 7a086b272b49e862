#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/ipc.h"
#include "shell/update_check.h"

namespace zedevared_uzo::shell {

// The page's self-updater ("updater": check, download_and_install) and its
// handles ("resources": close). Checks run on a worker thread of their own,
// never on the window's thread; a found update is kept under a handle number
// until the page closes it.
class UpdaterService {
 public:
  UpdaterService(UpdaterSettings settings, std::string current_version);
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  void updater(std::string_view operation, IpcCall& call);
  void resources(std::string_view operation, IpcCall& call);

  // The settings, the kept updates and the worker, shared with running work.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zedevared_uzo::shell
