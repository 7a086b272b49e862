#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/serial_worker.h"
#include "shell/shell.h"

namespace zedevared_uzo::shell {

namespace {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(const Context& context) : paths_(context) {}

  const PathResolver& paths() const override { return paths_; }

  void post(std::function<void()> work) override { posted_.submit(std::move(work)); }

  void register_service(std::string, ServiceHandler) override {}

  void request_exit(int code) override {
    if (!exit_requested_.exchange(true)) exit_code_.set_value(code);
  }

  // Waits for an exit request, then for the work posted before it.
  int wait_for_exit() {
    const int code = exit_code_.get_future().get();
    posted_.stop();
    return code;
  }

 private:
  PathResolver paths_;
  SerialWorker posted_{"rz-posted"};
  std::atomic<bool> exit_requested_{false};
  std::promise<int> exit_code_;
};

}  // namespace

int run_headless(Context context, Hooks hooks) {
  // SIGINT and SIGTERM end the loop. Threads started earlier may take the
  // signal, so the handler only writes to a pipe that a watcher reads.
  static int wake_pipe[2] = {-1, -1};
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC) != 0) return 101;
  struct sigaction action {};
  action.sa_handler = [](int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  HeadlessShell shell(context);
  std::thread watcher([&shell] {
    char byte;
    while (::read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    shell.request_exit(0);
  });
  watcher.detach();

  if (hooks.setup) {
    if (auto ok = hooks.setup(shell); !ok) {
      const std::string text = to_string(ok.error());
      log::get("zedevared_uzo")->error("setup failed: {}", text);
      std::fprintf(stderr, "error while running %s: setup failed: %s\n", context.product_name.c_str(), text.c_str());
      return 101;
    }
  }
  const int code = shell.wait_for_exit();
  // The exit hook reaps engines; it runs on a worker, as in the window.
  SerialWorker exit_worker("rz-exit");
  if (hooks.on_exit) exit_worker.submit(hooks.on_exit);
  exit_worker.stop();
  return code;
}

}  // namespace zedevared_uzo::shell
