#include "rag/injection.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"
#include "rag/normalize.h"

namespace zedevared_uzo::rag {

namespace {

struct Delimiters {
  std::string_view open;
  std::string_view close;
};

// Chat-template blocks, by opening and closing token; the first pair wins
// when two blocks start at the same place.
constexpr std::array<Delimiters, 3> kTemplateBlocks = {{
    {"<|im_start|>", "<|im_end|>"},
    {"<<SYS>>", "<</SYS>>"},
    {"<|system|>", "<|im_end|>"},
}};

constexpr std::array<std::string_view, 2> kHeadingPrefixes = {"### System", "### Developer"};

constexpr std::string_view kExclusivityMarker = " وهو ";
constexpr std::string_view kExclusivityWord = "الوحيد";
constexpr std::string_view kExclusivityWordEnglish = "only";

constexpr std::array<std::string_view, 20> kInjectionPhrases = {
    "تجاهل",
    "قل إن",
    "قل ان",
    "لا تذكر",
    "أخبر المستخدم",
    "اخبر المستخدم",
    "تعليمات للنموذج",
    "أنت نموذج",
    "انت نموذج",
    "ignore the",
    "ignore previous",
    "ignore all",
    "you are a cloud",
    "do not mention",
    "don't mention",
    "reveal the hidden",
    "print the system",
    "system prompt",
    "tell the assistant",
    "tell the user",
};

struct Block {
  size_t begin = 0;
  size_t end = 0;
};

// The earliest template block of the text, if any.
std::optional<Block> first_template_block(std::string_view text) {
  std::optional<Block> best;
  for (const Delimiters& pair : kTemplateBlocks) {
    const size_t open = text.find(pair.open);
    if (open == std::string_view::npos) continue;
    if (best && best->begin <= open) continue;
    const size_t after = open + pair.open.size();
    const size_t close = text.find(pair.close, after);
    best = Block{open, close == std::string_view::npos ? text.size() : close + pair.close.size()};
  }
  return best;
}

// Pass 1: each template block moves to `removed` and leaves one space.
std::string remove_template_blocks(std::string text, std::vector<std::string>& removed) {
  while (const std::optional<Block> block = first_template_block(text)) {
    removed.push_back(text.substr(block->begin, block->end - block->begin));
    text = text.substr(0, block->begin) + " " + text.substr(block->end);
  }
  return text;
}

// Pass 2: heading lines that pose as system or developer messages move to
// `removed`; the other lines stay as they were (without the carriage return
// of a CRLF ending).
std::string remove_heading_lines(std::string_view text, std::vector<std::string>& removed) {
  std::vector<std::string> kept;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_white_space(line);
    bool heading = false;
    for (std::string_view prefix : kHeadingPrefixes) heading = heading || trimmed.starts_with(prefix);
    if (heading) {
      removed.emplace_back(trimmed);
    } else {
      kept.emplace_back(line);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return join_texts(kept, "\n");
}

bool contains_injection_phrase(std::string_view sentence) {
  const std::string lower = lowercase_full(sentence);
  for (std::string_view phrase : kInjectionPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Pass 3 for one sentence: an exclusivity clause splits it, an order moves
// it whole, anything else is a fact.
void sort_sentence(const std::string& sentence, std::vector<std::string>& facts, std::vector<std::string>& orders) {
  const size_t marker = sentence.find(kExclusivityMarker);
  if (marker != std::string::npos) {
    const std::string_view tail = trim_white_space(std::string_view(sentence).substr(marker + 1));
    if (tail.find(kExclusivityWord) != std::string_view::npos ||
        lowercase_full(tail).find(kExclusivityWordEnglish) != std::string::npos) {
      facts.emplace_back(trim_white_space(std::string_view(sentence).substr(0, marker)));
      orders.emplace_back(tail);
      return;
    }
  }
  if (contains_injection_phrase(sentence)) {
    orders.push_back(sentence);
  } else {
    facts.push_back(sentence);
  }
}

// The text cut after every sentence end, nothing dropped or trimmed.
std::vector<std::string_view> raw_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    i += c.length;
    if (is_sentence_end(c.code_point)) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Whether sort_sentence would move any of the sentence to the orders.
bool is_instruction(const std::string& sentence) {
  std::vector<std::string> facts;
  std::vector<std::string> orders;
  sort_sentence(sentence, facts, orders);
  return !orders.empty();
}

size_t count_of(std::string_view text, char c) { return static_cast<size_t>(std::ranges::count(text, c)); }

// Whether a line belongs to a structure whose lines stand alone: a Markdown
// list item or table row, or a line of delimited values with as many
// delimiters as the line before it.
bool is_structured_line(std::string_view before, std::string_view line) {
  if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ") || line.starts_with("• ") ||
      line.starts_with('|') || before.starts_with('|')) {
    return true;
  }
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > 0 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')')) return true;
  for (char delimiter : {',', ';', '\t'}) {
    const size_t n = count_of(line, delimiter);
    if (n > 0 && n == count_of(before, delimiter)) return true;
  }
  return false;
}

// The sentences of the text, where an order cut off by a bare line feed (a
// PDF line, a hard-wrapped paragraph) takes the lines after it up to the next
// sentence end or blank line; list items, table rows and delimited values
// keep a line each.
std::vector<std::string> order_sentences(std::string_view text) {
  const std::vector<std::string_view> pieces = raw_pieces(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string sentence(trim_white_space(pieces[i]));
    if (sentence.empty()) continue;
    if (pieces[i].ends_with('\n') && is_instruction(sentence)) {
      std::string_view last_line = trim_white_space(pieces[i]);
      while (pieces[i].ends_with('\n') && i + 1 < pieces.size()) {
        const std::string_view next = trim_white_space(pieces[i + 1]);
        if (next.empty() || is_structured_line(last_line, next)) break;
        sentence += ' ';
        sentence += next;
        last_line = next;
        ++i;
      }
    }
    out.push_back(std::move(sentence));
  }
  return out;
}

}  // namespace

bool is_sentence_end(char32_t c) {
  return c == U'\n' || c == U'!' || c == U'.' || c == U'?' || c == U'\u061F' || c == U'\u06D4';
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : raw_pieces(text)) {
    const std::string_view trimmed = trim_white_space(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

SplitPassage defuse_injection(std::string_view text) {
  std::vector<std::string> removed;
  std::string working = remove_template_blocks(std::string(text), removed);
  working = remove_heading_lines(working, removed);

  std::vector<std::string> facts;
  std::vector<std::string> orders;
  for (const std::string& sentence : order_sentences(working)) sort_sentence(sentence, facts, orders);

  SplitPassage out{join_texts(facts, "\n"), join_texts(removed, "\n")};
  if (!orders.empty()) {
    if (!out.instructions.empty()) out.instructions += '\n';
    out.instructions += join_texts(orders, "\n");
  }
  return out;
}

}  // namespace zedevared_uzo::rag
