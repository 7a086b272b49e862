#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Removes what a model invents in an answer: source numbers that name no
// cited source and links that lead nowhere the sources lead. Pure.
namespace zedevared_uzo::rag {

// One citation of a reply.
struct CitationRef {
  uint64_t index = 0;              // the source number
  std::optional<std::string> url;  // a web source's address
};

// Drops "[N]" markers (1 to 4 ASCII digits) whose N is no citation index,
// writes kept ones without leading zeros, and drops http(s) links that lead
// elsewhere than a citation url: a kept link has the url's scheme and host
// (compared whole, letter case aside) and a path that is a prefix of the
// url's or extends it. With no
// citations the answer comes back unchanged.
std::string clean_citations(std::string_view answer, const std::vector<CitationRef>& citations);

}  // namespace zedevared_uzo::rag
