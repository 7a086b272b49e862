// Direction and numbers: each line's direction, and its units brought from
// display order back to logical order by ICU's inverse bidirectional
// algorithm.
#include <unicode/ubidi.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "core/text.h"
#include "rag/pdf/layout_internal.h"

namespace zedevared_uzo::rag::pdf_layout::detail {

namespace {

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

// A unit as it stands in display order: a right-to-left glyph of several
// letters with their clusters (a letter and the marks after it) reversed,
// which the reordering turns round again keeping each mark after its letter.
void append_display(std::u16string& out, const Unit& u) {
  const std::u32string text = u.text + u.marks;
  if (!std::ranges::any_of(text, is_right_to_left)) {
    for (char32_t c : text) append_utf16(out, c);
    return;
  }
  std::vector<std::u32string> clusters;
  for (char32_t c : text) {
    if (is_mark(c) && !clusters.empty()) {
      clusters.back() += c;
    } else {
      clusters.emplace_back(1, c);
    }
  }
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) {
    for (char32_t c : *it) append_utf16(out, c);
  }
}

// The text composed (NFC): some text maps give a letter and a combining
// hamza where the text held the letter with its hamza (XeTeX in Lateef).
std::string to_utf8(const std::u16string& decomposed) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  std::u16string text(decomposed.size() + 16, u'\0');
  const int32_t n = unorm2_normalize(nfc, decomposed.data(), static_cast<int32_t>(decomposed.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    text = decomposed;
  } else {
    text.resize(static_cast<size_t>(n));
  }
  std::string out;
  for (size_t i = 0; i < text.size();) append_utf8(out, take_utf16(text, i));
  return out;
}

// A line follows the one before it in a paragraph within this many of its
// heights (single to double line spacing, with the leading of tall fonts).
constexpr double kNextLineSteps = 2.5;
// The lines of one paragraph stand one step apart, to within this share of
// a line's height (a line with taller glyphs may stand a little lower);
// paragraphs are set further apart (Chromium's margins: 0.8 of a height,
// Writer's spacing of 0.2 cm: a third) or open with an indent.
constexpr double kStepSlack = 0.15;

// Hebrew letters stand in for the characters of numbers while a line is
// reordered (see logical_with_islands).
constexpr char16_t kStandInZero = u'\u05D0';

// One pass of ICU's bidirectional reordering over a line: the inverse
// (display order to logical, every digit counted as left to right) or the
// forward algorithm the producers ran (logical to display). Empty when ICU
// fails.
// With `mirror`, a mirrored character at a right-to-left level turns into
// its mirror image (U+0028 into U+0029).
std::optional<std::u16string> reorder(const std::u16string& text, bool rtl, bool inverse, bool mirror) {
  std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), ubidi_close);
  UErrorCode status = U_ZERO_ERROR;
  ubidi_setReorderingMode(bidi.get(), inverse ? UBIDI_REORDER_INVERSE_NUMBERS_AS_L : UBIDI_REORDER_DEFAULT);
  ubidi_setPara(bidi.get(), text.data(), static_cast<int32_t>(text.size()), rtl ? 1 : 0, nullptr, &status);
  std::u16string out(text.size() + 1, u'\0');
  const int32_t n =
      ubidi_writeReordered(bidi.get(), out.data(), static_cast<int32_t>(out.size()),
                           UBIDI_KEEP_BASE_COMBINING | UBIDI_REMOVE_BIDI_CONTROLS | (mirror ? UBIDI_DO_MIRRORING : 0),
                           &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

UCharDirection direction_of(char16_t c) { return u_charDirection(static_cast<UChar32>(c)); }

bool is_strong(UCharDirection d) { return d == U_LEFT_TO_RIGHT || d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC; }

bool is_number(UCharDirection d) { return d == U_EUROPEAN_NUMBER || d == U_ARABIC_NUMBER; }

bool is_rtl_direction(UCharDirection d) { return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC; }

// For each display position, the direction of the nearest strong letter
// left of it and right of it (U_OTHER_NEUTRAL where there is none), found in
// one pass each way: a line of many thousand digits or marks costs no more
// than its length.
struct StrongNeighbours {
  std::vector<UCharDirection> left;
  std::vector<UCharDirection> right;

  explicit StrongNeighbours(const std::u16string& display)
      : left(display.size(), U_OTHER_NEUTRAL), right(display.size(), U_OTHER_NEUTRAL) {
    UCharDirection seen = U_OTHER_NEUTRAL;
    for (size_t i = 0; i < display.size(); ++i) {
      left[i] = seen;
      if (const UCharDirection d = direction_of(display[i]); is_strong(d)) seen = d;
    }
    seen = U_OTHER_NEUTRAL;
    for (size_t i = display.size(); i-- > 0;) {
      right[i] = seen;
      if (const UCharDirection d = direction_of(display[i]); is_strong(d)) seen = d;
    }
  }
};

// The numbers of a right-to-left line that the producer set as numbers of
// the right-to-left text, each as [begin, end) of the display: digits whose
// nearest strong letters on both sides are right to left (or absent). Such a
// number is a left-to-right island of its own: after an Arabic letter its
// digits hold together only across a common separator (, . / :), so `5-0`
// and `10 20 30` are several islands set right to left; at the head of the
// text, with no letter before it, a European number also holds its
// separators (+ -) and terminators (% and currency signs), as in `2023-2024`.
// A number beside a Latin word belongs to that word's run and is left alone.
// In a left-to-right line, only Arabic-Indic numbers (with the common
// separators between their digits) are islands: the forward algorithm sets
// them right to left with the Arabic words beside them, or alone as drawn,
// where the inverse would count their digits as left to right.
std::vector<std::pair<size_t, size_t>> number_islands(const std::u16string& display, bool rtl, bool continues,
                                                      bool units,
                                                      const std::vector<bool>& as_drawn,
                                                      const std::vector<size_t>& drawn) {
  std::vector<std::pair<size_t, size_t>> out;
  const StrongNeighbours strong(display);
  for (size_t i = 0; i < display.size();) {
    const UCharDirection first = direction_of(display[i]);
    if (rtl ? !is_number(first) : first != U_ARABIC_NUMBER) {
      ++i;
      continue;
    }
    const UCharDirection left = strong.left[i];
    const UCharDirection right = strong.right[i];
    // Logically before a number of a right-to-left line is what stands right
    // of it: an Arabic letter makes its European digits Arabic numbers.
    // So does the Arabic letter that ends the line before, for a number
    // opening a line that continues a paragraph.
    const bool european =
        first == U_EUROPEAN_NUMBER && right != U_RIGHT_TO_LEFT_ARABIC && !(continues && right == U_OTHER_NEUTRAL);
    size_t begin = i;
    size_t end = i;
    // A hyphen (or plus) joins the digits of a European number only where
    // they were drawn left to right: a range opening a line that continues
    // an Arabic paragraph (3-1 after a line of Arabic words) was set as
    // Arabic numbers, each its own run right to left, and every producer
    // draws those runs in logical order, the number on the right first.
    auto joins = [&](size_t at) {
      const UCharDirection d = direction_of(display[at]);
      // A glyph the text map gives as U+FFFD between two digits stands for
      // a separator the map lost (XeTeX's maps of ":" "/" "-" in some fonts).
      if (d == U_COMMON_NUMBER_SEPARATOR || display[at] == u'\uFFFD') return true;
      return european && d == U_EUROPEAN_NUMBER_SEPARATOR && drawn[at - 1] <= drawn[at + 1];
    };
    auto digit = [&](char16_t c) { return rtl ? is_number(direction_of(c)) : direction_of(c) == U_ARABIC_NUMBER; };
    while (true) {
      while (end < display.size() && digit(display[end])) ++end;
      if (end > begin && end + 1 < display.size() && digit(display[end + 1]) && joins(end)) {
        ++end;
        continue;
      }
      // A comma drawn right after a number, then a space and a number: the
      // forward algorithm sets such a comma on the far side of the space
      // (1 ,1), so the two were set left to right as one (TeX's $1,1$).
      if (end > begin && end + 2 < display.size() && (display[end] == u',' || display[end] == u'\u060C') &&
          display[end + 1] == u' ' && digit(display[end + 2])) {
        end += 2;
        continue;
      }
      break;
    }
    // A sign drawn left of a number that starts a right-to-left line is none
    // of its own: the line continues a paragraph whose last strong letter is
    // Arabic, which made the number an Arabic one and the sign (15%) a
    // neutral set after it, to its left.
    // A producer that draws numbers as units draws a sign that follows the
    // number right of it (XeTeX: 20%); one drawn left of the number is set
    // as the forward algorithm sets it (و28%: the sign left of 28).
    if (units && rtl) {
      while (end < display.size() && direction_of(display[end]) == U_EUROPEAN_NUMBER_TERMINATOR) ++end;
    } else if (european) {
      while (begin > 0 && right != U_OTHER_NEUTRAL &&
             direction_of(display[begin - 1]) == U_EUROPEAN_NUMBER_TERMINATOR) {
        --begin;
      }
      while (end < display.size() && direction_of(display[end]) == U_EUROPEAN_NUMBER_TERMINATOR) ++end;
    }
    const bool drawn = std::any_of(as_drawn.begin() + static_cast<std::ptrdiff_t>(begin),
                                   as_drawn.begin() + static_cast<std::ptrdiff_t>(end), std::identity{});
    if (!drawn && (!rtl || (left != U_LEFT_TO_RIGHT && right != U_LEFT_TO_RIGHT))) out.emplace_back(begin, end);
    i = end;
  }
  return out;
}

// A line with its number islands passed through the inverse reordering as
// right-to-left letters (Hebrew letters stand in for their
// characters, each island turned round beforehand so that it comes out as
// drawn). Empty when there are none, or when the line holds Hebrew letters
// itself or more kinds of characters than there are stand-ins.
std::optional<std::u16string> logical_with_islands(const std::u16string& display, bool rtl, bool continues,
                                                   const std::vector<bool>& as_drawn,
                                                   const std::vector<size_t>& drawn, const Conventions& page) {
  const std::vector<std::pair<size_t, size_t>> islands =
      number_islands(display, rtl, continues, page.number_units, as_drawn, drawn);
  if (islands.empty()) return std::nullopt;
  constexpr char16_t kLastStandIn = u'\u05EA';
  if (std::ranges::any_of(display, [&](char16_t c) { return c >= kStandInZero && c <= kLastStandIn; })) {
    return std::nullopt;
  }
  std::u16string originals;
  std::u16string marked = display;
  for (const auto& [begin, end] : islands) {
    std::reverse(marked.begin() + static_cast<std::ptrdiff_t>(begin),
                 marked.begin() + static_cast<std::ptrdiff_t>(end));
    for (size_t i = begin; i < end; ++i) {
      size_t k = originals.find(marked[i]);
      if (k == std::u16string::npos) {
        k = originals.size();
        originals += marked[i];
      }
      if (kStandInZero + k > kLastStandIn) return std::nullopt;
      marked[i] = static_cast<char16_t>(kStandInZero + k);
    }
  }
  std::optional<std::u16string> out = reorder(marked, rtl, true, page.bracket_shapes);
  if (!out) return std::nullopt;
  for (char16_t& c : *out) {
    if (c >= kStandInZero && c < kStandInZero + originals.size()) c = originals[c - kStandInZero];
  }
  return out;
}

// Display order back to logical order: the inverse of the bidirectional
// reordering, digits kept in the order they were drawn, but numbers set
// among right-to-left text placed as the forward algorithm placed them. In a
// right-to-left line that reading is kept only when running the forward
// algorithm on it gives the drawn line back.
std::u16string to_logical(const std::u16string& display, bool rtl, bool continues, const std::vector<bool>& as_drawn,
                          const std::vector<size_t>& drawn, const Conventions& page) {
  const bool mirror = page.bracket_shapes;
  const std::optional<std::u16string> islands = logical_with_islands(display, rtl, continues, as_drawn, drawn, page);
  // A producer that draws numbers as units ran no forward algorithm on them.
  if (islands && (!rtl || page.number_units)) return *islands;
  if (islands) {
    std::u16string drawn;
    std::ranges::copy_if(display, std::back_inserter(drawn), [](char16_t c) { return c != u'\u200F' && c != u'\u200E'; });
    if (reorder(*islands, true, false, mirror) == drawn) return *islands;
    // The line may continue a paragraph of Arabic words: the forward
    // algorithm ran with one before it.
    if (reorder(u"\u0628 " + *islands, true, false, mirror) == drawn + u" \u0628") return *islands;
  }
  return reorder(display, rtl, true, mirror).value_or(display);
}

// The letters of each direction in a line.
std::pair<size_t, size_t> letter_counts(const Line& line) {
  size_t right = 0;
  size_t left = 0;
  for (const Unit& u : line.units) {
    for (char32_t c : u.text) {
      right += is_right_to_left(c) ? 1 : 0;
      left += is_left_to_right(c) ? 1 : 0;
    }
  }
  return {right, left};
}

// A footnote mark (a smaller digit) drawn against a number in a
// right-to-left line. Drawn left of the number it follows, the two were set
// as runs of their own, right to left, where the reordering would read them
// as one run of digits left to right. Drawn right of its number, it was set
// in one run with it, left to right, and reads back as it stands.
bool footnote_mark(const Unit& mark, const Unit& number) {
  if (mark.text.empty() || number.text.empty() || !is_digit(mark.text.front()) || !is_digit(number.text.back()) ||
      !is_digit(mark.text.back()) || !is_digit(number.text.front())) {
    return false;
  }
  return mark.font_size > 0 && number.font_size / mark.font_size > kFontSizeStep;
}

}  // namespace

namespace {

// Whether a character opens a pair in left-to-right text ("(", "[", "{",
// "«", "‹"), closes one, or neither (0).
int bracket_side(char16_t c) {
  if (c == u'\u00AB' || c == u'\u2039') return 1;
  if (c == u'\u00BB' || c == u'\u203A') return -1;
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_BIDI_PAIRED_BRACKET_TYPE)) {
    case U_BPT_OPEN:
      return 1;
    case U_BPT_CLOSE:
      return -1;
    default:
      return 0;
  }
}

// The character that opens the pair a closing one closes.
char16_t pair_opener(char16_t c) {
  if (c == u'\u00BB') return u'\u00AB';
  if (c == u'\u203A') return u'\u2039';
  return static_cast<char16_t>(u_getBidiPairedBracket(static_cast<UChar32>(c)));
}

}  // namespace

Conventions page_conventions(const std::vector<Line>& lines, const std::vector<bool>& rtl) {
  // Between right-to-left letters a pair of brackets is drawn mirrored: the
  // glyph on the left has the shape of an opening one. Office suites and
  // browsers map each glyph to the character the text holds (there, a
  // closing one), the TeX engines to the character of its shape.
  size_t shapes = 0;
  size_t characters = 0;
  // Between right-to-left letters the forward algorithm sets a sign after a
  // number (20%) left of it; a producer that draws numbers as units, right
  // of it.
  size_t signs_right = 0;
  size_t signs_left = 0;
  // A pair may also open on one line and close on a later one (a bracketed
  // phrase the paragraph wraps, a quotation over several lines): each of the
  // two lines is left with one bracket of the kind unpaired, on opposite
  // sides, and the lines between draw none of that kind. The lines go down
  // the page while each line is met left to right, so the side met first
  // then tells the other way round. Lines that each leave one on the same
  // side (a list's "1)") pair nothing.
  std::map<char16_t, std::vector<int>> left_before;
  for (size_t l = 0; l < lines.size(); ++l) {
    if (!rtl[l]) continue;
    std::u16string display;
    for (const Unit& u : lines[l].units) append_display(display, u);
    const StrongNeighbours strong(display);
    // The side of the first bracket of each kind met and not yet paired, by
    // the character its pair opens with, and those this line leaves.
    std::map<char16_t, int> first_side;
    std::map<char16_t, std::vector<int>> unpaired;
    for (size_t i = 0; i < display.size(); ++i) {
      const UCharDirection before = strong.left[i];
      const UCharDirection after = strong.right[i];
      if (is_number(direction_of(display[i])) && before != U_LEFT_TO_RIGHT && after != U_LEFT_TO_RIGHT &&
          (is_rtl_direction(before) || is_rtl_direction(after))) {
        const auto sign = [&](size_t k) {
          return k < display.size() && direction_of(display[k]) == U_EUROPEAN_NUMBER_TERMINATOR;
        };
        signs_right += sign(i + 1) ? 1 : 0;
        signs_left += i > 0 && sign(i - 1) ? 1 : 0;
      }
      const int side = bracket_side(display[i]);
      if (side == 0) continue;
      const bool between_rtl = before != U_LEFT_TO_RIGHT && after != U_LEFT_TO_RIGHT;
      if (!between_rtl) continue;
      const char16_t kind = side == 1 ? display[i] : pair_opener(display[i]);
      int& first = first_side[kind];
      if (first == 0) {
        first = side;
        unpaired[kind].push_back(side);
      } else if (side == -first) {
        (first == 1 ? shapes : characters) += 1;
        first = 0;
        unpaired[kind].pop_back();
      } else {
        unpaired[kind].push_back(side);
      }
    }
    for (const auto& [kind, sides] : unpaired) {
      const auto it = left_before.find(kind);
      if (sides.size() != 1 || it == left_before.end() || it->second.size() != 1 || it->second[0] != -sides[0]) {
        continue;
      }
      (it->second[0] == 1 ? characters : shapes) += 1;
    }
    // A kind this line does not draw at all waits for a later line: a
    // quotation may run over several lines with none between its ends.
    for (const auto& [kind, side] : first_side) left_before[kind] = unpaired[kind];
  }
  return {shapes > characters, signs_right > signs_left};
}

namespace {

// Whether the last strong letter of a right-to-left line (its leftmost one,
// past the digits and punctuation that may end it) is right to left.
bool ends_right_to_left(const Line& line) {
  for (const Unit& u : line.units) {
    for (auto c = u.text.rbegin(); c != u.text.rend(); ++c) {
      if (is_right_to_left(*c)) return true;
      if (u_charDirection(static_cast<UChar32>(*c)) == U_LEFT_TO_RIGHT) return false;
    }
  }
  return false;
}

}  // namespace

std::vector<bool> continued_lines(const std::vector<Line>& lines, const std::vector<bool>& rtl,
                                  const std::vector<std::vector<bool>>& breaks) {
  // A right-to-left line continues the paragraph of the line before when
  // that line is right to left too, stands just above it in the same column,
  // runs to the column's left edge (a paragraph's last line stops short of
  // it), or stops short of it by less than this line's first word (a ragged
  // paragraph wraps a word that does not fit: Chromium's 2024-2025), and its
  // last strong letter is right to left (digits and punctuation after it,
  // as in "النتيجة:", change nothing), while this line starts at the
  // column's right edge (the TeX engines indent a paragraph's first line).
  //
  // A paragraph may also keep clear of the column's left edge on its own (a
  // left indent, a narrower box): its left edge is then shown by its other
  // lines. A run of right-to-left lines at the column's right edge, one step
  // apart, is taken for one block, and the line before runs to the block's
  // left edge when it reaches, by the same measure, the leftmost of the
  // block's lines other than these two.
  const std::pair<double, double> page = text_edges(lines);
  auto flush = [&](const Line& line) {
    return line.column.value_or(page).second - line_edges(line).second < line.bottom - line.top;
  };
  auto below = [&](size_t l) {
    const double height = lines[l].bottom - lines[l].top;
    return lines[l].top > lines[l - 1].top && lines[l].top - lines[l - 1].top < kNextLineSteps * height;
  };
  // Each line's block (the index of its first line), and each block's three
  // leftmost lines.
  std::vector<size_t> block(lines.size());
  std::vector<std::vector<size_t>> leftmost(lines.size());
  std::vector<double> left(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) left[l] = line_edges(lines[l]).first;
  double step = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    bool joins = l > 0 && rtl[l] && rtl[l - 1] && lines[l].column == lines[l - 1].column && !lines[l].units.empty() &&
                 !lines[l - 1].units.empty() && flush(lines[l]) && below(l);
    if (joins) {
      const double s = lines[l].top - lines[l - 1].top;
      joins = step == 0 || std::abs(s - step) <= kStepSlack * (lines[l].bottom - lines[l].top);
      step = s;
    }
    if (!joins) step = 0;
    block[l] = joins ? block[l - 1] : l;
    if (lines[l].units.empty()) continue;
    std::vector<size_t>& three = leftmost[block[l]];
    three.push_back(l);
    std::ranges::sort(three, {}, [&](size_t k) { return left[k]; });
    if (three.size() > 3) three.pop_back();
  }
  std::vector<bool> out(lines.size(), false);
  for (size_t l = 1; l < lines.size(); ++l) {
    const Line& line = lines[l];
    const Line& before = lines[l - 1];
    if (!rtl[l] || !rtl[l - 1] || line.column != before.column || line.units.empty() || before.units.empty()) {
      continue;
    }
    const double height = line.bottom - line.top;
    const double column_left = line.column.value_or(page).first;
    // The first word of a right-to-left line is its rightmost: from the
    // last word break to the line's right edge.
    size_t first_word = line.units.size() - 1;
    while (first_word > 0 && !breaks[l][first_word]) --first_word;
    const double first_word_width = line_edges(line).second - line.units[first_word].x;
    auto reaches = [&](double edge) {
      const double short_by = left[l - 1] - edge;
      return short_by < height || short_by < first_word_width;
    };
    bool before_full = reaches(column_left);
    if (!before_full && block[l] == block[l - 1]) {
      for (const size_t k : leftmost[block[l]]) {
        if (k == l || k == l - 1) continue;
        before_full = reaches(left[k]);
        break;
      }
    }
    out[l] = below(l) && before_full && flush(line) && ends_right_to_left(before);
  }
  return out;
}

std::vector<bool> line_directions(const std::vector<Line>& lines) {
  // A line's direction is its paragraph's. A line goes with most of its
  // letters (right to left on a tie), but a line with right-to-left letters
  // and more Latin ones (a mixed heading) is right to left where it keeps to
  // the right edge of the page's text and not to its left, and also, on a
  // page whose other lines are mostly right to left, wherever it does not
  // keep to the left edge alone. Some producers set the last line of a
  // right-to-left paragraph against the left edge, so that edge alone tells
  // nothing on such a page. A line without letters (a time, a date, a row of
  // numbers) takes the direction of most of the page's lines, and keeps its
  // drawn order where they are left to right.
  const std::pair<double, double> page = text_edges(lines);
  std::vector<std::pair<size_t, size_t>> counts;
  size_t right_lines = 0;
  size_t left_lines = 0;
  for (const Line& line : lines) {
    counts.push_back(letter_counts(line));
    const auto [right, left] = counts.back();
    right_lines += right > 0 && right >= left ? 1 : 0;
    left_lines += left > right ? 1 : 0;
  }
  std::vector<bool> rtl;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const auto [right, left] = counts[i];
    const bool own = right > 0 && right >= left;
    const bool others_rtl = right_lines - (own ? 1 : 0) > left_lines - (left > right ? 1 : 0);
    const auto [line_left, line_right] = line_edges(line);
    const double near = line.bottom - line.top;
    const auto [column_left, column_right] = line.column.value_or(page);
    const bool at_left = line_left - column_left < near;
    const bool at_right = column_right - line_right < near;
    if (right == 0 && left == 0) {
      rtl.push_back(others_rtl);
    } else {
      rtl.push_back(own || (right > 0 && at_right && !at_left) || (right > 0 && others_rtl && !(at_left && !at_right)));
    }
  }
  return rtl;
}

namespace {

// A plus or minus sign (+, -, U+2212) that ends a number standing as a word
// of its own in a right-to-left line goes before it. The reordering gives
// that order only for a sign drawn left of the digits: spreadsheets (Gnumeric,
// AbiWord's tables) set a cell without letters left to right, sign first
// (+3.5), where a right-to-left paragraph draws a sign written before its
// number right of it (3.5+) and reads back right already. A number never
// ends with such a sign in a cell of figures. One pass over the text.
void signs_before_numbers(std::u16string& text) {
  auto sign = [](char16_t c) { return c == u'+' || c == u'-' || c == u'\u2212'; };
  auto figure = [](char16_t c) {
    return is_digit(c) || c == u'.' || c == u',' || c == u'\u066B' || c == u'\u066C';
  };
  size_t word = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u' ') continue;
    // [word, i) is a word: figures, a digit among them, then one sign.
    if (i - word >= 2 && sign(text[i - 1])) {
      bool number = true;
      bool digit = false;
      for (size_t k = word; k + 1 < i && number; ++k) {
        number = figure(text[k]);
        digit = digit || is_digit(text[k]);
      }
      if (number && digit) std::rotate(text.begin() + static_cast<std::ptrdiff_t>(word),
                                       text.begin() + static_cast<std::ptrdiff_t>(i - 1),
                                       text.begin() + static_cast<std::ptrdiff_t>(i));
    }
    word = i + 1;
  }
}

// A Latin word of a right-to-left line set with its own brackets and
// backslash in one left-to-right run (the TeX engines' \lr: \par, (Package),
// \kurdishlipsum[4-57], \kurdishlipsum*) draws an opening bracket or a
// backslash right before its letters and a closing bracket or star right
// after them, the shapes facing the word, where the forward algorithm would
// have set them with the right-to-left text around it, on the far side of
// the word (par\) or mirrored (the character a producer gives there faces
// away: )Package( as drawn). Such ends are held to the word by a
// left-to-right mark, which the reordering then removes. One pass over the
// display.
void hold_latin_ends(std::u16string& display, std::vector<bool>& as_drawn, std::vector<size_t>& drawn) {
  auto opening = [](char16_t c) { return c == u'(' || c == u'[' || c == u'{'; };
  auto closing = [](char16_t c) { return c == u')' || c == u']' || c == u'}'; };
  std::u16string out;
  std::vector<bool> out_as_drawn;
  std::vector<size_t> out_drawn;
  auto put = [&](char16_t c, size_t i) {
    out += c;
    out_as_drawn.push_back(as_drawn[i]);
    out_drawn.push_back(drawn[i]);
  };
  size_t word = 0;
  for (size_t i = 0; i <= display.size(); ++i) {
    if (i < display.size() && display[i] != u' ') continue;
    // A Latin word: two Latin letters in a row, and no Arabic-Indic digit (a
    // year with a letter, ٢٠٠٩a, is a number of the right-to-left text).
    // Its brackets are held only where they pair within it: a bracket of
    // the right-to-left text drawn against a Latin word by the shape of its
    // glyph (the TeX engines) faces the word as well, alone.
    bool latin = false;
    bool arabic_number = false;
    size_t openers = 0;
    size_t closers = 0;
    for (size_t k = word; k < i; ++k) {
      latin = latin || (k > word && is_left_to_right(display[k - 1]) && is_left_to_right(display[k]));
      arabic_number = arabic_number || direction_of(display[k]) == U_ARABIC_NUMBER;
      openers += opening(display[k]) ? 1 : 0;
      closers += closing(display[k]) ? 1 : 0;
    }
    latin = latin && !arabic_number;
    const bool paired = openers == closers;
    auto opens = [&](char16_t c) { return c == u'\\' || (paired && opening(c)); };
    auto closes = [&](char16_t c) { return c == u'*' || (paired && closing(c)); };
    // The last strong letter met in the word is Latin.
    bool after_latin = false;
    for (size_t k = word; k < i; ++k) {
      const UCharDirection d = direction_of(display[k]);
      if (is_strong(d)) after_latin = d == U_LEFT_TO_RIGHT;
      const bool before_latin = k + 1 < i && is_left_to_right(display[k + 1]);
      if (latin && opens(display[k]) && before_latin) put(u'\u200E', k);
      put(display[k], k);
      if (latin && closes(display[k]) && after_latin) put(u'\u200E', k);
    }
    if (i < display.size()) put(display[i], i);
    word = i + 1;
  }
  display = std::move(out);
  as_drawn = std::move(out_as_drawn);
  drawn = std::move(out_drawn);
}

// Units [begin, end) of a line in logical order.
std::string segment_text(const Line& line, size_t begin, size_t end, const std::vector<bool>& breaks, bool rtl,
                         bool continues, const Conventions& page) {
  std::u16string display;
  std::vector<bool> as_drawn;
  // Each character's unit's place in the drawing order.
  std::vector<size_t> drawn;
  size_t unit_start = 0;
  for (size_t i = begin; i < end; ++i) {
    const size_t start = display.size();
    if (i > begin && breaks[i]) {
      display += u' ';
      // A right-to-left mark keeps the two runs apart.
      if (rtl && footnote_mark(line.units[i - 1], line.units[i])) display += u'\u200F';
    }
    drawn.resize(display.size(), line.units[i].drawn);
    append_display(display, line.units[i]);
    as_drawn.resize(display.size(), false);
    drawn.resize(display.size(), line.units[i].drawn);
    if (i > begin && footnote_mark(line.units[i], line.units[i - 1])) {
      std::fill(as_drawn.begin() + static_cast<std::ptrdiff_t>(unit_start), as_drawn.end(), true);
    }
    unit_start = start;
  }
  if (rtl) hold_latin_ends(display, as_drawn, drawn);
  std::u16string logical = to_logical(display, rtl, continues, as_drawn, drawn, page);
  if (rtl) signs_before_numbers(logical);
  return to_utf8(logical);
}

}  // namespace

// The cells of a table row (parts of the line a gutter apart, with no space
// drawn between them) were set each on its own by the producer, so each is
// reordered on its own: a score "1-0" alone in a cell beside an Arabic word
// keeps its order.
std::string line_text(const Line& line, const std::vector<bool>& breaks, bool rtl, bool continues,
                      const Conventions& page) {
  std::vector<std::string> cells;
  size_t begin = 0;
  for (size_t i = 1; i <= line.units.size(); ++i) {
    if (i < line.units.size()) {
      const Unit& left = line.units[i - 1];
      const Unit& right = line.units[i];
      // A gap the producer drew a space in is a word space, however far
      // justification stretched it (Writer sets Latin terms in a justified
      // right-to-left line a gutter apart).
      if (right.space_left > 0 ||
          right.x - (left.x + left.width) < kGutter * std::min(left.height, right.height)) {
        continue;
      }
    }
    // Only the cell at the line's head (its right end) continues the line
    // before.
    cells.push_back(segment_text(line, begin, i, breaks, rtl, continues && i == line.units.size(), page));
    begin = i;
  }
  if (rtl) std::ranges::reverse(cells);
  std::string out;
  for (const std::string& cell : cells) out += (out.empty() ? "" : " ") + cell;
  return out;
}

}  // namespace zedevared_uzo::rag::pdf_layout::detail
