#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace zedevared_uzo::testing {

// A stand-in file host on 127.0.0.1 (model files, engine archives). It
// serves one file at one path, and can be told how to misbehave. Every knob may be changed between requests.
class ModelHost {
 public:
  enum class Range {
    kHonour,             // 206 from the asked offset, with a matching Content-Range
    kIgnore,             // 200 with the whole file
    kNoContentRange,     // 206 without Content-Range
    kWrongContentRange,  // 206 whose Content-Range starts one byte later
  };
  struct Behaviour {
    Range range = Range::kHonour;
    bool send_length = true;                  // false: chunked, no Content-Length
    int status = 0;                           // when set: answer it with an empty body
    size_t drop_after = SIZE_MAX;             // close the connection after this many body bytes
    size_t end_after = SIZE_MAX;              // end the (chunked) body cleanly after this many bytes
    std::chrono::milliseconds head_delay{0};  // before the head is sent
    std::chrono::milliseconds drip{0};        // pause between pieces of 1 KiB
    size_t extra = 0;                         // bytes sent after the file, as part of the body
    size_t stall_after = SIZE_MAX;            // after this many body bytes, send nothing more; the connection stays
  };

  // Serves `body` at `path` (and "/moved" redirects there).
  explicit ModelHost(std::string body, std::string path = "/model.gguf");
  ~ModelHost();

  void set(const Behaviour& behaviour);
  std::string url() const { return server_.url(path_); }
  std::string url(const std::string& path) const { return server_.url(path); }
  // The Range header of each request for the file ("" when absent).
  std::vector<std::string> ranges_seen() const;
  size_t requests() const;
  // Body bytes handed to the connections so far (streamed answers only).
  size_t bytes_sent() const { return bytes_sent_.load(); }
  const std::string& body() const { return body_; }

 private:
  // Sleeps unless the host is being stopped; false when it is.
  bool pause(std::chrono::milliseconds time);

  std::string body_;
  std::string path_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Behaviour behaviour_;
  std::vector<std::string> ranges_;
  std::atomic<size_t> bytes_sent_{0};
};

}  // namespace zedevared_uzo::testing
