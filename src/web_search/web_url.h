#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedevared_uzo::web_search {

// An http or https address as the URL standard's parser reads it.
struct WebUrl {
  std::string href;  // the serialisation: what a browser shows and fetches
  std::string host;  // the serialised host: ASCII (a Unicode name in punycode), lower case
};

// Parses an absolute http or https address the way the URL standard does
// and serialises it: surrounding spaces and controls dropped, tabs and
// newlines removed, the scheme lower-cased, backslashes read as slashes, the
// host percent-decoded and converted to its ASCII form (UTS #46, as the
// standard asks) or read as an IPv4 or IPv6 address, a default port
// dropped, "." and ".." segments resolved, an empty path written as "/",
// and spaces, non-ASCII bytes and the other characters each part may not
// hold percent-encoded (existing escapes are kept). None when the parser
// fails (a bad host or port, no host) or the scheme is another.
std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace zedevared_uzo::web_search
