#include "rag/pdf_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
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

// One row as a glyph-by-glyph producer draws it, left to right on the page,
// each glyph a word of its own: each entry a glyph 6 wide; " " leaves a word
// gap; an entry starting with "^" is a zero-width mark drawn at the next
// glyph's left edge (before its letter), one starting with "~" a mark over
// the middle of the glyph before it.
std::vector<Word> row(double y, const std::vector<std::string>& display) {
  std::vector<Word> out;
  double x = 40;
  for (const std::string& g : display) {
    if (g == " ") {
      x += 5;
    } else if (g[0] == '^') {
      out.push_back({{{u32(g.substr(1)), x - 1, y + 2, 0, 20}}});
    } else if (g[0] == '~') {
      out.push_back({{{u32(g.substr(1)), x - 3, y - 3, 0, 20}}});
    } else {
      out.push_back({{{u32(g), x, y, 6, 20}}});
      x += 6;
    }
  }
  return out;
}

TEST(PdfLayoutTest, RowsComeBackInLogicalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> display;
    const char* text;
  };
  const Case cases[] = {
      // "لا" is one glyph whose text is already in logical order.
      {"lam-alef ligatures stay whole",
       {"م", "لا", "س", "ل", "ا", " ", "د", "ج", "و", "ي", " ", "لا"},
       "لا يوجد السلام"},
      {"hamza lam-alef forms", {"م", "لا", "س", "لإ", " ", "ن", "لأ"}, "لأن لإسلام"},
      // Some text maps give the forms the font drew: each reads as its
      // letters, a ligature's in logical order, a hamza kept on its alef.
      {"contextual forms and ligatures",
       {"ﺭ", "ﻮ", "ﻫ", "ﺰ", "ﻟ", "ﺍ", " ", "ﻥ", "ﻷ", " ", "ﻻ"},
       "لا لأن الزهور"},
      {"marks drawn before their letter", {"^ِ", "م", "^ْ", "س", "^ِ", "ب"}, "بِسْمِ"},
      {"marks drawn after their letter", {"م", "~ِ", "س", "~ْ", "ب", "~ِ"}, "بِسْمِ"},
      {"tatweel is a letter", {"ب", "ا", "ـ", "ـ", "ـ", "ت", "ك"}, "كتـــاب"},
      {"Arabic-Indic digits keep their order", {"م", "ك", " ", "١٢٠", " ", "ة", "ع", "ر", "س", "ب"}, "بسرعة ١٢٠ كم"},
      {"a Latin model name inside an Arabic row",
       {"Model", " ", "X-200", " ", "ز", "ا", "ر", "ط", "ل", "ا"},
       "الطراز Model X-200"},
      {"an Arabic amount inside an English row",
       {"The", " ", "price", " ", "is",    " ", "ل", "ا", "ي", "ر", " ",
        "١٢٣", " ", "for",   " ", "X-200", " ", "م", "و", "ي", "ل", "ا"},
       "The price is ١٢٣ ريال for X-200 اليوم"},
      {"European digits after a Latin word", {"Model", " ", "42", " ", "ب", "ت", "ك"}, "Model 42 كتب"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_text(row(40, c.display)), c.text) << c.name;
  }
}

// One word box as office suites and browsers give it: its characters left to
// right on the page, each `width` wide (a glyph the library cut into equal
// parts gives several characters of one width), at font size 12.
Word word(double x, double y, const std::string& display, const std::vector<double>& widths) {
  Word w;
  const std::u32string text = u32(display);
  EXPECT_GE(widths.size(), text.size()) << display;
  for (size_t i = 0; i < text.size() && i < widths.size(); ++i) {
    w.glyphs.push_back({std::u32string(1, text[i]), x, y, widths[i], 20, 12});
    x += widths[i];
  }
  return w;
}

// The same word where the library saw a break after it.
Word broken(Word w) {
  w.space_after = true;
  return w;
}

// A page of word boxes and the text it reads as.
struct Case {
  const char* name;
  std::vector<Word> words;
  const char* text;
};

TEST(PdfLayoutTest, WordBoxesOfOfficeSuitesAndBrowsers) {
  const Case cases[] = {
      // One run of glyphs holding its letters in display order.
      {"a one-word line stays whole", {word(40, 40, "ةيلوؤسملا", {6, 4, 3, 6, 6, 8, 5, 2, 3})}, "المسؤولية"},
      {"words of a line in display order",
       {word(40, 40, "دجوي", {6, 8, 6, 4}), word(67, 40, "مالسلا", {6, 3, 7, 8, 2, 3})},
       "السلام يوجد"},
      // The library cuts a ligature into equal parts in logical order; two
      // letters drawn apart in display order are told by their widths.
      {"lam-alef ligature cut in two", {word(40, 40, "الإ", {0, 6, 3}), word(52, 40, "لا", {3, 3})}, "لا إلا"},
      {"the ligature of Allah", {word(40, 40, "للها", {4, 4, 4, 3})}, "الله"},
      // Or as a letter of full width and one of none at the same place, in
      // either order.
      {"lam-alef as a letter and an empty one",
       {word(40, 40, "ناسن", {5, 4, 11, 5}), word(65, 40, "ل", {9}), word(65, 40, "إ", {0}), word(74, 40, "ا", {4})},
       "الإنسان"},
      {"lam-alef as a letter and an empty one a hair apart",
       {word(40, 40, "ناسن", {5, 4, 11, 5}), word(64.99, 40, "ل", {9}), word(65, 40, "إ", {0}), word(74, 40, "ا", {4})},
       "الإنسان"},
      // A letter given no width: the gap after it holds the letter too.
      {"a gap after a letter of no width",
       {word(40, 40, "رهز", {4, 5, 4}), broken(word(53, 40, "أَ", {0, 0})), word(55.8, 40, "فَ", {5, 0}),
        broken(word(64, 40, "بْ", {3, 0})), broken(word(67, 40, "أ", {0})), word(72.5, 40, "ب", {5})},
       "ب أبْ فَأَزهر"},
      // A font may kern a word space to almost nothing (Amiri between teh
      // marbuta and kaf), narrower than the gap a letter leaves before the
      // next one inside a word: teh marbuta only ever ends a word.
      {"a narrow space after teh marbuta",
       {broken(word(40, 40, "ناك", {6, 2, 6})), word(54.6, 40, "ةرحلا", {4, 4, 1, 6, 2})},
       "الحرة كان"},
      {"a gap after waw inside a word",
       {broken(word(40, 40, "حرتقي", {8, 4, 3, 5, 2})), word(63.5, 40, "و", {5})},
       "ويقترح"},
      {"a letter drawn with its marks", {word(40, 40, "مَٰ", {1, 1, 1}), word(43, 40, "حْ", {2, 2})}, "حْمَٰ"},
      {"a date and a version inside an Arabic line",
       {word(40, 40, "Python", {7, 6, 4, 7, 7, 7}), word(81, 40, "3.12", {7, 3, 7, 7}),
        word(108, 40, "انمدختسا", {3, 4, 5, 6, 8, 4, 8, 3}), word(152, 40, "15/3/2019", {7, 7, 4, 7, 4, 7, 7, 7, 7}),
        word(212, 40, "يف", {8, 5})},
       "في 15/3/2019 استخدمنا Python 3.12"},
      {"a line with more Latin than Arabic",
       {word(40, 40, "Water", {8, 6, 4, 6, 5}), word(72, 40, "Report", {7, 6, 7, 7, 4, 4}),
        word(110, 40, "2024", {7, 7, 7, 7}), word(141, 40, "ريرقت", {6, 4, 6, 4, 3})},
       "Water Report 2024 تقرير"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(c.words), c.text) << c.name;

  // A browser gives each vowelled letter as its own word, the letter and its
  // marks sharing a box that starts where the first mark was drawn, so gaps
  // inside a word grow wide and every piece ends with a break: a gap is a
  // word break only beyond what a mark's offset reaches, which is less after
  // a letter that never joins the next one (د) than after one that does (م).
  auto vowelled = [](const std::vector<std::pair<double, std::string>>& pieces) {
    std::vector<Word> out;
    for (const auto& [x, display] : pieces) {
      out.push_back(word(x, 40, display, {2, 2}));
      out.back().space_after = true;
    }
    return out;
  };
  EXPECT_EQ(page_text(vowelled({{40, "دُ"}, {48, "عْ"}, {55.5, "بَ"}, {64.3, "نْ"}, {71.8, "مِ"}})), "مِنْ بَعْدُ");
  EXPECT_EQ(page_text(vowelled({{40, "نْ"}, {47.5, "مِ"}, {55, "دٌ"}, {60.5, "رْ"}, {66, "وَ"}})), "وَرْدٌ مِنْ");

  // A footnote mark (a smaller font) right after the number it follows.
  std::vector<Word> footnote = {word(40, 40, "١٩٠٨", {4, 5, 4, 5})};
  footnote.push_back({{{U"1", 58, 37, 5, 17, 9.6}}});
  footnote.push_back(word(67, 40, "ماعلا", {6, 3, 5, 2, 3}));
  EXPECT_EQ(page_text(footnote), "العام ١٩٠٨ 1");
  // Its mark drawn left of a number read right to left comes after it.
  std::vector<Word> mark_first = {word(40, 40, "يف", {6, 5}), {{{U"1", 53, 37, 5, 17, 9.6}}}};
  mark_first.push_back(word(59, 40, "١٩٠٨", {4, 5, 4, 5}));
  mark_first.push_back(word(82, 40, "ماع", {6, 3, 5}));
  EXPECT_EQ(page_text(mark_first), "عام ١٩٠٨ 1 في");
  // A footnote's number at the head of its note, drawn against its first word.
  EXPECT_EQ(page_text({word(40, 40, "لجسلا", {6, 4, 8, 2, 3}), word(67, 40, "بسحب1", {8, 8, 8, 4, 7})}),
            "1 بحسب السجل");

  // A heading with more Latin letters than Arabic ones, set against the right
  // edge of the text, is read right to left: its Arabic word comes first. The
  // same line against the left edge is read left to right.
  const std::vector<Word> paragraph = {word(10, 70, "حرشي", {6, 8, 4, 5}), word(36, 70, "ةحفصلا", {6, 4, 8, 6, 2, 3})};
  const std::vector<Word> heading = {word(100, 40, "نيبردتملل", {3, 4, 5, 4, 6, 3, 4, 2, 3}),
                                     word(137, 40, "Python", {7, 6, 4, 7, 7, 7}), word(178, 40, "Notes", {8, 7, 4, 6, 6})};
  std::vector<Word> page = heading;
  page.insert(page.end(), paragraph.begin(), paragraph.end());
  EXPECT_EQ(page_text(page), "Python Notes للمتدربين\nالصفحة يشرح");
  page = heading;
  page.push_back(word(260, 70, "ةحفصلا", {6, 4, 8, 6, 2, 3}));
  EXPECT_EQ(page_text(page), "للمتدربين Python Notes\nالصفحة");
}

// One line as office suites and browsers draw it: word boxes in display
// order, left to right from `x`, four points apart; each glyph 5 wide but a
// lam 3 (so that no lam and alef look like a cut ligature).
std::vector<Word> drawn_line(double x, double y, const std::vector<std::string>& display) {
  std::vector<Word> out;
  for (const std::string& w : display) {
    std::vector<double> widths;
    for (char32_t c : u32(w)) widths.push_back(c == U'\u0644' ? 3 : 5);
    out.push_back(word(x, y, w, widths));
    for (double width : widths) x += width;
    x += 4;
  }
  return out;
}

std::vector<Word> joined(std::vector<std::vector<Word>> lines) {
  std::vector<Word> out;
  for (std::vector<Word>& line : lines) out.insert(out.end(), line.begin(), line.end());
  return out;
}

TEST(PdfLayoutTest, NumbersOfRightToLeftLinesReadAsTheProducerSetThem) {
  struct Case {
    std::vector<std::string> display;
    const char* text;
  };
  // After an Arabic word the digits of a number hold together only across a
  // common separator: a score, a range, a list and a timetable row were drawn
  // number by number right to left. A number at the head of the line, or
  // beside a Latin word, stays one run left to right.
  const Case cases[] = {
      {{"0-5", "قيرفلا", "زاف"}, "فاز الفريق 5-0"},
      {{"2024-2023", "مسوملا"}, "الموسم 2023-2024"},
      {{"30", "20", "10", "راعسألا"}, "الأسعار 10 20 30"},
      {{"18:00", "|", "16:00", "سيمخلا", "بيردت"}, "تدريب الخميس 16:00 | 18:00"},
      {{"امسوم", "ناك", "2023-2024"}, "2023-2024 كان موسما"},
      {{"15/3/2019", "عامتجالا", "خيرات"}, "تاريخ الاجتماع 15/3/2019"},
      {{"بتكلا", "ىلع", "%20", "مصخ"}, "خصم 20% على الكتب"},
      {{"ةطقن", "3.5", "لدعملا", "غلب"}, "بلغ المعدل 3.5 نقطة"},
      {{"ديدجلا", "Windows", "11", "ماظن"}, "نظام Windows 11 الجديد"},
      {{"نحشلل", "USB-C", "ذفنم"}, "منفذ USB-C للشحن"},
      {{"اديج", "Python", "3.12", "لمعي"}, "يعمل Python 3.12 جيدا"},
      {{"٠٥:٣٠", "ةعاسلا"}, "الساعة ٠٥:٣٠"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(drawn_line(40, 40, c.display)), c.text) << c.text;

  // A line without letters keeps its drawn order, unless most of the page's
  // lines are right to left: then it was set right to left too.
  const std::vector<Word> arabic_page =
      joined({drawn_line(40, 40, {"ديعاوملا", "لودج"}), drawn_line(60, 70, {"٠٥:٣٠"}),
              drawn_line(60, 100, {"١٥/٠٣/٢٠١٩"}), drawn_line(60, 130, {"30", "20", "10"})});
  EXPECT_EQ(page_text(arabic_page), "جدول المواعيد\n٠٥:٣٠\n١٥/٠٣/٢٠١٩\n10 20 30");
  const std::vector<Word> english_page = joined(
      {drawn_line(40, 40, {"Opening", "times"}), drawn_line(40, 70, {"٠٥:٣٠"}), drawn_line(40, 100, {"30", "20"})});
  EXPECT_EQ(page_text(english_page), "Opening times\n٠٥:٣٠\n30 20");
}

TEST(PdfLayoutTest, MixedHeadingOnARightToLeftPageReadsRightToLeft) {
  // More Latin letters than Arabic ones, set in the middle of a page whose
  // other lines are right to left.
  const std::vector<Word> page =
      joined({drawn_line(45, 40, {"Day", "2:", "Jerash", "/", "شرج", ":2", "مويلا"}),
              drawn_line(20, 70, {"ةميدق", "ةيرثأ", "ةنيدم", "يهو", "شرج", "يف", "ةلحرلا", "أدبت"}),
              drawn_line(50, 100, {"ةعاسلا", "يف", "ريسملا"})});
  EXPECT_EQ(page_text(page),
            "اليوم 2: جرش / Day 2: Jerash\nتبدأ الرحلة في جرش وهي مدينة أثرية قديمة\nالمسير في الساعة");
}

TEST(PdfLayoutTest, LamAndAlefAsWideAsLettersDrawnAloneAreNoLigature) {
  // Some fonts draw an initial lam and an alef equally wide, just like the
  // two halves of a lam-alef ligature the library cut in two. Where the page
  // shows that lam with no alef beside it (beginning a word), the pair is two
  // letters; a ligature's halves match no letter drawn alone.
  std::vector<Word> line;
  double x = 40;
  for (const auto& [display, widths] :
       std::vector<std::pair<std::string, std::vector<double>>>{{"لا", {3.99, 3.99}},
                                                                {"روهزلا", {5, 5, 5, 5, 4.26, 4.26}},
                                                                {"بلاط", {5, 4.26, 4.26, 5}},
                                                                {"ةغل", {5, 5, 4.26}},
                                                                {"لىع", {4, 4, 5}}}) {
    line.push_back(word(x, 40, display, widths));
    for (double w : widths) x += w;
    x += 4;
  }
  EXPECT_EQ(page_text(line), "على لغة طالب الزهور لا");
  // An alef after a letter that never joins the next stands alone as one
  // beginning a word does: as wide as that one, it is no ligature's half.
  EXPECT_EQ(page_text({word(40, 40, "راوزلاو", {5, 3.2, 5, 5, 3.02, 3.04, 5}), word(73.26, 40, "نبا", {5, 5, 3.04})}),
            "ابن والزوار");
  // A lam-alef carrying marks: the lam, its marks and a last piece, the
  // alef, cut short where the next letter was drawn into it.
  EXPECT_EQ(page_text({word(40, 40, "لَّاطُ", {1.38, 1.38, 1.38, 0.28, 5.72, 5.72})}), "طُلَّا");
  // But an alef as wide as one joined to the letter before it elsewhere on
  // the page is that alef, left of it a lam with a shadda ending the word.
  EXPECT_EQ(page_text({broken(word(40, 40, "ةيراجتلا", {4.9, 2.5, 5.2, 2.976, 6.9, 3.2, 2.3, 2.8})),
                       word(77.776, 40, "لّاحملا", {3.366, 3.365, 2.976, 4, 4, 3.6, 2.8})}),
            "المحالّ التجارية");
  // A mark as wide as the letter after it belongs to the letter before it:
  // a glyph's pieces start with its letter.
  EXPECT_EQ(page_text({word(40, 40, "دَبَ", {3.77, 2.41, 2.48, 2.48})}), "بَدَ");
}

TEST(PdfLayoutTest, ALongWordOfEqualGlyphsIsReadWhole) {
  // Equal glyphs touching, like the pieces of one cut glyph: a row of
  // underscores under an Arabic line, or one long word.
  std::string arabic;
  for (int i = 0; i < 5000; ++i) arabic += "ب";
  EXPECT_EQ(page_text({word(40, 40, arabic, std::vector<double>(5000, 3))}), arabic);
}

TEST(PdfLayoutTest, KashidaStretchesJoinOnlyOnJustifiedLinesWithNaturalSpaces) {
  // "بيت" stretched between its joined letters, a little wider than the
  // spaces of its justified line: one word. Beside a space after "زار",
  // whose last letter never joins the next, and one after "بيت", whose does.
  const std::vector<Word> kashida = {word(40, 40, "يلع", {5, 4, 6}), word(60, 40, "تي", {4, 5}),
                                     word(74.5, 40, "ب", {6}), word(85.5, 40, "راز", {6, 3, 6})};
  // A line justified by widening its spaces holds no stretch, though one of
  // its spaces is wider than another.
  const std::vector<Word> widened = {word(40, 70, "يلع", {5, 4, 6}), word(63.4, 70, "تيب", {4, 5, 6}),
                                     word(86.4, 70, "راز", {6, 3, 5})};
  // Nor does a line short of the left edge (a paragraph's last line).
  const std::vector<Word> ragged = {word(45, 100, "يلع", {5, 4, 6}), word(65.5, 100, "تيب", {4, 5, 6}),
                                    word(85.5, 100, "راز", {6, 3, 6})};
  // On a page with such stretches, one narrower than the line's spaces is
  // told by its letter: ب as wide as where it joins the next letter inside a
  // word box, and never seen as wide unjoined.
  const std::vector<Word> narrow = {word(40, 130, "يلع", {5, 4, 6}), word(60, 130, "تي", {4, 5}),
                                    word(73.8, 130, "ب", {6}), word(84.8, 130, "راز", {6, 3, 6})};
  std::vector<Word> page = kashida;
  for (const std::vector<Word>* line : {&widened, &ragged, &narrow})
    page.insert(page.end(), line->begin(), line->end());
  EXPECT_EQ(page_text(page), "زار بيت علي\nزار بيت علي\nزار بيت علي\nزار بيت علي");
  // Without a wide stretch anywhere on the page, that gap is a space.
  EXPECT_EQ(page_text(narrow), "زار ب يت علي");
  // Every page has a widest line touching both edges of its text: alone, it
  // is no justified line, and a space a little wider than its others (after
  // a letter that joins the next) stays a space.
  const std::vector<Word> ragged_page = {word(40, 40, "يلع", {5, 4, 6}), word(60, 40, "نع", {5, 6}),
                                         word(76.5, 40, "جتان", {6, 4, 3, 5}), word(99.5, 40, "راز", {6, 3, 6}),
                                         word(99.5, 70, "راز", {6, 3, 6})};
  EXPECT_EQ(page_text(ragged_page), "زار ناتج عن علي\nزار");
}

// A row placed glyph by glyph at font size `size`, each glyph a word box of
// its own (6 wide) with a break after it, as cairo gives them: each entry a
// glyph in display order and the gap after it.
std::vector<Word> placed(double y, double size, const std::vector<std::pair<std::string, double>>& glyphs) {
  std::vector<Word> out;
  double x = 40;
  for (const auto& [text, gap] : glyphs) {
    out.push_back({{{u32(text), x, y, 6, 1.2 * size, size}}, std::nullopt, true});
    x += 6 + gap;
  }
  return out;
}

// Word boxes of height `height` (a producer whose boxes hug the letters).
std::vector<Word> with_height(std::vector<Word> words, double height) {
  for (Word& w : words) {
    for (Glyph& g : w.glyphs) g.height = height;
  }
  return words;
}

TEST(PdfLayoutTest, SpacesAreTakenFromTheLineAndThePage) {
  const Case cases[] = {
      // cairo flags a break after almost every glyph, whatever the gap: a
      // narrow gap it flagged is no space drawn there.
      {"a narrow flagged gap of a line placed glyph by glyph",
       placed(40, 18.7, {{"ت", 0.45}, {"ا", 0.34}, {"ي", 0.37}, {"ص", 0.17}, {"و", 0.37}, {"ت", 0.41}, {"ل", 0.34},
                         {"ا", 0}}),
       "التوصيات"},
      {"a flagged gap inside a word drawn glyph by glyph",
       placed(40, 13.3, {{"ة", -0.23}, {"ي", 0.2}, {"ل", 0.17}, {"و", -0.24}, {"ؤ", -0.24}, {"س", 0.16}, {"م", 0.49},
                         {"ل", 0.17}, {"ا", 0}}),
       "المسؤولية"},
      // Amiri leaves about a tenth of the font size after ر, which the
      // library cuts as a word; the page's word spaces are 3.5 pt at 12 pt.
      {"the gap after ra inside a word",
       with_height({word(40, 40, "بعلملا", {5, 4, 6, 6, 2, 3}), word(69.49, 40, "يف", {6, 5}),
                    broken(word(83.98, 40, "قي", {6, 4})), word(95.44, 40, "رفلا", {5, 6, 2, 3}),
                    word(114.93, 40, "زاف", {5, 3, 6})},
                   10.8),
       "فاز الفريق في الملعب"},
      // XeLaTeX shrinks the spaces of a tight line (2.36 pt, the page's being
      // 3.11 pt at 12 pt) below a tenth of its tall boxes' height.
      {"the shrunk spaces of a tight line",
       with_height({word(40, 40, "يلع", {5, 4, 6}), word(58.11, 40, "تيب", {4, 5, 6}), word(76.22, 40, "راز", {6, 3, 5}),
                    word(40, 70, "يلع", {5, 4, 6}), word(57.36, 70, "تيب", {4, 5, 6}), word(74.72, 70, "راز", {6, 3, 5})},
                   25.2),
       "زار بيت علي\nزار بيت علي"},
      // LuaLaTeX: a break the library flagged at a narrow gap after ر.
      {"a narrow flagged gap inside a word drawn in runs",
       with_height({word(40, 40, "سيمخلا", {5, 4, 6, 6, 2, 3}), broken(word(69.49, 40, "بي", {6, 4})),
                    word(80.48, 40, "ردت", {5, 4, 6})},
                   10.8),
       "تدريب الخميس"},
  };
  for (const Case& c : cases) EXPECT_EQ(page_text(c.words), c.text) << c.name;

  // A lam with its marks, then (left of it) an alef with a width of its own
  // 4.6 pt away: the alef starts the next word. The alef of a lam-alef
  // ligature drawn after its marked lam comes with no width, the gap holding
  // the alef itself.
  std::vector<Word> shadda = {word(40, 40, "ةيراجتلا", {5, 4, 5, 3, 6, 4, 2, 3}), broken(word(76.6, 40, "لّ", {3.4, 3.4})),
                              word(83.4, 40, "احملا", {3, 6, 4, 2, 3})};
  EXPECT_EQ(page_text(shadda), "المحالّ التجارية");
  const std::vector<Word> ligature = {word(40, 40, "با", {6, 0}), broken(word(50.6, 40, "لّ", {3.4, 3.4})),
                                      word(57.4, 40, "ط", {6})};
  EXPECT_EQ(page_text(ligature), "طلّاب");
}

// Word boxes laid left to right from x = 40: each entry a box (its display
// text and glyph widths) and the gap after it.
std::vector<Word> laid(double y, const std::vector<std::tuple<std::string, std::vector<double>, double>>& boxes) {
  std::vector<Word> out;
  double x = 40;
  for (const auto& [display, widths, gap] : boxes) {
    out.push_back(broken(word(x, y, display, widths)));
    for (double w : widths) x += w;
    x += gap;
  }
  return out;
}

TEST(PdfLayoutTest, AMarkedLettersGlyphIsPlacedByItsUnmarkedWidth) {
  // Chromium, Amiri: a space is a glyph of 3.8 pt, and a letter drawn with
  // its marks has a box that starts where its first mark was drawn, from 0.9
  // pt left of its glyph to past a third into it. The unvowelled line shows
  // each letter's width in the shape that ends a word: final heh 4.93, feh
  // after waw 12.78, final kaf 8.54, ra 5.19, alef with hamza 3.32.
  const std::vector<Word> plain = laid(40, {{"فوخ", {12.78, 3.73, 5}, 3.8},
                                            {"هيف", {4.93, 1.68, 2.66}, 3.8},
                                            {"باب", {5, 3, 5}, 3.8},
                                            {"يف", {4.4, 2.4}, 3.8},
                                           {"كلم", {8.54, 3, 5}, 3.8},
                                           {"رب", {5.19, 5}, 3.8},
                                            {"أدب", {3.32, 5, 5}, 0}});
  struct Case {
    const char* name;
    std::vector<Word> line;
    const char* text;
  };
  const Case cases[] = {
      // The kasra of heh drawn 0.93 pt before the glyph: a gap of 2.87 pt.
      {"a space before a mark drawn left of its letter",
       laid(70, {{"بط", {5, 4}, 2.87}, {"هِيفِ", {2.93, 2.93, 1.68, 2.66, 2.66}, 0}}), "فِيهِ طب"},
      // The kasra of feh drawn 3.45 pt into it: no space after the comma.
      {"no space where a mark is drawn far into its letter",
       laid(70, {{"باب", {5, 3, 5}, 3.8}, {"،", {4.8}, 3.45}, {"فِوخ", {4.67, 4.66, 3.73, 5}, 0}}), "خوفِ، باب"},
      // Kaf's box ends where the box of the marked ra after it starts, its
      // fatha drawn into ra: ra's glyph begins a width of ra before the
      // next, unmarked, letter; kaf's a width of kaf before that. Spread
      // over its box or not (a sukun given a width below nothing), ra's
      // mark was drawn first.
      {"a space before a mark drawn into the marked letter after it",
       laid(70, {{"بط", {5, 4}, 2.93}, {"كَرَاش", {4.70, 3.71, 3.09, 3.09, 3.57, 5}, 0}}), "شارَكَ طب"},
      {"a space before a mark drawn into a letter with an unspread mark",
       laid(70, {{"بط", {5, 4}, 2.93}, {"كَرْاش", {4.70, 3.71, 6.59, -0.41, 3.57, 5}, 0}}), "شارْكَ طب"},
      // LuaLaTeX draws the marked alef's box 1.33 pt wide beside its glyph:
      // the box tells nothing of where the glyph begins.
      {"a box narrower than its letter",
       [] {
         std::vector<Word> line =
             laid(70, {{"مسوملا", {5, 4, 6, 6, 3.64, 3.32}, 2.73}, {"أَ", {0.66, 0.66}, 3.32}, {"دب", {6.28, 3.33}, 0}});
         line[1].space_after = false;
         return line;
       }(),
       "بدأَ الموسم"},
  };
  for (const Case& c : cases) {
    std::vector<Word> page = plain;
    page.insert(page.end(), c.line.begin(), c.line.end());
    EXPECT_EQ(page_text(page), std::string("بدأ بر ملك في باب فيه خوف\n") + c.text) << c.name;
  }
}

// The text without its harakat: where a mark lands is not asked here.
std::string without_marks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // U+064B to U+0652 in UTF-8: D9 8B to D9 92.
    if (lead == 0xD9 && next >= 0x8B && next <= 0x92) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

TEST(PdfLayoutTest, AMarkDrawnAfterItsLetterLeavesTheLettersBoxStartingAtItsGlyph) {
  // LibreOffice, Amiri at 13 pt: each mark is a glyph drawn after its letter,
  // and the library ends the box before it where the mark was drawn. Most
  // marks take no width; some take one of their own, reaching the next
  // glyph. The unvowelled line shows medial yeh 3.38 pt wide, final waw
  // 4.485 pt, and word spaces of 3.8 pt.
  const std::vector<Word> plain = with_height(
      laid(40, {{"بيب", {5, 3.38, 5}, 3.8}, {"وب", {4.485, 5}, 3.8}, {"طب", {5, 4}, 3.8}, {"ك", {8}, 0}}), 16);
  struct Case {
    const char* name;
    std::vector<Word> line;
    const char* text;
  };
  const Case cases[] = {
      // The final meem of المَوْسِمُ: its box of 3.9 pt, then the kasra of
      // the seen with 3.393 pt of its own; the space before it is 3.757 pt.
      {"a space before a letter whose mark has a width of its own",
       laid(70, {{"بط", {5, 4}, 3.757}, {"مِس", {3.9, 3.393, 4.004}, 0}}), "سم طب"},
      // كَثِيرُونَ: the kasra drawn 1.495 pt into the medial yeh ends its box
      // 1.885 pt short of the theh.
      {"no space inside a word after a box a mark cut short",
       laid(70, {{"ريِ", {3.705, 1.495, 0}, 1.885}, {"ثك", {3.783, 8.567}, 0}}), "كثير"},
      // المُعَلِّمُونَ: the damma drawn 2.197 pt into the final waw, 2.288 pt
      // before the meem.
      {"no space inside a word after a non-joining letter a mark cut short",
       laid(70, {{"نوُ", {7.397, 2.197, 0}, 2.288}, {"مل", {3.15, 2.7}, 0}}), "لمون"},
  };
  for (const Case& c : cases) {
    std::vector<Word> page = plain;
    const std::vector<Word> line = with_height(c.line, 16);
    page.insert(page.end(), line.begin(), line.end());
    EXPECT_EQ(without_marks(page_text(page)), std::string("ك بط بو بيب\n") + c.text) << c.name;
  }
}

TEST(PdfLayoutTest, LinesInTheLibrarysOrderAndMarksStayOnTheirLine) {
  // Lines come in the order the library gives them (a right column before
  // the left one), a mark joins the letter of its own line.
  std::vector<Word> page = row(70, {"م", "ك"});
  for (const Word& w : row(40, {"^ِ", "م", "^ْ", "س", "^ِ", "ب"})) page.push_back(w);
  EXPECT_EQ(page_text(page), "كم\nبِسْمِ");
  // Pieces of one line listed out of order, one a little lower, stay one
  // line; a letter whose box took in a mark does not pull the next line in.
  std::vector<Word> offset = row(40, {"ب", "ت", "ك"});
  offset.push_back({{{U"\u0623\u064E", 58, 53.7, 6, 21.7}}});
  for (const Word& w : row(61.7, {"ب", "ا", "ت"})) offset.push_back(w);
  EXPECT_EQ(page_text(offset), "كتب\nأَتاب");
  std::vector<Word> pieces = {word(52, 42, "ب", {6}), word(40, 40, "ت", {6}), word(46, 38, "ك", {6})};
  EXPECT_EQ(page_text(pieces), "بكت");
  EXPECT_EQ(page_text({}), "");
}

TEST(PdfLayoutTest, ColumnsReadAcrossComeBackColumnByColumn) {
  // Two columns whose lines the library gives across, left and right at one
  // height (and a line of the right column alone): the right column first.
  const std::vector<Word> columns = {word(200, 40, "لوأ", {5, 5, 5}), word(40, 40, "دحاو", {5, 5, 5, 5}),
                                     word(200, 70, "يناث", {5, 5, 5, 5}), word(40, 70, "نانثا", {5, 5, 5, 5, 5}),
                                     word(200, 100, "ثلاث", {5, 4, 6, 5})};
  EXPECT_EQ(page_text(columns), "أول\nثاني\nثالث\nواحد\nاثنان");
  // Rows of a table of three cells are read across, the right cell first.
  std::vector<Word> table;
  for (double y : {40.0, 70.0}) {
    for (const Word& w : {word(40, y, "دحاو", {5, 5, 5, 5}), word(120, y, "نانثا", {5, 5, 5, 5, 5}),
                          word(200, y, "ةثالث", {5, 6, 3, 4, 5})}) {
      table.push_back(w);
    }
  }
  EXPECT_EQ(page_text(table), "ثلاثة اثنان واحد\nثلاثة اثنان واحد");
  // The same table given a column at a time (after a heading), the right
  // column first or, in turn, each on its own: its rows come back whole.
  const std::vector<Word> heading = {word(180, 10, "لودج", {5, 5, 5, 5})};
  const auto column = [](double x, const char* top, const char* bottom, const std::vector<double>& widths) {
    return std::vector<Word>{word(x, 40, top, widths), word(x, 70, bottom, widths)};
  };
  const std::vector<Word> right = column(200, "ةثالث", "ةثالث", {5, 6, 3, 4, 5});
  const std::vector<Word> middle = column(120, "نانثا", "نانثا", {5, 5, 5, 5, 5});
  const std::vector<Word> left = column(40, "دحاو", "دحاو", {5, 5, 5, 5});
  EXPECT_EQ(page_text(joined({heading, right, middle, left})), "جدول\nثلاثة اثنان واحد\nثلاثة اثنان واحد");
  EXPECT_EQ(page_text(joined({heading, right, middle, left})),
            page_text(joined({heading, left, middle, right})));
  // Two columns given one after the other still read column by column.
  const std::vector<Word> first = column(200, "لوأ", "يناث", {5, 5, 5, 5});
  const std::vector<Word> second = column(40, "دحاو", "نانثا", {5, 5, 5, 5, 5});
  EXPECT_EQ(page_text(joined({first, second})), "أول\nثاني\nواحد\nاثنان");
}

TEST(PdfLayoutTest, BidiControlsAreDropped) {
  EXPECT_EQ(drop_bidi_controls("\u202Bمرحبا\u202C \u202Aab\u202C\u202D\u202E \u2066x\u2067\u2068\u2069"), "مرحبا ab x");
  EXPECT_EQ(drop_bidi_controls("\u200Fplain\u2065"), "\u200Fplain\u2065");
  EXPECT_TRUE(has_right_to_left(U"abc ﻻ"));
  EXPECT_FALSE(has_right_to_left(U"abc ١٢٣"));
}

}  // namespace
}  // namespace zedevared_uzo::rag::pdf_layout
