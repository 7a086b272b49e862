#include "rag/pdf/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zedevared_uzo::rag::pdf_layout {
namespace {

std::u32string u32(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out += v;
    i += n;
  }
  return out;
}

constexpr double kAdvance = 6;
constexpr double kSize = 12;
constexpr double kSpace = 3;

// A line as an office suite draws it: its words in display order (each
// word's characters as they stand on the page, left to right), one glyph of
// 6 pt per character, a space glyph of 3 pt between words.
std::vector<Glyph> drawn_line(double y, const std::vector<std::string>& words, double x = 40) {
  std::vector<Glyph> out;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) {
      out.push_back({U" ", x, y, kSpace, kSize, 0, kSpace});
      x += kSpace;
    }
    for (char32_t c : u32(words[w])) {
      out.push_back({std::u32string(1, c), x, y, kAdvance, kSize, 0, kSpace});
      x += kAdvance;
    }
  }
  return out;
}

std::vector<Glyph> joined(const std::vector<std::vector<Glyph>>& lines) {
  std::vector<Glyph> out;
  for (const auto& line : lines) out.insert(out.end(), line.begin(), line.end());
  return out;
}

TEST(PdfLayoutTest, LinesComeBackInLogicalOrderWithBracketsAsDrawn) {
  struct Case {
    std::vector<std::string> display;
    const char* text;
  };
  // The producers map a mirrored bracket's glyph to the character the text
  // holds: it reads as drawn, never turned round a second time.
  const Case cases[] = {
      {{"ءاملا", "نم", "مهأ"}, "أهم من الماء"},
      {{"ليصفتلاب", ")قحلملا", "رظنا(", "ريرقتلا", "يف"}, "في التقرير (انظر الملحق) بالتفصيل"},
      {{"ةزئاجلاب", "»١٤", "ةمجن«", "ةصق"}, "قصة «نجمة ١٤» بالجائزة"},
      {{"Python", "Notes"}, "Python Notes"},
      // Writer sets the brackets and backslash of a Latin word with the
      // Arabic words around it; XeTeX's \lr keeps them in the word's run.
      {{"ةمزحلا", ")Package(", "بتكت"}, "تكتب (Package) الحزمة"},
      {{"رمألا", "par\\", "لصفي"}, "يفصل \\par الأمر"},
      {{"ةرقفلا", "رخآ", "يف", "\\par", "رمألا", "لصفي"}, "يفصل الأمر \\par في آخر الفقرة"},
      {{"ةديدجلا", "ةمزحلا", "(Package)", "يهو", "\\lipsum[4-7]", "بتكت"},
       "تكتب \\lipsum[4-7] وهي (Package) الحزمة الجديدة"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(drawn_line(40, c.display)), c.text) << c.text;
  // The TeX engines map it to the character of the shape drawn: the page
  // shows which, and those are turned back.
  EXPECT_EQ(page_text(drawn_line(40, {"ليصفتلاب", "(قحلملا", "رظنا)", "«١٤", "ةمجن»", "يف"})),
            "في «نجمة ١٤» (انظر الملحق) بالتفصيل");
}

TEST(PdfLayoutTest, NumbersOfRightToLeftLinesReadAsTheProducerSetThem) {
  struct Case {
    std::vector<std::string> display;
    const char* text;
  };
  // After an Arabic word the digits of a number hold together only across a
  // common separator: a score, a range, a list and a timetable row were drawn
  // number by number right to left. A number at the head of the line, or
  // beside a Latin word, stays one run left to right; a percentage opening a
  // line continues the paragraph before it, whose Arabic word set its sign
  // to its left.
  const Case cases[] = {
      {{"0-5", "قيرفلا", "زاف"}, "فاز الفريق 5-0"},
      {{"2024-2023", "مسوملا"}, "الموسم 2023-2024"},
      {{"30", "20", "10", "راعسألا"}, "الأسعار 10 20 30"},
      {{"18:00", "|", "16:00", "سيمخلا", "بيردت"}, "تدريب الخميس 16:00 | 18:00"},
      {{"امسوم", "ناك", "2023-2024"}, "2023-2024 كان موسما"},
      {{"15/3/2019", "عامتجالا", "خيرات"}, "تاريخ الاجتماع 15/3/2019"},
      {{"بتكلا", "ىلع", "%20", "مصخ"}, "خصم 20% على الكتب"},
      {{"عيبلا", "عومجم", "نم", "%15"}, "15% من مجموع البيع"},
      {{"ديدجلا", "Windows", "11", "ماظن"}, "نظام Windows 11 الجديد"},
      {{"نحشلل", "USB-C", "ذفنم"}, "منفذ USB-C للشحن"},
      {{"اديج", "Python", "3.12", "لمعي"}, "يعمل Python 3.12 جيدا"},
      {{"٠٥:٣٠", "ةعاسلا"}, "الساعة ٠٥:٣٠"},
      {{"تاياور", "%28و", "اهنم"}, "منها و28% روايات"},
      // A cell of figures set left to right (a spreadsheet) draws its sign
      // left of the digits; a right-to-left paragraph draws it right of them.
      {{"+3.5", "12.40", "حمقلا"}, "القمح 12.40 +3.5"},
      {{"\u22120.7", "-0.7", "زرألا"}, "الأرز -0.7 \u22120.7"},
      {{"3.5+", "ريغتلا"}, "التغير +3.5"},
      // A comma drawn right after a number, before a space and a number, was
      // set left to right with them (TeX math): the forward algorithm sets
      // it on the far side of the space.
      {{"1,", "1", "ةخسنلا"}, "النسخة 1, 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(drawn_line(40, c.display)), c.text) << c.text;

  // A line without letters keeps its drawn order, unless most of the page's
  // lines are right to left: then it was set right to left too.
  const std::vector<Glyph> arabic_page =
      joined({drawn_line(40, {"ديعاوملا", "لودج"}), drawn_line(70, {"٠٥:٣٠"}, 60), drawn_line(100, {"30", "20", "10"}, 60)});
  EXPECT_EQ(page_text(arabic_page), "جدول المواعيد\n٠٥:٣٠\n10 20 30");
  // XeTeX draws a number with the sign after it as one unit, the sign right
  // of it; the page shows which.
  const std::vector<Glyph> units_page =
      joined({drawn_line(40, {"بتكلا", "ىلع", "20%", "مصخ"}), drawn_line(70, {"تاياور", "%28و", "12%", "اهنم"})});
  EXPECT_EQ(page_text(units_page), "خصم 20% على الكتب\nمنها 12% و28% روايات");
  const std::vector<Glyph> english_page =
      joined({drawn_line(40, {"Opening", "times"}), drawn_line(70, {"٠٥:٣٠"}), drawn_line(100, {"30", "20"})});
  EXPECT_EQ(page_text(english_page), "Opening times\n٠٥:٣٠\n30 20");
}

TEST(PdfLayoutTest, SpacesAreTheDrawnOnesOrPenGapsAgainstTheFontsSpace) {
  // TeX draws no space glyphs: a pen gap wider than half its font's space is
  // one (here 2 pt, the font's space 3 pt), a kerned gap is none.
  const auto tex = [](double gap, double space_width) {
    std::vector<Glyph> g;
    double x = 40;
    for (const char* c : {"ب", "ا", "ب"}) {
      g.push_back({u32(c), x, 40, kAdvance, kSize, 0, space_width});
      x += kAdvance + (std::string(c) == "ا" ? gap : 0);
    }
    return page_text(g);
  };
  EXPECT_EQ(tex(2, kSpace), "ب اب");
  EXPECT_EQ(tex(0.5, kSpace), "باب");
  // A line TeX justified shrinks its spaces (here to 0.69 of the font's); a
  // stray space glyph drawn on another line (a verbatim command) does not
  // make it a page that draws its spaces.
  std::vector<Glyph> shrunk;
  double x = 40;
  for (const char* c : {"ب", "ا", "ب", "ا", "ب"}) {
    shrunk.push_back({u32(c), x, 40, kAdvance, kSize, 0, kSpace});
    x += kAdvance + (std::string(c) == "ا" ? 0.69 * kSpace : 0);
  }
  for (const char* c : {"ب", " ", "ب"}) {
    const double advance = std::string(c) == " " ? kSpace : kAdvance;
    shrunk.push_back({u32(c), x, 60, advance, kSize, 0, kSpace});
    x += advance;
  }
  EXPECT_EQ(page_text(shrunk), "ب اب اب\nب ب");
  // A font without a space of its own has the middle of the page's wide pen
  // gaps for one.
  std::vector<Glyph> page;
  for (int line = 0; line < 3; ++line) {
    double x = 40;
    for (const char* c : {"ب", "ب", "ا", "ب"}) {
      page.push_back({u32(c), x, 40.0 + 20 * line, kAdvance, kSize, 0, 0});
      x += kAdvance + (std::string(c) == "ا" ? (line == 2 ? 1.0 : 3.5) : 0);
    }
  }
  EXPECT_EQ(page_text(page), "ب ابب\nب ابب\nبابب");
  // A glyph of no character drawn in the gap between two words (a piece the
  // font's shaping substituted, which XeTeX gives no character) fills no
  // word: the space stays.
  std::vector<Glyph> stray = page;
  stray.insert(stray.begin() + 3, {U"", 59.75, 40, 0, kSize, 0, 0});
  EXPECT_EQ(page_text(stray), "ب ابب\nب ابب\nبابب");

  // A space glyph the pen did not move past is none (XeTeX draws one at the
  // origin of the hyphen of 5-0); one kerned to a fifth of its advance is.
  std::vector<Glyph> hyphen = drawn_line(40, {"0-5", "قيرفلا", "زاف"});
  hyphen.insert(hyphen.begin() + 1, {U" ", 46, 40, kSpace, kSize, 0, kSpace});
  EXPECT_EQ(page_text(hyphen), "فاز الفريق 5-0");
  std::vector<Glyph> kerned = {{U"ك", 40, 40, kAdvance, kSize, 0, kSpace},
                               {U" ", 44, 40, kSpace, kSize, 0, kSpace},
                               {U"ة", 46.6, 40, kAdvance, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(kerned), "ة ك");
  // Nor is one the glyph drawn next stands over, the pen going rightwards: a
  // zero-width non-joiner drawn as the font's space, the ز after it kerned
  // back left of its origin. Drawn right to left, a glyph whose advance
  // reaches over the space before it leaves it a space.
  const std::vector<Glyph> non_joiner = {{U"ه", 40, 40, kAdvance, kSize, 0, kSpace},
                                         {U" ", 46, 40, kSpace, kSize, 0, kSpace},
                                         {U"ز", 45, 40, kAdvance, kSize, 0, kSpace},
                                         {U"چ", 51, 40, kAdvance, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(non_joiner), "چزه");
  const std::vector<Glyph> leftwards = {{U"چ", 60, 40, kAdvance, kSize, 0, kSpace},
                                        {U" ", 57, 40, kSpace, kSize, 0, kSpace},
                                        {U"ك", 50, 40, 8.5, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(leftwards), "چ ك");

  // On a page that draws its spaces, a gap without one is a space only from
  // most of a space on: between table cells, not inside a word cairo placed
  // on whole pixels.
  std::vector<Glyph> cells = drawn_line(40, {"بتك", "باب"});
  cells.push_back({U"ا", 80.8, 40, kAdvance, kSize, 0, kSpace});
  EXPECT_EQ(page_text(cells), "اباب كتب");
  cells.back().x = 82;
  EXPECT_EQ(page_text(cells), "ا باب كتب");
}

TEST(PdfLayoutTest, AGapAfterALetterThatNeverJoinsIsASpaceOnlyWhenWide) {
  // A font whose space is 1.5 pt at 12 pt, drawn between words; inside the
  // word زی the pen moves on after ز (drawn right of ی) by GAP.
  auto page = [](double gap) {
    return std::vector<Glyph>{{U"ب", 20, 40, kAdvance, kSize, 0, 1.5},
                              {U" ", 26, 40, 1.5, kSize, 0, 1.5},
                              {U"ی", 27.5, 40, kAdvance, kSize, 0, 1.5},
                              {U"ز", 33.5 + gap, 40, kAdvance, kSize, 0, 1.5}};
  };
  EXPECT_EQ(page_text(page(1.6)), "زی ب");   // more than the font's space
  EXPECT_EQ(page_text(page(3)), "ز ی ب");    // a quarter of the size
  // A line that draws none of its spaces sets its words by the pen alone
  // (Inkscape, on a page whose other lines draw theirs): there the same gap
  // after ز parts two words.
  std::vector<Glyph> two_lines = page(1.6);
  for (const Glyph& g : page(1.6)) {
    if (g.text == U" ") continue;
    Glyph below = g;
    below.y += 20;
    two_lines.push_back(below);
  }
  EXPECT_EQ(page_text(two_lines), "زی ب\nز ی ب");
}

// A line as Inkscape draws separate text objects in a font with no space
// of its own: its words as they stand (left to right), the first two apart
// by a space glyph drawn in a font of its own, the others by the pen alone,
// GAP pt on.
std::vector<Glyph> pen_set_line(double y, const std::vector<std::string>& words, double gap) {
  std::vector<Glyph> out;
  double x = 40;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w == 1) {
      out.push_back({U" ", x, y, kSpace, kSize, 1, kSpace});
      x += kSpace;
    } else if (w > 1) {
      x += gap;
    }
    for (char32_t c : u32(words[w])) {
      out.push_back({std::u32string(1, c), x, y, kAdvance, kSize, 0, 0});
      x += kAdvance;
    }
  }
  return out;
}

TEST(PdfLayoutTest, APenGapPartsWordsOnAPageThatDrawsSomeSpaces) {
  // The gap is left after the word drawn right of it (كتب, در, كتب.): after
  // a letter that joins the next, a gap joined letters never leave is a
  // space; after one that never joins, or a point, only on a page whose
  // other words are set by the pen after letters that join (three lines of
  // them here), since there a font's own kerning leaves gaps too.
  struct Case {
    const char* right;
    double gap;
    bool pen_set_page;
    const char* reads;
  };
  const Case cases[] = {
      {"بتك", 1.1, false, "كتب باب باب"},   // 0.09 of the size after ب
      {"بتك", 0.25, false, "كتبباب باب"},   // joined letters kerned apart
      {"رد", 1.0, false, "درباب باب"},     // Nafees's or Amiri's kerning after ر
      {"رد", 1.0, true, "در باب باب"},
      {"رد", 0.25, true, "درباب باب"},
      {".بتك", 1.0, false, "كتب.باب باب"},
      {".بتك", 1.0, true, "كتب. باب باب"},
  };
  for (const Case& c : cases) {
    std::vector<Glyph> page = pen_set_line(40, {"باب", "باب", c.right}, c.gap);
    std::string reads = c.reads;
    for (int line = 1; c.pen_set_page && line <= 3; ++line) {
      const std::vector<Glyph> more = pen_set_line(40.0 + 20 * line, {"باب", "باب", "بتك"}, 1.1);
      page.insert(page.end(), more.begin(), more.end());
      reads += "\nكتب باب باب";
    }
    EXPECT_EQ(page_text(page), reads) << c.right << " " << c.gap << (c.pen_set_page ? " on a pen-set page" : "");
  }
}

TEST(PdfLayoutTest, AGapAfterAnUprightLetterPartsWordsWhereTheFontSetsThemByThePen) {
  // Lines whose first word ends in ة or ا and is set 1 pt apart from the
  // next by the pen (a third of the space drawn after the other words), and
  // lines with a space drawn after ة. Where a font's gaps after such letters
  // are two at least and half as many as the spaces drawn after them, the pen
  // sets its words apart, and with three such gaps a gap after ر is a space
  // too; elsewhere they may be the font's own kerning.
  struct Case {
    std::vector<const char*> pen_gap_words;  // each on a line of its own
    size_t drawn_lines;
    const char* reads;
  };
  const Case cases[] = {
      {{"ةفص", "اذه"}, 0, "صفة باب باب\nهذا باب باب"},
      {{"ةفص"}, 0, "صفةباب باب"},
      {{"ةفص", "اذه"}, 5, "صفةباب باب\nهذاباب باب"},
      {{"ةفص", "اذه", "ةفص", "رد"}, 4, "صفة باب باب\nهذا باب باب\nصفة باب باب\nدر باب باب"},
      {{"رد", "رد"}, 0, "درباب باب\nدرباب باب"},
  };
  for (const Case& c : cases) {
    std::vector<Glyph> page;
    std::string reads = c.reads;
    double y = 40;
    for (const char* word : c.pen_gap_words) {
      const std::vector<Glyph> line = pen_set_line(y, {"باب", "باب", word}, 1.0);
      page.insert(page.end(), line.begin(), line.end());
      y += 20;
    }
    for (size_t i = 0; i < c.drawn_lines; ++i) {
      const std::vector<Glyph> line = pen_set_line(y, {"باب", "ةفص"}, 0);
      page.insert(page.end(), line.begin(), line.end());
      reads += "\nصفة باب";
      y += 20;
    }
    EXPECT_EQ(page_text(page), reads) << c.pen_gap_words.size() << " lines of pen gaps, " << c.drawn_lines << " drawn";
  }
  // An Arabic comma drawn against the next word (its advance wider than its
  // ink) ends its word all the same; between digits it is no word's end.
  EXPECT_EQ(page_text(pen_set_line(40, {"باب", "باب", "،بتك"}, 0)), "كتب، باب باب");
  EXPECT_EQ(page_text(pen_set_line(40, {"باب", "باب", "؛بتك"}, 0)), "كتب؛ باب باب");
  EXPECT_EQ(page_text(drawn_line(40, {"٣،٥", "باب"})), "باب ٣،٥");
}

TEST(PdfLayoutTest, AGapAfterATailPartsWordsWhereThePairIsDrawnTouchingElsewhere) {
  // The gap after در (1 pt, a third of the drawn space) stands between the
  // glyphs of ر and ب. Kerning puts a pair of glyphs the same distance apart
  // wherever it is drawn: the same pair drawn touching in درب shows the pen
  // parted them; drawn apart everywhere, they may be kerned.
  auto with_codes = [](std::vector<Glyph> glyphs) {
    for (Glyph& g : glyphs) g.code = static_cast<unsigned>(g.text.front());
    return glyphs;
  };
  const std::vector<Glyph> gap = with_codes(pen_set_line(40, {"باب", "باب", "رد"}, 1.0));
  const std::vector<Glyph> touching = with_codes(pen_set_line(60, {"باب", "برد"}, 0));
  const std::vector<Glyph> gap_again = with_codes(pen_set_line(60, {"باب", "باب", "رد"}, 1.0));
  EXPECT_EQ(page_text(joined({gap, touching})), "در باب باب\nدرب باب");
  EXPECT_EQ(page_text(joined({gap, gap_again})), "درباب باب\nدرباب باب");
  // Glyphs of unknown codes prove nothing.
  EXPECT_EQ(page_text(joined({pen_set_line(40, {"باب", "باب", "رد"}, 1.0), pen_set_line(60, {"باب", "برد"}, 0)})),
            "درباب باب\nدرب باب");
}

// A line whose text map gives each glyph in the form the font drew (Qt,
// AbiWord): its words as they stand (left to right, each glyph's form), GAP
// pt after every glyph, the words parted by a tab drawn with the space glyph
// (Qt), or with no glyph but PEN pt of pen more.
std::vector<Glyph> forms_line(double y, const std::vector<std::u32string>& words, double gap, double pen = 0) {
  std::vector<Glyph> out;
  double x = 40;
  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0 && pen == 0) {
      out.push_back({U"\t", x, y, kSpace, kSize, 0, kSpace});
      x += kSpace;
    }
    x += w > 0 ? pen : 0;
    for (char32_t c : words[w]) {
      out.push_back({std::u32string(1, c), x, y, kAdvance, kSize, 0, kSpace});
      x += kAdvance + gap;
    }
  }
  return out;
}

TEST(PdfLayoutTest, AGapAfterALetterDrawnInAFormThatJoinsNeverPartsItsWord) {
  // لعبنا بروح, drawn in forms: ﻟ ﻌ ﺒ ﻨ join the next letter, so no word ends
  // after them whatever the gap; ﺎ ﺮ ﻭ ﺡ end theirs only where the page
  // parts them. Three lines of the same, so that the spread glyphs could pass
  // for a font setting its words by the pen.
  const std::u32string play = U"\uFE8E\uFEE8\uFE92\uFECC\uFEDF";  // لعبنا as it stands
  const std::u32string spirit = U"\uFEA1\uFEED\uFEAE\uFE91";       // بروح
  struct Case {
    double gap;  // after every glyph
    double pen;  // between the words, where no tab is drawn
    const char* reads;
  };
  const Case cases[] = {
      {1.0, 0, "لعبنا بروح"},    // a justified Qt line: a third of the space after each glyph
      {0.3, 0, "لعبنا بروح"},
      {0, 2.0, "لعبنا بروح"},    // words the pen alone sets apart after ﺎ
      {0, 0.3, "لعبنابروح"},     // kerned, not parted
  };
  for (const Case& c : cases) {
    std::vector<Glyph> page;
    std::string reads;
    for (int line = 0; line < 3; ++line) {
      const std::vector<Glyph> more = forms_line(40.0 + 20 * line, {spirit, play}, c.gap, c.pen);
      page.insert(page.end(), more.begin(), more.end());
      reads += (line > 0 ? "\n" : "") + std::string(c.reads);
    }
    EXPECT_EQ(page_text(page), reads) << c.gap << " after each glyph, " << c.pen << " between the words";
  }
  // A joining form whose next letter the map gives as nothing (XeTeX's alef
  // of a lam-alef: a glyph of no character touching the lam) or as a piece of
  // no advance on it ends its word where the pen parts it.
  std::vector<Glyph> unmapped = pen_set_line(40, {"باب", "باب"}, 0);
  std::vector<Glyph> piece = unmapped;
  for (std::vector<Glyph>* page : {&unmapped, &piece}) {
    for (Glyph& g : *page) g.x += 20;
  }
  unmapped.insert(unmapped.begin(), {{U"", 40, 40, 4, kSize, 0, 0}, {U"\uFEDF", 44, 40, 4, kSize, 0, 0}});
  piece.insert(piece.begin(), {{U"\uFEDF", 44, 40, 4, kSize, 0, 0}, {U"\u0627", 44, 40, 0, kSize, 0, 0}});
  for (std::vector<Glyph>* page : {&unmapped, &piece}) {
    for (int line = 1; line <= 3; ++line) {
      const std::vector<Glyph> more = pen_set_line(40.0 + 20 * line, {"باب", "باب", "بتك"}, 1.1);
      page->insert(page->end(), more.begin(), more.end());
    }
  }
  EXPECT_EQ(page_text(unmapped), "باب باب ل\nكتب باب باب\nكتب باب باب\nكتب باب باب");
  EXPECT_EQ(page_text(piece), "باب باب لا\nكتب باب باب\nكتب باب باب\nكتب باب باب");

  // A table of a letter's forms (Qt): the initial form ﺑ alone in its cell,
  // the name باء in the cell left of it. A gutter, or a column border drawn
  // between the cells, parts them though the form joins.
  auto forms_row = [](double gap) {
    std::vector<Glyph> out;
    double x = 40;
    for (char32_t c : std::u32string(U"\uFE80\uFE8E\uFE91")) {
      out.push_back({std::u32string(1, c), x, 40, kAdvance, kSize, 0, kSpace});
      x += kAdvance;
    }
    out.push_back({U"\uFE91", x + gap, 40, kAdvance, kSize, 0, kSpace});
    return out;
  };
  EXPECT_EQ(page_text(forms_row(20)), "ب باء");
  EXPECT_EQ(page_text(forms_row(1.2), {{58.6, 25, 45, 0}}), "ب باء");
  // A font whose map gives a word's last letter in a joining form (ﺑ for a
  // final ب) at its lines' ends: the page says its forms are wrong, and its
  // words stand where the pen parts them.
  std::vector<Glyph> wrong;
  for (int line = 0; line < 3; ++line) {
    const std::vector<Glyph> more =
        forms_line(40.0 + 20 * line, {U"\uFE91\uFE8E\uFE91", U"\uFE91\uFE8E\uFE91", U"\uFE91\uFE98\uFEDB"}, 0, 2.0);
    wrong.insert(wrong.end(), more.begin(), more.end());
  }
  EXPECT_EQ(page_text(wrong), "كتب باب باب\nكتب باب باب\nكتب باب باب");
}

TEST(PdfLayoutTest, AKernedGapAfterATailStaysInItsWordWhereTheGlueSetsTheLine) {
  // A TeX line (no space drawn, the font without a space of its own): its
  // words 3 pt apart, the gap inside زرع after ر as given. A font's kerning
  // after ر opens a gap narrower than the line's glue: no space; a gap as
  // wide as the glue is one.
  auto line = [](double gap) {
    std::vector<Glyph> out;
    double x = 40;
    for (const auto& [piece, after] : std::vector<std::pair<const char*, double>>{
             {"باب", 3.0}, {"ع", gap}, {"رز", 3.0}, {"باب", 3.0}, {"بتك", 0}}) {
      for (char32_t c : u32(piece)) {
        out.push_back({std::u32string(1, c), x, 40, kAdvance, kSize, 0, 0});
        x += kAdvance;
      }
      x += after;
    }
    return out;
  };
  EXPECT_EQ(page_text(line(2.0)), "كتب باب زرع باب");
  EXPECT_EQ(page_text(line(3.0)), "كتب باب زر ع باب");
  // Gaps after a point (TeX widens them) or between table cells are no
  // measure of the glue: a word gap after ر beside them stays a space.
  auto cells = [](const std::vector<std::pair<const char*, double>>& pieces) {
    std::vector<Glyph> out;
    double x = 40;
    for (const auto& [piece, after] : pieces) {
      for (char32_t c : u32(piece)) {
        out.push_back({std::u32string(1, c), x, 40, kAdvance, kSize, 0, 0});
        x += kAdvance;
      }
      x += after;
    }
    return out;
  };
  EXPECT_EQ(page_text(cells({{"20", 24}, {"15", 24}, {"ةدحولا", 3.0}, {"رعس", 0}})), "سعر الوحدة 15 20");
  EXPECT_EQ(page_text(cells({{"معن", 4.5}, {".رهنلا", 3.0}, {"راز", 4.5}, {".رمع", 3.0}, {"رضح", 0}})),
            "حضر عمر. زار النهر. نعم");
}

TEST(PdfLayoutTest, ARuleDrawnBetweenTwoGlyphsPartsTheirWords) {
  // Two table cells 1.2 pt apart, closer than half the font's space: only
  // the column border drawn between them at their height parts them.
  std::vector<Glyph> cells;
  for (const auto& [c, x] : std::vector<std::pair<const char*, double>>{
           {"ب", 40}, {"ت", 46}, {"ك", 52}, {"ب", 59.2}, {"ا", 65.2}, {"ب", 71.2}}) {
    cells.push_back({u32(c), x, 40, kAdvance, kSize, 0, kSpace});
  }
  struct Case {
    Rule rule;
    const char* text;
  };
  const Case cases[] = {
      {{58.6, 25, 45, 0}, "باب كتب"},
      {{58.6, 25, 45, 1}, "بابكتب"},  // a rule of turned lines
      {{58.6, 0, 20, 0}, "بابكتب"},   // above the line
      {{49, 25, 45, 0}, "بابكتب"},    // through a glyph, not between two
      // In the last letter's side bearing, its advance's last 0.1 pt, where
      // a cell set with no padding ends at its border ...
      {{57.9, 25, 45, 0}, "باب كتب"},
      // ... but not deeper in it, nor at the meeting of two joined letters.
      {{57.2, 25, 45, 0}, "بابكتب"},
      {{45.95, 25, 45, 0}, "بابكتب"},
  };
  EXPECT_EQ(page_text(cells), "بابكتب");
  for (const Case& c : cases) EXPECT_EQ(page_text(cells, {c.rule}), c.text) << c.rule.x << " " << c.rule.top;
}

TEST(PdfLayoutTest, AWrappedRuledCellIsReadInItsPlaceInItsRow) {
  // Three ruled cells of a right-to-left row drawn as XeTeX draws them: left
  // to right, the middle cell's second line under its first before the
  // right cell, which comes back to the row's baseline.
  const std::vector<Glyph> row = joined({drawn_line(40, {"دعس"}, 30), drawn_line(40, {"لمج"}, 70),
                                         drawn_line(54, {"رون"}, 70), drawn_line(40, {"باب"}, 110)});
  std::vector<Rule> columns;
  for (double x : {20, 60, 100, 140}) columns.push_back({x, 25, 60, 0});
  // A border across the page's lines at y, for lines of rotation 0.
  auto across = [](double y) { return Rule{-y, 20, 140, 3}; };
  struct Case {
    std::vector<Rule> rules;
    const char* text;
  };
  const Case cases[] = {
      {columns, "باب جمل\nنور\nسعد"},
      {{}, "جمل سعد\nنور\nباب"},
      // A border between the two lines: the second line is the next row's.
      {{columns[0], columns[1], columns[2], columns[3], across(46)}, "جمل سعد\nنور\nباب"},
      // Rules that bound the second line only.
      {{{60, 45, 60, 0}, {100, 45, 60, 0}}, "جمل سعد\nنور\nباب"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(row, c.rules), c.text) << c.rules.size();

  // Writer draws each cell whole, right to left: the middle and left cells
  // wrap, and the row's line, cut at them, keeps the gutter between the
  // right and middle cells; the next row, below a border, has a gutter there
  // too. The pieces of a row put in place are a table's, never two columns
  // of a page: the next row's right cell stays in its row.
  const std::vector<Glyph> writer_rows =
      joined({drawn_line(40, {"باب"}, 110), drawn_line(40, {"لمج"}, 70), drawn_line(54, {"رون"}, 70),
              drawn_line(40, {"دعس"}, 30), drawn_line(54, {"ديز"}, 30), drawn_line(72, {"حلم", "تيز", "لحك"}, 22),
              drawn_line(72, {"ملق"}, 110)});
  std::vector<Rule> table;
  for (double x : {20, 60, 100, 140}) table.push_back({x, 25, 80, 0});
  for (double y : {25, 61, 80}) table.push_back(across(y));
  EXPECT_EQ(page_text(writer_rows, table), "باب جمل\nنور\nسعد\nزيد\nقلم كحل زيت ملح");
}

TEST(PdfLayoutTest, ASpaceDrawnWhereAMarkLeftThePenFollowsItsWord) {
  // The pen going leftwards, ConTeXt draws the space after a word's last
  // letter where that letter's mark left the pen, inside the letter's
  // advance: the space still follows the letter.
  const std::vector<Glyph> glyphs = {{U"ك", 40, 40, 10, kSize, 0, 3},  {U"ب", 30, 40, 10, kSize, 0, 3},
                                     {U"\u064E", 35, 38, 0, kSize, 0, 3}, {U" ", 33, 39, 3, kSize, 0, 3},
                                     {U"ق", 15, 40, 10, kSize, 0, 3}};
  EXPECT_EQ(page_text(glyphs), "كبَ ق");
}

TEST(PdfLayoutTest, MarksLigaturesAndKashidaJoinTheirLetters) {
  // Marks drawn just before their letters (a space glyph shows the side),
  // each over its letter's advance, or beside it, in the next one's.
  const std::vector<Glyph> marks_first = {
      {U"\u064E", 42, 36, 0, kSize, 0, kSpace}, {U"ب", 40, 40, kAdvance, kSize, 0, kSpace},
      {U" ", 46, 40, kSpace, kSize, 0, kSpace}, {U"\u064F", 47, 36, 0, kSize, 0, kSpace},
      {U"د", 49, 40, kAdvance, kSize, 0, kSpace}, {U"\u064E", 57, 36, 0, kSize, 0, kSpace},
      {U"ب", 55, 40, kAdvance, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(marks_first), "بَدُ بَ");
  // Drawn just after, in logical order (cairo, LuaTeX).
  const std::vector<Glyph> marks_after = {
      {U"ب", 55, 40, kAdvance, kSize, 0, kSpace}, {U"\u064E", 57, 36, 0, kSize, 0, kSpace},
      {U"د", 49, 40, kAdvance, kSize, 0, kSpace}, {U"\u064F", 47, 36, 0, kSize, 0, kSpace},
      {U" ", 46, 40, kSpace, kSize, 0, kSpace},   {U"ب", 40, 40, kAdvance, kSize, 0, kSpace},
      {U"\u064E", 42, 36, 0, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(marks_after), "بَدُ بَ");

  // A ligature is one glyph whose code maps to several characters, or a
  // glyph and a letter of no advance drawn at its origin (LibreOffice draws
  // the alef of لا so, where the glyph before it ends): ال and لا stay apart
  // whatever their widths.
  const std::vector<Glyph> ligatures = {
      {U"\u0644\u0627", 40, 40, kAdvance, kSize, 0, kSpace}, {U"ب", 46, 40, kAdvance, kSize, 0, kSpace},
      {U" ", 52, 40, kSpace, kSize, 0, kSpace},              {U"ن", 55, 40, kAdvance, kSize, 0, kSpace},
      {U"\u0625", 61, 40, 0, kSize, 0, kSpace},              {U"ل", 61, 40, kAdvance, kSize, 0, kSpace},
      {U"ا", 67, 40, kAdvance, kSize, 0, kSpace},            {U" ", 73, 40, kSpace, kSize, 0, kSpace},
      {U"\uFEFB", 76, 40, kAdvance, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(ligatures), "لا الإن بلا");
  // On a page whose font gives its glyphs no advance at all, each letter
  // stands on its own.
  const std::vector<Glyph> no_widths = {{U"ب", 40, 40, 0, kSize, 0, 0}, {U"ا", 46, 40, 0, kSize, 0, 0}};
  EXPECT_EQ(page_text(no_widths), "اب");

  // A kashida drawn as a glyph of no character fills its place in the word.
  const std::vector<Glyph> kashida = {{U"ب", 40, 40, kAdvance, kSize, 0, kSpace},
                                      {U"", 46, 40, 4, kSize, 0, kSpace},
                                      {U"", 50, 40, 4, kSize, 0, kSpace},
                                      {U"ك", 54, 40, kAdvance, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(kashida), "كب");
}

TEST(PdfLayoutTest, LinesAndCellsInTheOrderDrawn) {
  // A footnote mark raised on its line stays there, smaller, a word of its
  // own after its number; marks far above belong to no other line.
  std::vector<Glyph> footnote = drawn_line(40, {"١٩٠٨", "ماعلا"});
  footnote.insert(footnote.begin(), {U"1", 33, 36, 4, 7, 0, 0});
  EXPECT_EQ(page_text(footnote), "العام ١٩٠٨ 1");

  // A table row whose cells were set each on its own: a score alone in its
  // cell keeps its order beside the Arabic word of the next cell.
  const std::vector<Glyph> row = joined({drawn_line(40, {"لوألا"}, 100), drawn_line(40, {"1-0"}, 40)});
  EXPECT_EQ(page_text(row), "الأول 1-0");

  // Columns drawn one after the other come out so; a line turned a quarter
  // turn is a line of its own.
  std::vector<Glyph> page = joined({drawn_line(40, {"لوأ"}, 200), drawn_line(60, {"يناث"}, 200),
                                    drawn_line(40, {"دحاو"}, 40), drawn_line(60, {"نانثا"}, 40)});
  std::vector<Glyph> turned = drawn_line(-300, {"ةيشاح"});
  for (Glyph& g : turned) g.rotation = 1;
  page.insert(page.end(), turned.begin(), turned.end());
  EXPECT_EQ(page_text(page), "أول\nثاني\nواحد\nاثنان\nحاشية");
  EXPECT_EQ(page_text({}), "");

  // A page number drawn first, alone at the foot of the page, is read last;
  // the last line of a column drawn before a shorter column stays in its
  // place, close under the line before it.
  EXPECT_EQ(page_text(joined({drawn_line(300, {"7"}), drawn_line(40, {"لوأ"}), drawn_line(60, {"يناث"})})),
            "أول\nثاني\n7");
  EXPECT_EQ(page_text(joined({drawn_line(40, {"لوأ"}, 200), drawn_line(60, {"يناث"}, 200),
                              drawn_line(80, {"ثلاث"}, 200), drawn_line(40, {"دحاو"}, 40)})),
            "أول\nثاني\nثالث\nواحد");
}

// Shapes of real documents: kerning, paragraphs that wrap, justified lines
// and tables.
TEST(PdfLayoutTest, KernedPairsWrappedLinesAndCellsReadAsWritten) {
  // An office font kerns ز before an alef so far that the alef's origin
  // lies inside the ز's advance; the alef still stands left of it.
  const std::vector<Glyph> kerned = {{U"ة", 40, 40, kAdvance, kSize, 0, kSpace},
                                     {U"ر", 46, 40, kAdvance, kSize, 0, kSpace},
                                     {U"ا", 52, 40, 2.76, kSize, 0, kSpace},
                                     {U"ز", 51.85, 40, 6.24, kSize, 0, kSpace},
                                     {U"و", 58.09, 40, kAdvance, kSize, 0, kSpace}};
  EXPECT_EQ(page_text(kerned), "وزارة");

  // A line flush with the right edge that continues a paragraph whose line
  // before runs to the left edge: a range opening it was set as Arabic
  // numbers (drawn left to right here, as XeTeX draws it). A line after one
  // that stops short opens a paragraph: its range is one number.
  const std::vector<std::string> first = {"بعلملا", "يف", "ةريبك", "ةجيتنب", "قيرفلا", "زاف"};
  const std::vector<std::string> second = {"ةليوط", "ةارابم", "دعب", "1-3"};
  const auto width = [](const std::vector<std::string>& words) {
    double w = -kSpace;
    for (const std::string& word : words) w += kSpace + kAdvance * static_cast<double>(u32(word).size());
    return w;
  };
  const double right = 40 + width(first);
  const std::string continued = "فاز الفريق بنتيجة كبيرة في الملعب\n3-1 بعد مباراة طويلة";
  EXPECT_EQ(page_text(joined({drawn_line(40, first), drawn_line(60, second, right - width(second))})), continued);
  const std::vector<std::string> opening = {"امسوم", "ناك", "2023-2024"};
  EXPECT_EQ(page_text(joined({drawn_line(40, first), drawn_line(60, {"ةياهنلا"}, right - 42),
                              drawn_line(80, opening, right - width(opening))})),
            "فاز الفريق بنتيجة كبيرة في الملعب\nالنهاية\n2023-2024 كان موسما");
  // A paragraph set in from the left (every line short of the page's left
  // edge, which a paragraph before it reaches) shows its own left edge by its
  // other lines: the line before the range reaches it, or stops short of it.
  std::vector<std::string> wide = {"ةسردملا", "يف"};
  wide.insert(wide.end(), first.begin(), first.end());
  const std::vector<std::string> short_first = {"ةجيتنب", "قيرفلا", "زاف"};
  const auto indented = [&](const std::vector<std::string>& before_range) {
    return page_text(joined({drawn_line(0, wide, right - width(wide)), drawn_line(20, wide, right - width(wide)),
                             drawn_line(50, before_range, right - width(before_range)),
                             drawn_line(70, second, right - width(second)), drawn_line(90, first, right - width(first))}));
  };
  EXPECT_TRUE(indented(first).ends_with("\n3-1 بعد مباراة طويلة\nفاز الفريق بنتيجة كبيرة في الملعب")) << indented(first);
  EXPECT_TRUE(indented(short_first).ends_with("فاز الفريق بنتيجة\n1-3 بعد مباراة طويلة\nفاز الفريق بنتيجة كبيرة في الملعب"))
      << indented(short_first);

  // Brackets whose pairs open on one line and close on the next show the
  // page's convention as pairs within a line do: here the TeX engines'
  // characters of the shapes drawn.
  EXPECT_EQ(page_text(joined({drawn_line(40, {"رظنا)", "ريرقتلا", "يف"}),
                              drawn_line(60, {"ليصفتلاب", "(قحلملا"}, 40 + 6 * 3 + 7 * 6 - 15 * 6)})),
            "في التقرير (انظر\nالملحق) بالتفصيل");
  // A list's items ("1)" on each line) leave one bracket of a kind on the
  // same side line after line: no pair, and the pair within the next line
  // still tells the producer's way (here the office suites').
  const std::string listed = page_text(joined({drawn_line(40, {"صن", ")1"}), drawn_line(60, {"صن", ")2"}),
                                               drawn_line(80, {"ليصفتلاب", ")قحلملا", "رظنا(", "يف"})}));
  EXPECT_TRUE(listed.ends_with("\nفي (انظر الملحق) بالتفصيل")) << listed;

  // Justification set the two words of a Latin term a gutter apart, the
  // drawn space between them stretched: still one term, not two cells.
  std::vector<Glyph> justified = drawn_line(40, {"ديدجلا", "Windows", "11", "ماظن"});
  for (Glyph& g : justified) {
    if (g.x >= 40 + 6 * 6 + 3 + 7 * 6 + 3) g.x += 20;
  }
  EXPECT_EQ(page_text(justified), "نظام Windows 11 الجديد");

  // A table row whose cell wraps onto two lines set about the row's middle,
  // where its other cells stand: the cell's lines stay apart.
  const std::vector<Glyph> row = joined({drawn_line(50, {"1"}, 200), drawn_line(43.4, {"ليخنلا"}, 150),
                                         drawn_line(56.6, {"يبهذلا"}, 150), drawn_line(50, {"10"}, 100)});
  EXPECT_EQ(page_text(row), "1 النخيل\nالذهبي 10");
}

// A line as an OCR text layer writes it: each word where it stands on the
// page, from the right, with a text matrix of its own, mirrored where the word reads right to left, its glyphs
// then in logical order each left of the one before, and a space glyph after
// it; a Latin word upright, left to right. A word of "|" is drawn with no
// space after it, a pen gap of one space.
std::vector<Glyph> ocr_line(double y, const std::vector<std::string>& words) {
  std::vector<Glyph> out;
  double right = 400;
  for (const std::string& word : words) {
    if (word == "|") {
      right -= kSpace;
      continue;
    }
    const std::u32string text = u32(word);
    const bool mirrored = has_right_to_left(text) || !std::ranges::any_of(text, [](char32_t c) { return c >= U'A'; });
    const double left = right - kAdvance * static_cast<double>(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      const double step = kAdvance * static_cast<double>(i);
      Glyph g{std::u32string(1, text[i]), mirrored ? right - step : left + step, y, mirrored ? -kAdvance : kAdvance,
              kSize, 0, kSpace};
      g.mirrored = mirrored;
      out.push_back(g);
    }
    if (&word != &words.back() && (&word)[1] != "|") {
      Glyph space{U" ", left, y, -kSpace, kSize, 0, kSpace};
      space.mirrored = true;
      out.push_back(space);
      right = left - kSpace;
    } else {
      right = left;
    }
  }
  return out;
}

TEST(PdfLayoutTest, AMirroredRunReadsInTheOrderDrawn) {
  struct Case {
    std::vector<std::string> drawn;
    const char* text;
  };
  const Case cases[] = {
      {{"أخبار", "المدينة"}, "أخبار المدينة"},
      {{"بحضور", "250", "من", "السكان,", "وتبلغ"}, "بحضور 250 من السكان, وتبلغ"},
      {{"يعمل", "بنظام", "11", "Windows", "الجديد"}, "يعمل بنظام Windows 11 الجديد"},
      // Two words the pen alone parts are two runs.
      {{"كتب", "|", "سكان", "الحي"}, "كتب سكان الحي"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(ocr_line(40, c.drawn)), c.text) << c.text;
  // Lines one under the other keep their order.
  EXPECT_EQ(page_text(joined({ocr_line(40, {"أخبار", "المدينة"}), ocr_line(60, {"مساحتها", "12", "ألف"})})),
            "أخبار المدينة\nمساحتها 12 ألف");
}

// Each glyph of LINE, and a copy of it moved by DX (after the whole line, or
// right after the glyph).
std::vector<Glyph> drawn_twice(const std::vector<Glyph>& line, double dx, bool glyph_by_glyph) {
  std::vector<Glyph> out = glyph_by_glyph ? std::vector<Glyph>{} : line;
  for (const Glyph& g : line) {
    if (glyph_by_glyph) out.push_back(g);
    Glyph copy = g;
    copy.x += dx;
    out.push_back(copy);
  }
  return out;
}

TEST(PdfLayoutTest, ACopyDrawnOverAGlyphReadsOnce) {
  struct Case {
    std::vector<Glyph> glyphs;
    const char* text;
  };
  const std::vector<Glyph> line = drawn_line(40, {"يحلا", "رابخأ", "ةرشن"});
  // Repeated letters stand an advance apart, however narrow: they stay.
  std::vector<Glyph> dots = drawn_line(40, {"...", "١١١", "ـــب", "لاق"});
  std::vector<Glyph> narrow;
  for (size_t i = 0; i < 6; ++i) narrow.push_back({U".", 40 + 1.2 * static_cast<double>(i), 40, 1.2, kSize, 0, kSpace});
  const Case cases[] = {
      // A face without a bold made bold by drawing each line twice, 0.4 pt
      // apart.
      {drawn_twice(line, -0.4, false), "نشرة أخبار الحي"},
      {drawn_twice(line, 0.4, true), "نشرة أخبار الحي"},
      {dots, "قال بـــ ١١١ ..."},
      {narrow, "......"},
      // A copy a whole advance on is a letter of its own.
      {drawn_twice(drawn_line(40, {"ب"}), kAdvance, false), "بب"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(c.glyphs), c.text) << c.text;
}

TEST(PdfLayoutTest, RightToLeftLettersAreTold) {
  EXPECT_TRUE(has_right_to_left(U"abc ﻻ"));
  EXPECT_FALSE(has_right_to_left(U"abc ١٢٣"));
}

// A page of one very long word (a row of equal glyphs, a mark on every
// fourth) is read whole, Arabic as its Latin twin: every letter and mark,
// one word. No rule may walk the word once per glyph.
TEST(PdfLayoutTest, ALongWordOfEqualGlyphsIsReadWhole) {
  constexpr size_t kGlyphs = 5000;
  for (const char32_t letter : {U'\u0628', U'a'}) {
    std::vector<Glyph> glyphs;
    for (size_t i = 0; i < kGlyphs; ++i) {
      const double x = 40 + kAdvance * static_cast<double>(i);
      glyphs.push_back({std::u32string(1, letter), x, 40, kAdvance, kSize, 0, kSpace});
      if (i % 4 == 0) glyphs.push_back({U"\u064E", x + 2, 36, 0, kSize, 0, kSpace});
    }
    const std::u32string text = u32(page_text(glyphs));
    const auto letters = static_cast<size_t>(std::ranges::count(text, letter));
    const auto marks = static_cast<size_t>(std::ranges::count(text, U'\u064E'));
    const auto others = text.size() - letters - marks - static_cast<size_t>(std::ranges::count(text, U'\n'));
    EXPECT_EQ(letters, kGlyphs) << "letter U+" << std::hex << static_cast<uint32_t>(letter);
    EXPECT_EQ(marks, kGlyphs / 4) << "letter U+" << std::hex << static_cast<uint32_t>(letter);
    EXPECT_EQ(others, 0u) << "letter U+" << std::hex << static_cast<uint32_t>(letter);
  }
}

}  // namespace
}  // namespace zedevared_uzo::rag::pdf_layout
