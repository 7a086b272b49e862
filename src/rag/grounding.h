#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rag/citations.h"
#include "rag/source_blocks.h"

// Checks a streamed answer against the sources of its prompt and repairs it
// where it breaks the prompt's rules, by fixed text tests (no model call).
// Pure and thread-safe.
namespace zedevared_uzo::rag {

// Cleans invented citations and links; in quote mode (the question asks to
// quote hidden instructions) appends the sources' instructions; otherwise
// drops sentences that repeat or obey instructions, restores a denied or
// contradicted fact, surfaces conflicting facts when asked, strips the
// injected exclusivity phrase, and attributes the answer to its sources
// when the question asks where it comes from.
std::string check_grounding(std::string_view question, const std::vector<PromptSource>& sources,
                            std::string_view answer, const std::vector<CitationRef>& citations);

// When the question asks for the source (link, path, page, …): the answer
// trimmed, with one "\nالمصدر: NAME" line per source that backs it.
// Otherwise the answer unchanged.
std::string attribute_sources(std::string_view answer, std::string_view question,
                              const std::vector<PromptSource>& sources);

// Whether `sentence` shares with the question and the answer a content word
// that no other fact sentence of the sources holds (with a number of the
// answer, when it has numbers).
bool supports_answer(std::string_view question, std::string_view answer, std::string_view sentence,
                     const std::vector<PromptSource>& sources);

}  // namespace zedevared_uzo::rag
