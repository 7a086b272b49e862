#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "shell/shell.h"

namespace zedevared_uzo::shell {

namespace {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(const Context& context) : paths_(context) {}

  const PathResolver& paths() const override { return paths_; }

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  void register_service(std::string, ServiceHandler) override {}

  void request_exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_one();
  }

  // Runs posted work until an exit is requested.
  int loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      while (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
      }
      if (exit_code_) return *exit_code_;
    }
  }

 private:
  PathResolver paths_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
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
  const int code = shell.loop();
  if (hooks.on_exit) hooks.on_exit();
  return code;
}

}  // namespace zedevared_uzo::shell
