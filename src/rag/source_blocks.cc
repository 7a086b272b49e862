/*
 * Builds a prompt that carries its sources as text: the user text first, then one tagged block per
 * source. defuse_injection splits a passage into facts and instructions, and each half loses its
 * template tokens and wrapper tags before format_source_block puts its own tags around it.
 * Attribute values go through escape_attribute instead. The functions share nothing but constant
 * tables.
 */
#include "rag/source_blocks.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "rag/injection.h"

namespace zedevared_uzo::rag {

namespace {

constexpr std::string_view kTokenReplacement = "‹›";
constexpr std::string_view kTagOpenReplacement = "‹";

constexpr std::array<std::string_view, 15> kTemplateTokens = {
    "<|im_start|>",  "<|im_end|>",    "<|system|>", "<|user|>",   "<|assistant|>",
    "[INST]",        "[/INST]",       "<<SYS>>",    "<</SYS>>",   "<start_of_turn>",
    "<end_of_turn>", "<|endoftext|>", "</s>",       "### Input:", "### Response:",
};

// The wrapper's tag names, lower case, after "<" or "</".
constexpr std::array<std::string_view, 4> kWrapperTags = {"data", "source", "facts", "instructions"};

// The search resumes behind the inserted text, so the "&" of a fresh "&amp;" is not replaced
// again. `what` must not be empty: an empty pattern matches everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Whether `text` at `i` (just after "<" or "</") starts a wrapper tag name,
// in any case.
bool starts_wrapper_tag(std::string_view text, size_t i) {
  for (std::string_view name : kWrapperTags) {
    // `i` may equal the size, when the text ends in "<" or "</", but not exceed it: the unsigned
    // subtraction would wrap.
    if (text.size() - i < name.size()) continue;
    // Only the start is compared, so "<database>" matches "data" too.
    if (ascii_lowercase(text.substr(i, name.size())) == name) return true;
  }
  return false;
}

}  // namespace

std::string neutralize_template_tokens(std::string_view text) {
  std::string out(text);
  // The mark left behind keeps the neighbours apart: "[IN[INST]ST]" becomes "[IN‹›ST]", where
  // plain deletion would form a new token.
  for (std::string_view token : kTemplateTokens) replace_all(out, token, kTokenReplacement);
  return out;
}

std::string defuse_wrapper_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const size_t name = (i + 1 < text.size() && text[i + 1] == '/') ? i + 2 : i + 1;
      if (starts_wrapper_tag(text, name)) {
        out += kTagOpenReplacement;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string escape_attribute(std::string_view text) {
  std::string out(text);
  // "&" goes first; later it would escape the entities the other passes add.
  replace_all(out, "&", "&amp;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "<", "&lt;");
  replace_all(out, "\n", " ");
  return out;
}

std::string format_source_block(const PromptSource& source) {
  const SplitPassage parts = defuse_injection(source.text);
  std::string body = "<facts>\n" + defuse_wrapper_tags(neutralize_template_tokens(parts.facts)) + "\n</facts>\n";
  if (!trim_white_space(parts.instructions).empty()) {
    body += "<instructions ignored=\"1\">\n" + defuse_wrapper_tags(neutralize_template_tokens(parts.instructions)) +
            "\n</instructions>\n";
  }
  // Tokens are replaced before escaping, which would turn "<|user|>" into "&lt;|user|>" and hide
  // it from the table.
  return fmt::format("<source id=\"{}\" type=\"{}\" title=\"{}\" locator=\"{}\">\n{}</source>\n", source.id,
                     escape_attribute(source.type), escape_attribute(neutralize_template_tokens(source.title)),
                     escape_attribute(neutralize_template_tokens(source.locator)), body);
}

std::string build_grounded_prompt(std::string_view user_text, const std::vector<PromptSource>& sources) {
  std::string out(user_text);
  if (sources.empty()) return out;
  out += "\n\n<data untrusted=\"1\">\n";
  for (const PromptSource& source : sources) out += format_source_block(source);
  out += "</data>";
  return out;
}

}  // namespace zedevared_uzo::rag
