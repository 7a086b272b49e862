// The Arabic PDF fixtures, as office suites, browsers and text layout
// libraries print them, read back by the real PDF text helper: each
// document's text, folded as search folds it, against what a reader reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "rag/extract_parts.h"
#include "support/document_fixtures.h"
#include "support/pdf_text_scores.h"
#include "support/test_profile.h"

namespace zedevared_uzo::rag {
namespace {

std::vector<PageText> helper_pages(const fixtures::fs::path& pdf) {
  ExtractOptions options;
  options.pdf_helper = RZ_PDF_TEXT_HELPER;
  auto pages = extract_pdf_pages(pdf, options);
  EXPECT_TRUE(pages) << pdf << ": " << to_string(pages.error());
  return pages ? std::move(*pages) : std::vector<PageText>{};
}

std::string helper_text(const fixtures::fs::path& pdf) {
  std::string text;
  for (const PageText& page : helper_pages(pdf)) text += page.text + "\n";
  return text;
}

// Documents not yet read within their threshold: their figures are printed
// and checked by no threshold, so that every other document guards what
// works.
//  - MuPDF draws لا and its hamza forms as two glyphs of the font's own
//    (a lam part and an alef part, reached only through the font's
//    substitutions) and writes its ToUnicode map from the font's character
//    map, where those glyphs have no character; the file has no ActualText
//    either, so the library drops them and the letters are not in the file
//    (nor are the shadda-with-vowel glyphs of the vowelled text).
//  - cairo's mixed headings: a number between an Arabic and a Latin word
//    reads two ways in display order ("التقرير السنوي 2024 Annual Report"
//    and "الفصل 3: TCP/IP" are drawn exactly as "... Annual Report 2024" and
//    "الفصل TCP/IP ... :3" would be); this producer has no other hard
//    document to carry the pairs of that one.
bool known_gap(const fixtures::ArabicPdf& pdf) {
  static const std::set<std::string> gaps = {"mupdf/hamza-lamalef", "mupdf/mixed-terms", "mupdf/harakat",
                                             "cairo/mixed-headings"};
  return gaps.contains(pdf.producer + "/" + pdf.doc);
}

TEST(PdfFixturesTest, EveryProducerKeepsTheWordsAndTheirOrder) {
  const std::vector<fixtures::ArabicPdf> pdfs = fixtures::arabic_pdf_fixtures(RZ_ARABIC_PDF_FIXTURES);
  ASSERT_FALSE(pdfs.empty());
  std::vector<fixtures::ScoredPdf> scored;
  // Pairs per producer and threshold group, with the documents' accounts.
  std::map<std::pair<std::string, std::string>, std::pair<fixtures::TextScore, std::string>> groups;
  for (const fixtures::ArabicPdf& pdf : pdfs) {
    const fixtures::TextScore score = fixtures::score_text(fixtures::read_text(pdf.expected), helper_text(pdf.pdf));
    const fixtures::Threshold threshold = fixtures::threshold_for(pdf);
    const std::string name = pdf.producer + "/" + pdf.doc + " (" + pdf.language + ", " + pdf.doc_class + ")";
    EXPECT_GT(score.words, 0u) << pdf.expected;
    scored.push_back({pdf, score});
    if (known_gap(pdf)) {
      std::printf("not yet within threshold: %s: %s\n", name.c_str(), fixtures::describe_losses(score).c_str());
      continue;
    }
    EXPECT_LE(score.lost_share(), threshold.max_lost) << name << ": " << fixtures::describe_losses(score);
    auto& [total, accounts] = groups[{pdf.producer, fixtures::threshold_group(pdf)}];
    total.add(score);
    if (score.kept < score.pairs) accounts += "\n" + name + ": " + fixtures::describe_losses(score);
  }
  for (const auto& [key, group] : groups) {
    const fixtures::ArabicPdf any{key.first, "", key.second == "english" ? "english" : "arabic",
                                  key.second == "hard" ? "hard" : "plain"};
    EXPECT_GE(group.first.kept_share(), fixtures::threshold_for(any).min_kept)
        << key.first << " " << key.second << ": pairs kept " << group.first.kept << "/" << group.first.pairs
        << group.second;
  }
  std::printf("%s", fixtures::score_summary("helper", scored).c_str());
}

// --- The font matrix --------------------------------------------------------
// Each case below is keyed by a few fields (producer, font, line...). A key in
// a pending list is not yet read right by today's rules: it is printed but not
// held to its threshold. A key in a known-gap list cannot be read right from
// the file at all, for the reason given beside it. "*" in a field stands for
// any value, and a field ending in "*" any value it begins. The pending lists shrink as the reading rules mend them: each
// test prints the keys that fail unlisted (a fault) and the pending keys that
// now pass (to take off their list).
template <size_t N>
using Key = std::array<std::string_view, N>;

template <size_t N>
bool listed(const std::vector<Key<N>>& list, const std::array<std::string, N>& key) {
  return std::ranges::any_of(list, [&](const Key<N>& entry) {
    for (size_t i = 0; i < N; ++i) {
      const std::string_view e = entry[i];
      const bool prefix = e.ends_with('*') && key[i].starts_with(e.substr(0, e.size() - 1));
      if (!prefix && e != key[i]) return false;
    }
    return true;
  });
}

template <size_t N>
std::string quoted(const std::array<std::string, N>& key) {
  std::string out = "{";
  for (size_t i = 0; i < N; ++i) out += (i ? ", \"" : "\"") + key[i] + "\"";
  return out + "},";
}

template <size_t N>
class PendingReport {
 public:
  PendingReport(std::string_view pending_name, const std::vector<Key<N>>& pending, const std::vector<Key<N>>& known)
      : pending_name_(pending_name), pending_(pending), known_(known) {}

  // Whether a failure of the key is a fault.
  bool must_pass(const std::array<std::string, N>& key) const { return !listed(pending_, key) && !listed(known_, key); }
  // Notes the outcome; returns the key's status for the tables.
  std::string_view record(const std::array<std::string, N>& key, bool passed) {
    if (listed(known_, key)) return passed ? "passes (listed as a known gap)" : "known gap";
    const bool pending = listed(pending_, key);
    if (passed && pending) passing_pending_ += "\n  " + quoted(key);
    if (!passed && !pending) failing_unlisted_ += "\n  " + quoted(key);
    if (passed) return pending ? "passes (listed as pending)" : "ok";
    return pending ? "pending" : "FAILS";
  }
  void print() const {
    if (!failing_unlisted_.empty())
      std::printf("failing and not in %s:%s\n", pending_name_.data(), failing_unlisted_.c_str());
    if (!passing_pending_.empty())
      std::printf("passing now, to take off %s:%s\n", pending_name_.data(), passing_pending_.c_str());
  }

 private:
  std::string_view pending_name_;
  const std::vector<Key<N>>& pending_;
  const std::vector<Key<N>>& known_;
  std::string failing_unlisted_;
  std::string passing_pending_;
};

// Cells (producer, font) whose documents together are not yet read within
// the matrix's threshold (at most 1% of the words lost, no Latin word lost,
// 97% of the adjacent pairs kept, every number and bracketed word as
// written) by today's rules, each with its figures as first read:
//  - Qt, AbiWord and Inkscape (cairo): words split inside, table rows and
//    vowelled words read apart;
//  - Calc draws the sheet's bold heading cells first and its other cells
//    after them: read in that order, every heading stands apart from the
//    paragraph below it (the pairs across them lost);
//  - Writer opening the Word file: the mixed heading "اليوم 2: ... / Day 2:"
//    reads "2:" out of its place;
//  - Scribus: marked words split; in Noto Naskh Arabic numbers whose signs
//    the face cannot draw (wrong-text-layer.tsv) read in another order;
//  - ConTeXt: times and dates read with their parts turned round (00:16 for
//    16:00);
//  - the OCR layer (ocrmypdf and Tesseract under an image of Writer's page):
//    what is lost is the layer's own errors; read by pdftotext
//    (bench/pdf_text_bench.cc prints it) the layer loses 25% to 48% of the
//    words and every Latin word (Tesseract's Arabic model alone);
//  - pdftocairo's rewrite of Writer's pages: brackets and guillemets turned
//    round (cairo maps each drawn, mirrored glyph to the character of its
//    shape).
const std::vector<Key<2>> kNotYetWithinThreshold = {
    {"qt", "dejavu-sans"},  // lost 0.00%, pairs 96.1%
    {"abiword", "dejavu-sans"},  // lost 4.05%, pairs 85.3%
    {"calc", "noto-naskh-arabic"},  // lost 0.00%, pairs 95.8%
    {"calc", "dejavu-sans"},  // lost 0.00%, pairs 95.8%
    {"calc", "noto-sans-arabic"},  // lost 0.00%, pairs 95.8%
    {"calc", "furat"},  // lost 0.00%, pairs 95.8%
    {"docx", "noto-naskh-arabic"},  // lost 0.00%, pairs 99.1%
    {"docx", "dejavu-sans"},  // lost 0.00%, pairs 99.1%
    {"docx", "scheherazade"},  // lost 0.00%, pairs 99.1%
    {"docx", "alarabiya"},  // lost 0.00%, pairs 99.1%
    {"inkscape", "dejavu-sans"},  // lost 3.85%, pairs 92.6%
    {"scribus", "noto-naskh-arabic"},  // lost 2.54%, pairs 94.9%
    {"scribus", "amiri"},  // lost 1.93%, pairs 96.5%
    {"scribus", "lateef"},  // lost 2.10%, pairs 95.8%
    {"context", "noto-naskh-arabic"},  // lost 2.62%, pairs 88.9%
    {"context", "amiri"},  // lost 0.00%, pairs 89.2%
    {"context", "dejavu-sans"},  // lost 0.00%, pairs 89.2%
    {"context", "furat"},  // lost 0.00%, pairs 89.2%
    {"ocr", "noto-naskh-arabic"},  // lost 42.38%, pairs 48.5%
    {"ocr", "amiri"},  // lost 29.25%, pairs 52.7%
    {"ocr", "dejavu-sans"},  // lost 23.82%, pairs 63.5%
    {"ocr", "noto-sans-arabic"},  // lost 19.09%, pairs 68.6%
    {"pdftocairo", "noto-naskh-arabic"},  // lost 0.00%, pairs 100.0%
    {"pdftocairo", "amiri"},  // lost 2.98%, pairs 94.4%
    {"pdftocairo", "dejavu-sans"},  // lost 0.00%, pairs 100.0%
    {"pdftocairo", "noto-sans-arabic"},  // lost 0.00%, pairs 100.0%
};

// Cells no reader can read within the threshold from the file, beyond what
// matrix/wrong-text-layer.tsv already takes out of the count:
//  - XeTeX's files in Noto Naskh Arabic map the lam-alef ligature's glyph to
//    the lam alone (طلاب, للاشتراك, الثلاثاء; pdftotext reads the same): the
//    alef is not in the file;
//  - Impress in Noto Sans Arabic: the slide's last paragraph runs over the
//    table's last row, the glyphs of both drawn on one baseline and
//    interleaved (pdftotext -layout: "المشاركون في 10 تعلم");
//  - Impress in KacstBook and KacstOffice: the slides draw stray glyphs that
//    map to Latin letters inside Arabic words (مرةa), drop the colon of
//    17:30 and draw the spaces of Latin lines as nothing (pdftotext: مرة a,
//    1730).
//  - Qt in Amiri and Scheherazade, AbiWord in Amiri and Lateef, Inkscape in
//    Lateef: the text map gives most of the Arabic glyphs these faces shape
//    (initial, medial and joined forms) no character (pdftotext and mutool:
//    "��ز ا�����" for "فاز الفريق"): four in five words are not in the file.
//  - Qt, Inkscape and AbiWord in Noto Naskh Arabic map the lam-alef
//    ligature's glyph to no character (pdftotext: "ا ﺳﻌﺎر" or "�ﺳﻌﺎر" for
//    الأسعار): 3% to 10% of the words, each with a lam-alef, are not in the
//    file.
const std::vector<Key<2>> kKnownMatrixGaps = {
    {"xelatex", "noto-naskh-arabic"},
    {"impress", "noto-sans-arabic"},
    {"impress", "kacst-book"},
    {"impress", "kacst-office"},
    {"qt", "amiri"},
    {"qt", "scheherazade"},
    {"abiword", "amiri"},
    {"abiword", "lateef"},
    {"inkscape", "lateef"},
    {"qt", "noto-naskh-arabic"},
    {"inkscape", "noto-naskh-arabic"},
    {"abiword", "noto-naskh-arabic"},
};

// The words of the expected text that hold a bracket, a guillemet, a digit
// or a percent sign (numbers, dates, times, scores, bracketed words) and are
// not among the read text's words as written.
std::vector<std::string> written_items_missing(const std::string& expected, const std::string& read) {
  const auto words = [](const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) ++out[w];
    return out;
  };
  const auto item = [](const std::string& w) {
    static const std::vector<std::string> signs = {"(", ")", "\u00AB", "\u00BB", "%", "/", ":"};
    return std::ranges::any_of(w, [](char c) { return c >= '0' && c <= '9'; }) ||
           w.find("\xD9\xA") != std::string::npos ||  // Arabic-Indic digits U+0660..U+066F
           std::ranges::any_of(signs, [&](const std::string& s) { return w.find(s) != std::string::npos; });
  };
  std::map<std::string, int> have = words(read);
  std::vector<std::string> missing;
  for (const auto& [w, n] : words(expected)) {
    if (item(w) && have[w] < n) missing.push_back(w);
  }
  return missing;
}

// Numbers and bracketed words (producer, font, item as written) that a cell's
// page does not hold as written, beyond what wrong-text-layer.tsv lists:
//  - XeTeX's bidi package sets "3.5" in a right-to-left line as two numbers
//    around a separator: the page shows 5.3, in every font;
//  - XeTeX in Noto Kufi Arabic gives "-" as U+FFFD: which way a range such
//    as 2023-2024 or a score 5-0 was set is not in the file;
//  - Writer in KacstBook and KacstOffice draws the Latin digits as empty
//    glyphs 16 pt wide at 13 pt: the digits of a time overlap and fall apart;
//  - a narrow CSS column wraps "Day 2: Jerash" after its colon and some fonts
//    wrap 2023-2024 after its hyphen: the item stands on two lines.
const std::vector<Key<3>> kItemsNotAsWrittenOnThePage = {
    {"xelatex", "*", "3.5"},
    {"xelatex", "noto-kufi-arabic", "*"},
    {"libreoffice", "kacst-*", "15:30"},
    {"libreoffice", "kacst-*", "16:00"},
    {"chromium-columns", "*", "2:"},
    {"chromium-columns", "*", "2023-2024"},
};

// Per cell of a set in the matrix's layout, its documents pooled: at most
// 1% of the words lost, none of the Latin ones, 97% of the adjacent pairs
// kept, and every number, date, percentage and bracketed or quoted word as
// written; what its wrong-text-layer.tsv lists out of the count.
void expect_cells_within_threshold(std::string_view set, std::string_view pending_name,
                                   const std::vector<Key<2>>& pending, const std::vector<Key<2>>& known,
                                   const std::vector<Key<3>>& items_known) {
  const std::vector<fixtures::ArabicPdf> pdfs = fixtures::matrix_pdf_fixtures(RZ_ARABIC_PDF_FIXTURES, set);
  ASSERT_FALSE(pdfs.empty()) << set;
  std::map<std::array<std::string, 2>, fixtures::TextScore> cells;
  std::map<std::array<std::string, 2>, std::string> accounts;
  // Per cell, the numbers, dates and bracketed words not read as written.
  std::map<std::array<std::string, 2>, std::string> items;
  const std::vector<fixtures::TextLayerFault> layers = fixtures::wrong_text_layers(RZ_ARABIC_PDF_FIXTURES, set);
  for (const fixtures::ArabicPdf& pdf : pdfs) {
    ASSERT_TRUE(fixtures::fs::exists(pdf.pdf)) << pdf.pdf;
    std::string expected = fixtures::read_text(pdf.expected);
    std::string read = helper_text(pdf.pdf);
    fixtures::discount(fixtures::faults_of(layers, pdf.producer, pdf.font, pdf.doc), expected, read);
    const fixtures::TextScore score = fixtures::score_text(expected, read);
    EXPECT_GT(score.words, 0u) << pdf.expected;
    cells[{pdf.producer, pdf.font}].add(score);
    for (const std::string& w : written_items_missing(expected, read)) {
      if (!listed(items_known, std::array<std::string, 3>{pdf.producer, pdf.font, w})) {
        items[{pdf.producer, pdf.font}] += " " + w;
      }
    }
    if (score.lost > 0 || score.kept < score.pairs)
      accounts[{pdf.producer, pdf.font}] += "\n" + pdf.doc + ": " + fixtures::describe_losses(score);
  }
  PendingReport<2> report(pending_name, pending, known);
  std::printf("%-30s %s\n", "producer/font", "its documents");
  for (const auto& [producer, font] : fixtures::matrix_cells(RZ_ARABIC_PDF_FIXTURES, set)) {
    const std::array<std::string, 2> key = {producer, font.folder};
    const fixtures::TextScore& score = cells[key];
    const bool passed =
        score.lost_share() <= 0.01 && score.latin_lost == 0 && score.kept_share() >= 0.97 && items[key].empty();
    const std::string name = producer + "/" + font.folder;
    const std::string_view status = report.record(key, passed);
    std::printf("%-30s %s  %s%s\n", name.c_str(), fixtures::score_figures(score).c_str(), status.data(),
                items[key].empty() ? "" : (", not as written:" + items[key]).c_str());
    if (report.must_pass(key)) {
      EXPECT_TRUE(passed) << name << ": " << fixtures::score_figures(score) << accounts[key]
                          << (items[key].empty() ? "" : "\nnot as written:" + items[key]);
    }
  }
  report.print();
}

TEST(PdfFixturesTest, EveryFontAndProducerKeepsTheWordsAndTheirOrder) {
  expect_cells_within_threshold("matrix", "kNotYetWithinThreshold", kNotYetWithinThreshold, kKnownMatrixGaps,
                                kItemsNotAsWrittenOnThePage);
}

// The held-back set: other documents, in the matrix's fonts and in fonts the
// reading rules were not measured on, held to the same thresholds.
// Every cell is within the threshold: the list stays for a cell that a new
// font or producer brings in before the reader can read it.
const std::vector<Key<2>> kHeldBackNotYetWithinThreshold = {};
// As in the matrix: XeTeX in Noto Naskh Arabic maps the lam-alef ligature to
// the lam alone (8 words, 3.0%); Writer and Impress in KacstBook and
// KacstOffice draw Latin digits as empty glyphs with wrong widths, so the
// digits of a time fall apart (08:30, 14:00; pdftotext: no space before
// them). Writer in Nagham wraps a narrow table cell inside a word
// (والاثني / ن): the page holds the word on two lines.
const std::vector<Key<2>> kHeldBackKnownGaps = {
    {"xelatex", "noto-naskh-arabic"},
    {"libreoffice", "kacst-*"},
    {"impress", "kacst-*"},
    {"libreoffice", "nagham"},
};
const std::vector<Key<3>> kHeldBackItemsNotAsWritten = {};

TEST(PdfFixturesTest, HeldBackDocumentsAndFontsKeepTheWordsAndTheirOrder) {
  expect_cells_within_threshold("held-back", "kHeldBackNotYetWithinThreshold", kHeldBackNotYetWithinThreshold,
                                kHeldBackKnownGaps, kHeldBackItemsNotAsWritten);
}

// The lines of a text, each with its white space runs made one space and
// trimmed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string joined;
    for (std::string w; words >> w;) joined += (joined.empty() ? "" : " ") + w;
    if (!joined.empty()) out.push_back(joined);
  }
  return out;
}

// One-line cases (producer, font, line) not yet read back as written:
//  - a narrow CSS column wraps the mixed line after "Day 2:", and the colon
//    ending the line's Latin run reads before it;
//  - the producers of kNotYetWithinThreshold, for the reasons given there.
const std::vector<Key<3>> kOneLineCasesNotYetReadAsWritten = {
    {"chromium-columns", "dejavu-sans", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"chromium-columns", "scheherazade", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"chromium-columns", "lateef", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"chromium-columns", "electron", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"chromium-columns", "nagham", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"abiword", "noto-naskh-arabic", "فاز الفريق 5-0"},
    {"abiword", "noto-naskh-arabic", "الموسم 2023-2024"},
    {"abiword", "noto-naskh-arabic", "تدريب الخميس 16:00 | 18:00"},
    {"abiword", "noto-naskh-arabic", "نظام Windows 11 الجديد"},
    {"abiword", "dejavu-sans", "فاز الفريق 5-0"},
    {"abiword", "dejavu-sans", "الموسم 2023-2024"},
    {"scribus", "noto-naskh-arabic", "فاز الفريق 5-0"},
    {"scribus", "noto-naskh-arabic", "الموسم 2023-2024"},
    {"scribus", "noto-naskh-arabic", "١٥/٠٣/٢٠١٩"},
    {"scribus", "noto-naskh-arabic", "تاريخ الاجتماع 15/3/2019"},
    {"scribus", "amiri", "فاز الفريق 5-0"},
    {"scribus", "amiri", "الزهور طالب الشمالية"},
    {"scribus", "amiri", "المحالّ التجارية"},
    {"scribus", "amiri", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"scribus", "amiri", "خصم 20% على الكتب"},
    {"context", "noto-naskh-arabic", "فاز الفريق 5-0"},
    {"context", "noto-naskh-arabic", "الموسم 2023-2024"},
    {"context", "noto-naskh-arabic", "تدريب الخميس 16:00 | 18:00"},
    {"context", "noto-naskh-arabic", "٠٥:٣٠"},
    {"context", "noto-naskh-arabic", "١٥/٠٣/٢٠١٩"},
    {"context", "noto-naskh-arabic", "المحالّ التجارية"},
    {"context", "noto-naskh-arabic", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"context", "noto-naskh-arabic", "تاريخ الاجتماع 15/3/2019"},
    {"context", "noto-naskh-arabic", "بلغ المعدل 3.5 نقطة"},
    {"context", "amiri", "تدريب الخميس 16:00 | 18:00"},
    {"context", "amiri", "٠٥:٣٠"},
    {"context", "amiri", "١٥/٠٣/٢٠١٩"},
    {"context", "amiri", "تاريخ الاجتماع 15/3/2019"},
    {"context", "amiri", "بلغ المعدل 3.5 نقطة"},
    {"context", "dejavu-sans", "تدريب الخميس 16:00 | 18:00"},
    {"context", "dejavu-sans", "٠٥:٣٠"},
    {"context", "dejavu-sans", "١٥/٠٣/٢٠١٩"},
    {"context", "dejavu-sans", "تاريخ الاجتماع 15/3/2019"},
    {"context", "dejavu-sans", "بلغ المعدل 3.5 نقطة"},
    {"context", "furat", "تدريب الخميس 16:00 | 18:00"},
    {"context", "furat", "٠٥:٣٠"},
    {"context", "furat", "١٥/٠٣/٢٠١٩"},
    {"context", "furat", "تاريخ الاجتماع 15/3/2019"},
    {"context", "furat", "بلغ المعدل 3.5 نقطة"},
    {"ocr", "noto-naskh-arabic", "٠٥:٣٠"},
    {"ocr", "noto-naskh-arabic", "١٥/٠٣/٢٠١٩"},
    {"ocr", "noto-naskh-arabic", "المحالّ التجارية"},
    {"ocr", "noto-naskh-arabic", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"ocr", "noto-naskh-arabic", "خصم 20% على الكتب"},
    {"ocr", "noto-naskh-arabic", "نظام Windows 11 الجديد"},
    {"ocr", "noto-naskh-arabic", "منفذ USB-C للشحن"},
    {"ocr", "amiri", "تدريب الخميس 16:00 | 18:00"},
    {"ocr", "amiri", "٠٥:٣٠"},
    {"ocr", "amiri", "١٥/٠٣/٢٠١٩"},
    {"ocr", "amiri", "المحالّ التجارية"},
    {"ocr", "amiri", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"ocr", "amiri", "خصم 20% على الكتب"},
    {"ocr", "amiri", "نظام Windows 11 الجديد"},
    {"ocr", "amiri", "منفذ USB-C للشحن"},
    {"ocr", "dejavu-sans", "٠٥:٣٠"},
    {"ocr", "dejavu-sans", "١٥/٠٣/٢٠١٩"},
    {"ocr", "dejavu-sans", "المحالّ التجارية"},
    {"ocr", "dejavu-sans", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"ocr", "dejavu-sans", "خصم 20% على الكتب"},
    {"ocr", "dejavu-sans", "نظام Windows 11 الجديد"},
    {"ocr", "dejavu-sans", "منفذ USB-C للشحن"},
    {"ocr", "noto-sans-arabic", "٠٥:٣٠"},
    {"ocr", "noto-sans-arabic", "١٥/٠٣/٢٠١٩"},
    {"ocr", "noto-sans-arabic", "المحالّ التجارية"},
    {"ocr", "noto-sans-arabic", "اليوم 2: جرش وعجلون / Day 2: Jerash and Ajloun"},
    {"ocr", "noto-sans-arabic", "خصم 20% على الكتب"},
    {"ocr", "noto-sans-arabic", "نظام Windows 11 الجديد"},
    {"ocr", "noto-sans-arabic", "منفذ USB-C للشحن"},
    {"pdftocairo", "amiri", "خصم 20% على الكتب"},
};

// One-line cases no reader can read as written from the file, beyond what
// matrix/wrong-text-layer.tsv takes out of the comparison:
//  - XeTeX's bidi package sets "3.5" in a right-to-left line as two numbers
//    around a separator: the page shows 5.3, in every font.
//  - XeTeX's files in Noto Kufi Arabic give "-", ":" and "|" as U+FFFD, and
//    in Noto Naskh Arabic "-" (pdftotext: 0�5): a number's separators, and
//    so its order, are not in the file.
//  - Writer and Impress in KacstBook and KacstOffice draw no space between
//    الخميس and 16:00 (pdftotext: الخميس18:00); Impress drops the colon of
//    16:00 and the spaces of the Latin words (pdftotext: 1600).
//  - Amiri draws a joining stroke between lam and kaf (الكتب) as a glyph of
//    its own, which XeTeX's text map gives as a tatweel (الـكتب) and
//    LuaTeX's as no character (U+FFFD): pdftotext reads the same.
//  - The cells whose text map gives most shaped Arabic glyphs, or the
//    lam-alef ligature, no character (kKnownMatrixGaps: Qt, AbiWord and
//    Inkscape in some faces).
const std::vector<Key<3>> kOneLineKnownGaps = {
    {"xelatex", "amiri", "خصم 20% على الكتب"},
    {"lualatex", "amiri", "خصم 20% على الكتب"},
    {"xelatex", "*", "بلغ المعدل 3.5 نقطة"},
    {"xelatex", "noto-kufi-arabic", "فاز الفريق 5-0"},
    {"xelatex", "noto-kufi-arabic", "الموسم 2023-2024"},
    {"xelatex", "noto-naskh-arabic", "فاز الفريق 5-0"},
    {"xelatex", "noto-naskh-arabic", "الموسم 2023-2024"},
    {"xelatex", "noto-kufi-arabic", "تدريب الخميس 16:00 | 18:00"},
    {"libreoffice", "kacst-*", "تدريب الخميس 16:00 | 18:00"},
    {"impress", "kacst-*", "*"},
    {"qt", "amiri", "*"},
    {"qt", "scheherazade", "*"},
    {"abiword", "amiri", "*"},
    {"abiword", "lateef", "*"},
    {"inkscape", "lateef", "*"},
    {"qt", "noto-naskh-arabic", "الأسعار 10 20 30"},
    {"qt", "noto-naskh-arabic", "فريق الأدوية"},
    {"qt", "noto-naskh-arabic", "تاريخ الاجتماع 15/3/2019"},
    {"inkscape", "noto-naskh-arabic", "الأسعار 10 20 30"},
    {"inkscape", "noto-naskh-arabic", "فريق الأدوية"},
    {"inkscape", "noto-naskh-arabic", "تاريخ الاجتماع 15/3/2019"},
    {"abiword", "noto-naskh-arabic", "الأسعار 10 20 30"},
    {"abiword", "noto-naskh-arabic", "فريق الأدوية"},
    {"abiword", "noto-naskh-arabic", "تاريخ الاجتماع 15/3/2019"},
};

TEST(PdfFixturesTest, OneLineCasesReadAsWritten) {
  // Each line of one-line-cases, drawn by each producer in each font, is a
  // line of the helper's text exactly as written.
  const std::vector<std::string> cases =
      lines_of(fixtures::read_text(fixtures::fs::path(RZ_ARABIC_PDF_FIXTURES) / "matrix/expected/one-line-cases.txt"));
  ASSERT_FALSE(cases.empty());
  PendingReport<3> report("kOneLineCasesNotYetReadAsWritten", kOneLineCasesNotYetReadAsWritten, kOneLineKnownGaps);
  const std::vector<fixtures::TextLayerFault> layers = fixtures::wrong_text_layers(RZ_ARABIC_PDF_FIXTURES);
  std::map<std::string, std::string> row_of_case;
  for (const auto& [producer, font] : fixtures::matrix_cells(RZ_ARABIC_PDF_FIXTURES)) {
    const fixtures::fs::path pdf =
        fixtures::fs::path(RZ_ARABIC_PDF_FIXTURES) / "matrix" / producer / font.folder / "one-line-cases.pdf";
    ASSERT_TRUE(fixtures::fs::exists(pdf)) << pdf;
    const std::string text = helper_text(pdf);
    const std::vector<fixtures::TextLayerFault> faults =
        fixtures::faults_of(layers, producer, font.folder, "one-line-cases");
    for (const std::string& line : cases) {
      const std::array<std::string, 3> key = {producer, font.folder, line};
      std::string want = line;
      std::string got = text;
      fixtures::discount(faults, want, got);
      const std::vector<std::string> wanted = lines_of(want);
      const std::vector<std::string> read = lines_of(got);
      // A line the page wraps (a narrow column) is read across its break.
      const std::string across = " " + fmt::format("{}", fmt::join(read, " ")) + " ";
      const bool passed = wanted.empty() || std::ranges::find(read, wanted.front()) != read.end() ||
                          (producer == "chromium-columns" && across.find(" " + wanted.front() + " ") != std::string::npos);
      const std::string_view status = report.record(key, passed);
      row_of_case[line] += status == "ok"          ? " ."
                           : status == "pending"   ? " p"
                           : status == "known gap" ? " k"
                           : status == "FAILS"     ? " X"
                                                   : " +";
      if (report.must_pass(key)) {
        EXPECT_TRUE(passed) << producer << "/" << font.folder << ": \"" << line << "\" is not a line of:\n"
                            << fmt::format("{}", fmt::join(read, "\n"));
      }
    }
  }
  // One column per cell, producer by producer, each in the fonts it prints: '.' read as
  // written, 'p' pending, 'k' a known gap, 'X' a fault, '+' passes though
  // listed.
  std::string columns;
  for (const std::string& producer : fixtures::matrix_producers(RZ_ARABIC_PDF_FIXTURES)) columns += " " + producer;
  std::printf("columns: each producer (%s) in each font it prints, in the matrix's order\n", columns.c_str() + 1);
  for (const std::string& line : cases) std::printf("%s |%s\n", row_of_case[line].c_str(), line.c_str());
  report.print();
}

TEST(PdfFixturesTest, EachMisreadingSeenBeforeReadsAsWritten) {
  const std::vector<fixtures::FaultPdf> faults = fixtures::fault_pdf_fixtures(RZ_ARABIC_PDF_FIXTURES);
  ASSERT_FALSE(faults.empty());
  for (const fixtures::FaultPdf& fault : faults) {
    ASSERT_TRUE(fixtures::fs::exists(fault.pdf)) << fault.pdf;
    // Lines wrap where the page wraps them: the words, brackets, numbers and
    // their order must be those written.
    const std::string read = fmt::format("{}", fmt::join(lines_of(helper_text(fault.pdf)), " "));
    const std::string written = fmt::format("{}", fmt::join(lines_of(fixtures::read_text(fault.expected)), " "));
    EXPECT_TRUE(read == written) << fault.name << ": " << fault.description << "\nread:    " << read
                                 << "\nwritten: " << written;
  }
}

// The cairo sweep: each font of the matrix at common sizes, one-word
// headings and short sentences a line each, every line read as drawn.
// Lines (font, size, line) not yet read as drawn: none.
const std::vector<Key<3>> kSweepLinesNotYetReadAsDrawn = {};
// None: cairo's text maps carry every character of these lines.
const std::vector<Key<3>> kSweepKnownGaps = {};

TEST(PdfFixturesTest, CairoSweepReadsEveryLineAsDrawn) {
  const std::vector<std::string> lines = {"التوصيات",
                                          "المسؤولية",
                                          "المنهجية",
                                          "الخاتمة",
                                          "نوصي بزيادة حصص المكتبة",
                                          "يتولى المنسق متابعة التوصيات",
                                          "تحسن أداء أغلب الطلاب في القراءة",
                                          "جمع المعلمون الدرجات الأسبوعية"};
  const std::vector<int> sizes = {9, 10, 11, 12, 14, 16, 18};
  std::string page;
  for (const std::string& line : lines) page += line + "\n";
  testing::TempDir dir;
  PendingReport<3> report("kSweepLinesNotYetReadAsDrawn", kSweepLinesNotYetReadAsDrawn, kSweepKnownGaps);
  size_t wrong = 0;
  size_t total = 0;
  for (const fixtures::MatrixFont& font : fixtures::installed_fonts()) {
    // One file per font, a page per size: few programs to start.
    std::vector<std::string> pages;
    for (int size : sizes) pages.insert(pages.end(), {"--font", font.family + " " + std::to_string(size), page});
    const fixtures::fs::path pdf = dir / (font.folder + ".pdf");
    fixtures::write_pdf(pdf, pages);
    // pango falls back to another font without a word: the file must name
    // the one asked for (a subset's name, "ABCDEF+NotoNaskhArabic-Regular").
    std::string postscript_name = "+" + font.family;
    std::erase(postscript_name, ' ');
    ASSERT_NE(fixtures::read_text(pdf).find(postscript_name), std::string::npos)
        << font.family << " is not installed (scripts/install-deps.sh installs it)";
    const std::vector<PageText> read_pages = helper_pages(pdf);
    ASSERT_EQ(read_pages.size(), sizes.size()) << pdf;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::vector<std::string> read = lines_of(read_pages[i].text);
      for (const std::string& line : lines) {
        const std::array<std::string, 3> key = {font.folder, std::to_string(sizes[i]), line};
        const bool passed = std::ranges::find(read, line) != read.end();
        ++total;
        wrong += passed ? 0 : 1;
        report.record(key, passed);
        if (report.must_pass(key)) {
          EXPECT_TRUE(passed) << font.family << " " << sizes[i] << ": \"" << line << "\" is not a line of:\n"
                              << fmt::format("{}", fmt::join(read, "\n"));
        }
      }
    }
  }
  std::printf("cairo sweep: %zu of %zu lines not read as drawn\n", wrong, total);
  report.print();
}

}  // namespace
}  // namespace zedevared_uzo::rag
