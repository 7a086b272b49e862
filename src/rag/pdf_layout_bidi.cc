// Direction and numbers: each line's direction, and its units brought from
// display order back to logical order by ICU's inverse bidirectional
// algorithm.
#include <unicode/ubidi.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include "core/text.h"
#include "rag/pdf_layout_internal.h"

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

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) append_utf8(out, take_utf16(text, i));
  return out;
}

// Arabic-Indic digits and their separators, and the Hebrew letters that
// stand in for them while a left-to-right line is reordered.
constexpr char16_t kArabicDigitZero = u'\u0660';
constexpr char16_t kArabicThousands = u'\u066C';
constexpr char16_t kStandInZero = u'\u05D0';

bool is_arabic_number(char16_t c) { return c >= kArabicDigitZero && c <= kArabicThousands && c != u'\u066A'; }

// In a left-to-right line, Arabic-Indic digits belong with the Arabic words
// beside them, as the forward algorithm places them (its Arabic numbers);
// the inverse algorithm counts every digit as left to right. Each run of
// them passes through as right-to-left letters, turned round beforehand so
// that it comes out in the order it was drawn. False when the line holds the
// stand-in letters itself.
bool stand_in_arabic_numbers(std::u16string& display) {
  const char16_t last = kStandInZero + (kArabicThousands - kArabicDigitZero);
  if (std::ranges::any_of(display, [&](char16_t c) { return c >= kStandInZero && c <= last; })) return false;
  for (size_t i = 0; i < display.size();) {
    if (!is_arabic_number(display[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < display.size() && is_arabic_number(display[end])) ++end;
    std::reverse(display.begin() + static_cast<std::ptrdiff_t>(i), display.begin() + static_cast<std::ptrdiff_t>(end));
    for (; i < end; ++i) display[i] = static_cast<char16_t>(display[i] - kArabicDigitZero + kStandInZero);
  }
  return true;
}

void restore_arabic_numbers(std::u16string& logical) {
  const char16_t last = kStandInZero + (kArabicThousands - kArabicDigitZero);
  for (char16_t& c : logical) {
    if (c >= kStandInZero && c <= last) c = static_cast<char16_t>(c - kStandInZero + kArabicDigitZero);
  }
}

// Display order back to logical order: the inverse of the bidirectional
// reordering, digits kept in the order they were drawn.
std::u16string to_logical(std::u16string display, bool rtl) {
  const bool stand_ins = !rtl && stand_in_arabic_numbers(display);
  std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), ubidi_close);
  UErrorCode status = U_ZERO_ERROR;
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_NUMBERS_AS_L);
  ubidi_setPara(bidi.get(), display.data(), static_cast<int32_t>(display.size()), rtl ? 1 : 0, nullptr, &status);
  std::u16string out(display.size() + 1, u'\0');
  const int32_t n =
      ubidi_writeReordered(bidi.get(), out.data(), static_cast<int32_t>(out.size()),
                           UBIDI_KEEP_BASE_COMBINING | UBIDI_REMOVE_BIDI_CONTROLS | UBIDI_DO_MIRRORING, &status);
  if (U_FAILURE(status)) {
    out = display;
  } else {
    out.resize(static_cast<size_t>(n));
  }
  if (stand_ins) restore_arabic_numbers(out);
  return out;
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

// A footnote mark (a smaller digit) drawn right against the left of the
// number it follows in a right-to-left line: the two were set as runs of
// their own, right to left, where the reordering would read them as one run
// of digits left to right. (A mark drawn right of its number was set in one
// run with it, left to right, and reads back as it stands.)
bool mark_left_of_number(const Unit& left, const Unit& right) {
  if (left.text.empty() || right.text.empty() || !is_digit(left.text.back()) || !is_digit(right.text.front())) {
    return false;
  }
  return left.font_size > 0 && right.font_size / left.font_size > kFontSizeStep;
}

}  // namespace

std::vector<bool> line_directions(const std::vector<Line>& lines) {
  // A line's direction is its paragraph's: a line with right-to-left letters
  // that keeps to the right edge of the page's text and not to its left is
  // right to left (an Arabic heading with more Latin letters than Arabic
  // ones); any other line goes with most of its letters (right to left on a
  // tie). Some producers set the last line of a right-to-left paragraph
  // against the left edge, so that edge tells nothing.
  const std::pair<double, double> page = text_edges(lines);
  std::vector<bool> rtl;
  for (const Line& line : lines) {
    const auto [right, left] = letter_counts(line);
    const auto [line_left, line_right] = line_edges(line);
    const double near = line.bottom - line.top;
    const auto [column_left, column_right] = line.column.value_or(page);
    const bool at_left = line_left - column_left < near;
    const bool at_right = column_right - line_right < near;
    rtl.push_back((right > 0 && right >= left) || (right > 0 && at_right && !at_left));
  }
  return rtl;
}

std::string line_text(const Line& line, const std::vector<bool>& breaks, bool rtl) {
  std::u16string display;
  for (size_t i = 0; i < line.units.size(); ++i) {
    if (breaks[i]) {
      display += u' ';
      // A right-to-left mark keeps the two runs apart.
      if (rtl && mark_left_of_number(line.units[i - 1], line.units[i])) display += u'\u200F';
    }
    append_display(display, line.units[i]);
  }
  return to_utf8(to_logical(display, rtl));
}

}  // namespace zedevared_uzo::rag::pdf_layout::detail
