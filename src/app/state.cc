#include "app/state.h"

#include <atomic>

namespace zedevared_uzo::state {

namespace {
std::atomic<AppState*> g_state{nullptr};
}

bool place_state(std::unique_ptr<AppState> state) {
  AppState* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, state.get())) return false;
  state.release();  // lives for the rest of the process
  return true;
}

AppState* current_state() { return g_state.load(); }

}  // namespace zedevared_uzo::state
