/*
 * Extracts a PDF's text page by page by running a separate helper program under address space, CPU
 * and wall time limits. The helper's piped output passes piece by piece through a frame reader,
 * which gathers page texts, an error or an end mark and can stop the reading early. Only when the
 * pipe reaches its end do the exit status and the gathered frames together decide between pages
 * and an error. One deadline covers both reading the pipe and waiting for the exit.
 */
#include <csignal>

#include "core/text.h"
#include "platform/file_read.h"
#include "platform/process.h"
#include "rag/extract_parts.h"
#include "rag/pdf/protocol.h"

namespace zedevared_uzo::rag {

namespace proto = pdf_protocol;

namespace {

// Checked against the length in the header, so a longer error frame is refused before its body is
// gathered: 4096 passes, 4097 breaks the protocol.
constexpr uint64_t kMaxErrorLength = 4096;

// Takes the helper's frames as they arrive and stops the reading at the
// text limit or at a frame that breaks the protocol.
class FrameReader {
 public:
  explicit FrameReader(uint64_t max_text) : max_text_(max_text) {}

  // Pieces may cut frames anywhere, so the state between calls lives in the members. With 10 body
  // bytes outstanding, a piece of 6 and then one of 8 give 6 and 4 to the body, and the last 4
  // start the next header. False tells the caller to stop reading.
  bool consume(std::string_view piece) {
    received = received || !piece.empty();
    while (!piece.empty()) {
      if (!in_body_) {
        if (!take_header(piece)) return false;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, piece.size()));
      body_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      remaining_ -= n;
      if (remaining_ == 0) finish_frame();
    }
    return !broken_;
  }

  std::vector<std::string> pages;
  std::optional<std::pair<char, std::string>> error;
  bool done = false;
  // Lets finish_helper tell a loader failure from a helper that ran and itself exited with 127.
  bool received = false;  // any byte at all
  bool too_large = false;
  bool broken = false;

 private:
  bool take_header(std::string_view& piece) {
    // The kind byte fixes the header's size: kind and 8 length bytes make 9, and an error frame
    // has its error kind between them, making 10. When the header is split, the kind comes from
    // the part already kept; otherwise piece[0] exists because consume passes no empty piece.
    const size_t header_size = (header_.empty() ? piece[0] : header_[0]) == proto::kError ? 10 : 9;
    const size_t n = std::min(header_size - header_.size(), piece.size());
    header_.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (header_.size() < header_size) return true;
    kind_ = header_[0];
    error_kind_ = header_size == 10 ? header_[1] : 0;
    remaining_ = proto::read_length(std::string_view(header_).substr(header_size - 8));
    header_.clear();
    // A done or error frame must be the last one; whatever complete header follows it breaks the
    // protocol.
    if (done || error || (kind_ != proto::kPage && kind_ != proto::kError && kind_ != proto::kDone) ||
        (kind_ == proto::kError && remaining_ > kMaxErrorLength) || (kind_ == proto::kDone && remaining_ != 0)) {
      broken_ = broken = true;
      return false;
    }
    if (kind_ == proto::kPage && text_bytes_ + remaining_ > max_text_) {
      too_large = true;
      return false;
    }
    text_bytes_ += kind_ == proto::kPage ? remaining_ : 0;
    in_body_ = true;
    // An empty frame must end here: consume's loop stops when the piece runs out, so a final done
    // frame would otherwise go unnoticed.
    if (remaining_ == 0) finish_frame();
    return true;
  }

  void finish_frame() {
    in_body_ = false;
    // Converted only once the body is complete, so a character split between two pieces stays
    // whole.
    if (kind_ == proto::kPage) pages.push_back(utf8_lossy(body_));
    if (kind_ == proto::kError) error.emplace(error_kind_, utf8_lossy(body_));
    if (kind_ == proto::kDone) done = true;
    body_.clear();
  }

  uint64_t max_text_;
  uint64_t text_bytes_ = 0;
  // Holds a partial header between pieces and is empty whenever a new header is due.
  std::string header_;
  bool in_body_ = false;
  bool broken_ = false;
  char kind_ = 0;
  char error_kind_ = 0;
  uint64_t remaining_ = 0;
  std::string body_;
};

AppError crashed() { return coded_error(kParseFailed, "PDF parser crashed"); }

// The helper never ran: its file is missing or not executable, or the
// dynamic loader ended it with status 127 before it wrote anything (a
// library it links, such as the PDF library, is not installed).
constexpr int kLoaderFailureStatus = 127;
AppError could_not_start(std::string_view reason) {
  std::string message = "PDF helper could not start";
  if (!reason.empty()) message += std::string(": ") + std::string(reason);
  return coded_error(kParseFailed, message);
}
AppError timed_out() { return coded_error(kParseFailed, "PDF parser timed out"); }

// Kinds other than these two, unknown ones included, are reported as a PDF error.
AppError helper_error(char kind, const std::string& description) {
  if (kind == proto::kIoError) return coded_error(kParseFailed, "IO error: " + description);
  if (kind == proto::kFormatError) return coded_error(kParseFailed, "Formating error: " + description);
  return coded_error(kParseFailed, "PDF error: " + description);
}

// The outcome once the helper closed its output: how it ended decides.
Result<std::vector<std::string>> finish_helper(platform::ChildProcess& helper, FrameReader& frames,
                                               std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The deadline may have passed during the reading, so a negative rest becomes a zero wait.
  auto status = helper.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return fail(std::move(status.error()));
  if (!*status) {
    (void)helper.kill();
    return fail(timed_out());
  }
  const platform::ExitStatus& end = **status;
  // The system sends SIGXCPU when the CPU limit is used up, so this counts as a timeout, not a
  // crash.
  if (end.signaled && end.value == SIGXCPU) return fail(timed_out());
  if (!end.signaled && end.value == kLoaderFailureStatus && !frames.received) {
    return fail(could_not_start("a library it needs may be missing (" + end.to_text() + ")"));
  }
  // Checked before the frames: a bad exit discards even a complete set of pages or a reported
  // error.
  if (end.signaled || end.value != 0) return fail(crashed());
  if (frames.error) return fail(helper_error(frames.error->first, frames.error->second));
  // A zero exit without the done frame means the output may be cut short, so the pages so far are
  // not returned.
  if (!frames.done) return fail(crashed());
  return std::move(frames.pages);
}

// The page texts as the helper sends them, one per page in page order.
Result<std::vector<std::string>> run_helper(const fs::path& path, const ExtractOptions& options) {
  platform::SpawnOptions spawn;
  spawn.program = options.pdf_helper;
  spawn.args = {path.string()};
  spawn.address_space_limit = options.limits.pdf_address_space;
  spawn.cpu_seconds_limit = options.limits.pdf_cpu_seconds;
  auto child = platform::spawn_process_with_output_pipe(std::move(spawn));
  if (!child) return fail(could_not_start(to_string(child.error())));
  const auto deadline = std::chrono::steady_clock::now() + options.limits.pdf_wall_time;
  FrameReader frames(options.limits.max_text_bytes);
  auto end = child->output.read(deadline, [&frames](std::string_view piece) { return frames.consume(piece); });
  // Without end of file the helper may still be running, so it is killed before any of the errors
  // below is returned.
  if (!end || *end != platform::OutputPipe::End::kEndOfFile) {
    (void)child->process->kill();
    (void)child->process->wait_for(std::chrono::seconds(5));
    if (!end) return fail(std::move(end.error()));
    if (*end == platform::OutputPipe::End::kTimedOut) return fail(timed_out());
    return fail(frames.too_large ? text_too_large(options.limits.max_text_bytes) : crashed());
  }
  return finish_helper(*child->process, frames, deadline);
}

}  // namespace

Result<std::vector<PageText>> extract_pdf_pages(const fs::path& path, const ExtractOptions& options) {
  {
    // Io errors and anything but a regular file fail here, before a helper runs.
    auto file = platform::RegularFile::open(path);
    if (!file) return fail(std::move(file.error()));
  }
  auto texts = run_helper(path, options);
  if (!texts) return fail(std::move(texts.error()));
  std::vector<PageText> pages;
  for (size_t i = 0; i < texts->size(); ++i) {
    std::string& text = (*texts)[i];
    // Blank pages are dropped but still counted: if the second of three is blank, the results are
    // numbered 1 and 3.
    if (trim_white_space(text).empty()) continue;
    pages.push_back({static_cast<uint32_t>(i + 1), std::move(text)});
  }
  if (pages.empty()) return fail(coded_error(kNoText, "PDF has no extractable text (scanned image?)"));
  return pages;
}

}  // namespace zedevared_uzo::rag
