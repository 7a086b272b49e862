/*
 * Answers each request for the file from a copy of the current behaviour, either as one whole body
 * or piece by piece through a streaming step that can drip, stall or drop. Handlers run on the
 * server's threads, so the behaviour, the recorded ranges and the stop flag share one mutex. All
 * waiting goes through pause(), which the destructor can cut short.
 */
#include "support/model_host.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace zedevared_uzo::testing {

namespace {

// The offset of "bytes=<k>-", or 0.
size_t range_offset(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0) return 0;
  try {
    // stoull stops at the dash, so "bytes=500-" gives 500; text without a number throws and ends
    // as 0.
    return std::stoull(header.substr(6));
  } catch (...) {
    return 0;
  }
}

}  // namespace

ModelHost::ModelHost(std::string body, std::string path) : body_(std::move(body)), path_(std::move(path)) {
  server_.server().Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // Built when the request comes, because the port is unknown until start() has bound it.
    res.set_header("Location", server_.url(path_));
  });
  server_.server().Get(path_, [this](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    // One copy serves the whole answer, even if set() is called meanwhile. The lock must end
    // before pause(), which takes the same mutex.
    Behaviour b;
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
      b = behaviour_;
    }
    // The answer is shaped here alone: the library must not apply the range.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (b.head_delay.count() > 0 && !pause(b.head_delay)) return;
    if (b.status != 0) {
      res.status = b.status;
      return;
    }
    size_t offset = 0;
    res.status = 200;
    if (!range.empty() && b.range != Range::kIgnore) {
      // substr() below throws for an offset past the end, so a 1000-byte body asked for
      // "bytes=2000-" uses 1000.
      offset = std::min(range_offset(range), body_.size());
      res.status = 206;
      // For a 1000-byte body and "bytes=400-", the header says 400-999/1000, or 401-999/1000 when
      // wrong; the body starts at byte 400 in both cases.
      const size_t first = b.range == Range::kWrongContentRange ? offset + 1 : offset;
      if (b.range != Range::kNoContentRange) {
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(body_.size() - 1) +
                                            "/" + std::to_string(body_.size()));
      }
    }
    // Shared, because the streaming callbacks run after this handler has returned. The cut counts
    // from the offset, and the extra bytes come after it.
    auto content = std::make_shared<std::string>(body_.substr(offset, b.end_after));
    content->append(b.extra, 'x');
    // end_after needs no test here: the content is already cut, and the length sent is that of the
    // cut content.
    if (b.send_length && b.drop_after == SIZE_MAX && b.stall_after == SIZE_MAX && b.drip.count() == 0 && b.extra == 0) {
      res.set_content(*content, "application/octet-stream");
      return;
    }
    // One piece from `at`: its size, 0 when the body is complete, or none
    // to drop the connection.
    const auto step = [this, content, b](size_t at, httplib::DataSink& sink) -> std::optional<size_t> {
      // Tested before completeness, so a chunked body whose drop_after equals its size is dropped
      // instead of finished.
      if (at >= b.drop_after) return std::nullopt;
      if (at >= b.stall_after) {
        // Silent until the host stops (or long after any client gave up).
        pause(std::chrono::minutes(5));
        return std::nullopt;
      }
      if (at >= content->size()) return 0;
      if (b.drip.count() > 0 && !pause(b.drip)) return std::nullopt;
      size_t piece = std::min<size_t>(b.drip.count() > 0 ? 1024 : 65536, content->size() - at);
      // Ends a piece exactly on a limit: with drop_after 70000, the pieces are 65536 and 4464
      // bytes. The subtractions cannot wrap, since both limits lie above `at` here.
      piece = std::min({piece, b.drop_after - at, b.stall_after - at});
      if (!sink.write(content->data() + at, piece)) return std::nullopt;
      bytes_sent_ += piece;
      return piece;
    };
    if (b.send_length) {
      res.set_content_provider(
          content->size(), "application/octet-stream",
          [step](size_t at, size_t, httplib::DataSink& sink) { return step(at, sink).has_value(); });
    } else {
      // Held by pointer because the callback's own captures are const, and the count must last
      // from call to call.
      auto sent = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("application/octet-stream", [step, sent](size_t, httplib::DataSink& sink) {
        const auto piece = step(*sent, sink);
        if (!piece) return false;
        // done() ends the chunked body properly; returning false would break the connection
        // instead.
        if (*piece == 0) sink.done();
        *sent += *piece;
        return true;
      });
    }
  });
  server_.start();
}

ModelHost::~ModelHost() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a pause() between its check and its sleep cannot miss the
    // wake-up. This must precede server_.stop(), which would otherwise wait out a stalled answer.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
}

bool ModelHost::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // wait_for returns the flag's value, so an already stopping host gives false at once.
  return !stopping_cv_.wait_for(lock, time, [this] { return stopping_; });
}

void ModelHost::set(const Behaviour& behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

std::vector<std::string> ModelHost::ranges_seen() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

size_t ModelHost::requests() const {
  std::lock_guard lock(mutex_);
  // Each request for the file adds one entry, with or without a Range header; "/moved" adds none.
  return ranges_.size();
}

}  // namespace zedevared_uzo::testing
