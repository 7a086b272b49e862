#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.h"

namespace zedevared_uzo::app {

// What a call answered, as the page would see it.
struct Answered {
  enum class Kind { kOk, kError, kRefused } kind = Kind::kRefused;
  Json value;  // the result, the error record, or the refusal text as a string
};

// A reply that can be waited on; for tests and the command harness.
class TestReply final : public Reply {
 public:
  void ok(Json value) override { set({Answered::Kind::kOk, std::move(value)}); }
  void error(Json record) override { set({Answered::Kind::kError, std::move(record)}); }
  void refuse(std::string text) override { set({Answered::Kind::kRefused, Json(std::move(text))}); }

  // Waits for the answer (at most `timeout`; a missing answer is a refusal
  // saying so).
  Answered wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (future_.wait_for(timeout) != std::future_status::ready) {
      return {Answered::Kind::kRefused, Json("no answer in time")};
    }
    return future_.get();
  }
  bool answered() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  void set(Answered a) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(a));
  }
  std::mutex mutex_;
  bool done_ = false;
  std::promise<Answered> promise_;
  std::shared_future<Answered> future_ = promise_.get_future().share();
};

// A channel that keeps what was sent.
class RecordingChannel final : public Channel {
 public:
  void send(const Json& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

}  // namespace zedevared_uzo::app
