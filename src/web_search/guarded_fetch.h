#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "platform/http_client.h"
#include "web_search/fetch_env.h"
#include "web_search/ip_address.h"

namespace zedevared_uzo::web_search {

// Why a guarded web request failed; shown by name (fetch_error_text).
enum class FetchError {
  kMalformed,
  kScheme,
  kCredentials,
  kLocalName,
  kPrivateAddress,
  kDnsFailed,
  kDowngrade,
  kTooManyRedirects,
};

std::string_view fetch_error_text(FetchError error);

template <class T>
using FetchResult = std::expected<T, FetchError>;

using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, pairs in order.
std::string encode_form(const Form& form);

// One hop's address after the URL and host checks, before resolution.
struct CheckedUrl {
  std::string url;   // as parsed and serialised
  std::string host;  // normalised: no brackets, no trailing dots, lower case
  std::optional<IpAddress> literal;
  int port = 0;
  bool https = false;
};

// The host-name and address-literal rules of a normalised host: its address
// when it is a literal (digit strings read as 32-bit IPv4 numbers), nothing
// for a name still to resolve.
FetchResult<std::optional<IpAddress>> check_host(const std::string& host);

// The URL, scheme, credentials, host-name and address-literal rules of one
// hop. `previous_https`: whether the hop before was https (none for the first).
FetchResult<CheckedUrl> check_url(std::string_view url, std::optional<bool> previous_https);

struct FetchRequest {
  std::string url;
  std::optional<Form> form;  // sent as a POST by the first request only
  std::chrono::milliseconds timeout{8'000};
  size_t limit = 2'000'000;
  // Seen with a 2xx head before any of the body; false: the body is not read.
  std::function<bool(const platform::HttpResponseHead&)> accept_head;
};

struct FetchedBody {
  platform::HttpResponseHead head;
  std::string body;  // at most `limit` bytes; empty when the head was not accepted
  bool accepted = true;
};

// One guarded request with its redirects, each hop checked again and its
// connection pinned to the address that was checked; then at most `limit`
// bytes of the final 2xx body. A cancelled token ends it at once (as
// "dns-failed"; callers check their token).
FetchResult<FetchedBody> fetch_text(const FetchRequest& request, const FetchEnv& env, const CancellationToken* token);

}  // namespace zedevared_uzo::web_search
