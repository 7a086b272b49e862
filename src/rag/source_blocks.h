#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The sources of a grounded prompt: each passage or web result becomes one
// tagged block inside a single element marked as untrusted data, its hidden
// instructions set apart in an element marked as ignored. Pure and
// thread-safe.
namespace zedevared_uzo::rag {

// One source of the prompt.
struct PromptSource {
  uint64_t id = 0;      // the number shown to the model, from 1
  std::string type;     // "document" or "web"
  std::string title;    // document name or web page title
  std::string locator;  // "صفحة N" for a paged passage, the address of a web page, or empty
  std::string text;     // the passage or the page text
};

// "<source id=… type=… title=… locator=…>\n<facts>\n…\n</facts>\n
// [<instructions ignored="1">\n…\n</instructions>\n]</source>\n".
std::string format_source_block(const PromptSource& source);

// The user text, then "\n\n<data untrusted=\"1\">\n", every block and
// "</data>"; the user text alone when there are no sources.
std::string build_grounded_prompt(std::string_view user_text, const std::vector<PromptSource>& sources);

// Replaces the control tokens of the chat templates in use (ChatML, Llama 2,
// Zephyr, Gemma, the end-of-text markers and Alpaca-style headings) by "‹›".
std::string neutralize_template_tokens(std::string_view text);

// Turns the "<" opening any of the prompt wrapper's own tags (data, source,
// facts, instructions; opening or closing, any case) into "‹", so a passage
// cannot close its wrapper. Other "<" pass.
std::string defuse_wrapper_tags(std::string_view text);

// "&" -> "&amp;", '"' -> "&quot;", "<" -> "&lt;", line feed -> space.
std::string escape_attribute(std::string_view text);

}  // namespace zedevared_uzo::rag
