// The Arabic PDF fixtures, as office suites, browsers and text layout
// libraries print them, read back by the real PDF text helper: each
// document's text, folded as search folds it, against what a reader reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "rag/extract_parts.h"
#include "support/pdf_text_scores.h"

namespace zedevared_uzo::rag {
namespace {

std::string helper_text(const fixtures::fs::path& pdf) {
  ExtractOptions options;
  options.pdf_helper = RZ_PDF_TEXT_HELPER;
  auto pages = extract_pdf_pages(pdf, options);
  EXPECT_TRUE(pages) << pdf << ": " << to_string(pages.error());
  std::string text;
  if (pages) {
    for (const PageText& page : *pages) text += page.text + "\n";
  }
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

}  // namespace
}  // namespace zedevared_uzo::rag
