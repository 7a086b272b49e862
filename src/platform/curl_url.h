#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace zedevared_uzo::platform {

// A URL parsed by curl, freed with its handle.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL; none when curl has no such part.
inline std::optional<std::string> curl_url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace zedevared_uzo::platform
