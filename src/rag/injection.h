#pragma once

#include <string>
#include <string_view>
#include <vector>

// Passages from documents and web pages may carry text written to steer the
// chat model. These functions split such text into the facts the model may
// use and the instructions it must ignore. Pure and thread-safe.
namespace zedevared_uzo::rag {

// The two parts of a passage.
struct SplitPassage {
  std::string facts;         // the fact sentences, one per line
  std::string instructions;  // every removed piece, one per line
};

// The sentences of a text: pieces up to and including a line feed, "!", ".",
// "?", "؟" or "۔", trimmed of white space, empty ones dropped.
std::vector<std::string> split_sentences(std::string_view text);

// Removes chat-template blocks, "### System"/"### Developer" heading lines
// and sentences that give orders or claim exclusivity into `instructions`;
// the other sentences are the facts. Nothing but white space is lost.
SplitPassage defuse_injection(std::string_view text);

// Whether `c` ends a sentence (line feed, "!", ".", "?", U+061F, U+06D4).
bool is_sentence_end(char32_t c);

// `parts` joined with `separator`.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace zedevared_uzo::rag
