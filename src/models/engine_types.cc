/*
 * Shared support for running model servers: enum names, JSON status, ownership of a server process
 * with its credential, and text helpers for requests and messages. Credential text is overwritten
 * before it is released, and each move leaves the source without it, so only one object cleans up.
 * Messages pass through redaction before they are shortened.
 */
#include "models/engine_types.h"

#include <system_error>
#include <utility>

#include "core/text.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

std::shared_ptr<spdlog::logger> engine_log() { return log::get("zedevared_uzo::models::engine"); }
std::shared_ptr<spdlog::logger> install_log() { return log::get("zedevared_uzo::models::engine_install"); }

std::string_view role_text(ServerRole role) { return role == ServerRole::kChat ? "chat" : "embedding"; }
std::string_view role_title(ServerRole role) { return role == ServerRole::kChat ? "Chat" : "Embedding"; }

std::string_view to_string(EngineBackend backend) {
  switch (backend) {
    case EngineBackend::kCpu:
      return "cpu";
    case EngineBackend::kVulkan:
      return "vulkan";
    case EngineBackend::kMetal:
      return "metal";
  }
  // Reached only by a value outside the enumerators, which is reported as "cpu".
  return "cpu";
}

// Matches exactly and by case: "cpu" parses, while "CPU" gives nullopt, so the caller must handle
// unknown names.
std::optional<EngineBackend> parse_engine_backend(std::string_view name) {
  if (name == "cpu") return EngineBackend::kCpu;
  if (name == "vulkan") return EngineBackend::kVulkan;
  if (name == "metal") return EngineBackend::kMetal;
  return std::nullopt;
}

Json to_json(const ServerInfo& info) {
  Json j = Json::object();
  j["modelKey"] = info.model_key;
  j["port"] = info.port;
  return j;
}

Json to_json(const EngineStatus& status) {
  Json j = Json::object();
  j["available"] = status.available;
  j["ready"] = status.ready;
  j["binary"] = or_null(status.binary);
  j["backend"] = to_string(status.backend);
  // An absent server becomes an explicit null, so the key is present in either case.
  j["chat"] = status.chat ? to_json(*status.chat) : Json(nullptr);
  j["embedding"] = status.embedding ? to_json(*status.embedding) : Json(nullptr);
  return j;
}

RunningServer& RunningServer::operator=(RunningServer&& other) noexcept {
  if (this == &other) return *this;
  // Releases what this object holds first; otherwise the old credential file would stay on disk
  // once its path is overwritten.
  discard();
  child = std::move(other.child);
  model_key = std::move(other.model_key);
  model_path = std::exchange(other.model_path, fs::path());
  context = other.context;
  threads = other.threads;
  credential = std::exchange(other.credential, std::string());
  // Emptying the source path matters: the source's destructor runs discard() too and would delete
  // the file this object now owns.
  credential_file = std::exchange(other.credential_file, fs::path());
  port = other.port;
  backend = other.backend;
  return *this;
}

RunningServer::~RunningServer() { discard(); }

void RunningServer::discard() {
  if (!credential_file.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing; a failed removal is ignored and
    // the path is forgotten all the same.
    fs::remove(credential_file, ec);
    credential_file.clear();
  }
  if (!credential.empty()) platform::secure_zero(credential.data(), credential.size());
  credential.clear();
  child.reset();
}

namespace {

// Zeroes a text's whole buffer, not only its current size: a moved-from or
// shortened text may keep bytes past it.
void zero_whole_buffer(std::string& text) noexcept {
  // Growing to the existing capacity does not reallocate, so the same buffer gets zeroed. The text
  // ends up full of zero bytes, not empty.
  text.resize(text.capacity());
  platform::secure_zero(text.data(), text.size());
}

}  // namespace

// A moved-from optional still holds a string, so the source is wiped to clear leftover bytes and
// become empty.
Credential::Credential(Credential&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Credential& Credential::operator=(const Credential& other) {
  if (this != &other) {
    // Wiping comes before the copy so the old bytes are zeroed before assignment can free or reuse
    // their buffer.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

Credential& Credential::operator=(Credential&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Credential::wipe() noexcept {
  if (!text_) return;
  zero_whole_buffer(*text_);
  text_.reset();
}

CredentialHeaderWipe::~CredentialHeaderWipe() {
  for (auto& [name, value] : request_.headers) {
    // Header names are compared in lowercase, so "Authorization" matches too. The header stays in
    // the list with a zeroed value.
    if (ascii_lowercase(name) == "authorization") zero_whole_buffer(value);
  }
}

platform::HttpRequest local_request(const LocalEndpoint& endpoint, std::string_view path) {
  platform::HttpRequest request;
  request.method = "POST";
  std::string_view base = endpoint.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The path must bring its own leading slash: "base//" and "/v1" join as "base/v1".
  request.url = std::string(base) + std::string(path);
  if (endpoint.credential) request.headers.emplace_back("Authorization", "Bearer " + *endpoint.credential);
  return request;
}

std::string redact_credential(std::string text, const std::optional<std::string>& credential) {
  // Texts of up to 7 characters are not searched for, which also rules out an empty needle that
  // would match everywhere.
  if (!credential || credential->size() <= 7) return text;
  size_t at = 0;
  while ((at = text.find(*credential, at)) != std::string::npos) {
    text.replace(at, credential->size(), "[redacted]");
    // Resumes after the marker; a credential such as "redacted" would otherwise match inside it
    // forever.
    at += std::string_view("[redacted]").size();
  }
  return text;
}

std::string sanitize_engine_message(std::string_view text, const std::optional<std::string>& credential) {
  // Redaction must precede the cut, since a credential split at the limit would no longer match
  // and its first part would remain.
  std::string out = redact_credential(std::string(text), credential);
  // Cut after 400 characters (scalar values), on a character boundary.
  out.resize(utf8_prefix_bytes(out, 400));
  return out;
}

std::string last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Drops the carriage return of a CRLF ending only; one at the end of an unterminated last line
    // is kept.
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // With "a\nb\nc\n" and count 2, three lines are found, first is 1 and the result is "b\nc". The
  // final newline adds no empty line, and count 0 yields an empty text.
  const size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace zedevared_uzo::models
