#pragma once

#include <sys/socket.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/result.h"

namespace zedevared_uzo::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  // HTTPS everywhere; plain HTTP only to loopback hosts (127.0.0.0/8,
  // localhost, ::1). Checked for the first address and every redirect.
  bool https_only_outside_loopback = true;
  // Redirects followed before giving up; 0 answers the 3xx itself.
  int max_redirects = 10;
  // Whether the proxy named by the environment is used (never for loopback).
  bool use_proxy = true;
  // Connect-to rules ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", empty parts
  // match anything): the connection goes there; the URL and Host stay.
  std::vector<std::string> connect_to;
  // Asked with every address about to be connected to, after resolution. It
  // may rewrite the address in place (same family and length); false refuses
  // the connection, which then fails as a transport error.
  std::function<bool(sockaddr* address, socklen_t length)> on_open_socket;
  // A CA bundle to verify servers with, in place of the system's; empty: the
  // system's.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Limit for the whole request, redirects included; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit for a silence: the transfer fails (an Http error) when no byte of
  // the answer, head or body, has come for this long since the request went
  // out or since the last byte; none: no limit.
  std::optional<std::chrono::milliseconds> stall_limit;
};

struct HttpResponseHead {
  long status = 0;
  std::string reason;                      // the status line's reason phrase
  std::optional<uint64_t> content_length;  // as the response states it
  HttpHeaders headers;                     // names lower-cased
  std::string url;                         // the final address, after redirects

  const std::string* header(std::string_view lower_name) const;
};

// The standard reason phrase of a status code, for error messages; empty
// for a code without one here.
std::string_view reason_phrase(long status);

// The failure of a 4xx or 5xx answer: "HTTP status client error (404 Not
// Found) for url (<address>)", the phrase the server sent or else the
// standard one.
AppError http_status_error(const HttpResponseHead& head);

// True when a transfer failed because the connection could not be made or
// broke: refused, closed before or during the answer, or reset. A timeout,
// a stop or an error status is none of these.
bool is_connection_lost(const AppError& error);

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// What a data handler wants after a piece of the body: more, or the end of
// the transfer here (the rest of the body is not read; stream() succeeds).
enum class StreamControl { kContinue, kStop };

// The process's HTTP transport (libcurl, driven through its multi interface so
// that a cancellation wakes a waiting transfer at once). Thread-safe: each
// request runs on the calling thread with a handle of its own.
class HttpClient {
 public:
  // Called once with the final response's head before any body bytes.
  using HeadHandler = std::function<Status(const HttpResponseHead&)>;
  // Called for each piece of the body; an error aborts the transfer and is
  // returned by stream() unchanged, kStop ends it without an error.
  using DataHandler = std::function<Result<StreamControl>(std::string_view)>;
  // A data handler that always reads the whole body.
  using PieceHandler = std::function<Status(std::string_view)>;

  // Fails when an option cannot be used (a user agent with control characters).
  static Result<std::shared_ptr<HttpClient>> build(HttpClientOptions options);

  // Sends the request and streams the response. A cancelled token ends the
  // transfer with the coded error "cancelled". Transport failures are Http
  // errors; a refused address is an Http error with code 0.
  Result<HttpResponseHead> stream(const HttpRequest& request, const CancellationToken* token,
                                  const HeadHandler& on_head, const DataHandler& on_data) const;
  Result<HttpResponseHead> stream(const HttpRequest& request, const CancellationToken* token,
                                  const HeadHandler& on_head, const PieceHandler& on_piece) const;

  // The whole response in memory; a body longer than `max_body` fails.
  Result<HttpResponse> fetch(const HttpRequest& request, const CancellationToken* token = nullptr,
                             size_t max_body = SIZE_MAX) const;

  const HttpClientOptions& options() const { return options_; }

  // Checks an address against the scheme policy; returns the lower-case scheme.
  Result<std::string> check_url(std::string_view url) const;

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions options_;
};

// True for localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace zedevared_uzo::platform
