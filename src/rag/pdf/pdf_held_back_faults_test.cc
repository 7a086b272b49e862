// The held-back fault fixtures: short documents written apart from those the
// reading rules were settled on, each printed by a real producer (Writer,
// Chromium, XeLaTeX) in a font found in no other fixture, and pages of
// Arabic-script PDFs that Debian ships. Each shows one known way of
// misreading a page: kerned pairs, a hyphenated number that opens a wrapped
// line, Latin pairs in justified lines, brackets and guillemets whose pair
// spans a line break, tight tables, and Persian, Urdu and Sorani Kurdish
// text. They check the rules after the fact: nothing here is tuned to them.
// Each set is a folder of its own (held-back-faults, then held-back-2, made
// while the rules for the first set's misreadings were being changed, and
// held-back-3, tight ruled tables and Urdu, made while the rules for what
// held-back-2 still misread were being changed, and held-back-4, other
// producers (Inkscape, Scribus, ConTeXt, Gnumeric, AbiWord, a Word file through
// Writer, LuaLaTeX) in other fonts, and held-back-5, Inkscape pages whose
// word gaps are drawn in one place and left to the pen in another, a results
// table and a quotation, again in other fonts, and held-back-6, more such
// pages in other faces beside pages whose face leaves gaps inside words, and
// held-back-7, more of both, the guards from Inkscape, Writer and XeLaTeX,
// and held-back-8, pages whose pen gaps stand only after ر ز و beside TeX
// pages whose face's own gap inside a word is nearly a word gap, and
// held-back-9, more pages whose pen gaps stand only after ر ز و, one in a face
// that also kerns a gap inside words, beside justified, kashida-stretched,
// flowed and letter-spaced guards),
// laid out alike and run by the same tests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "rag/extract_parts.h"
#include "support/document_fixtures.h"
#include "support/pdf_text_scores.h"

namespace zedevared_uzo::rag {
namespace {

// The rows of a tab-separated file with a header line, each as its fields.
std::vector<std::vector<std::string>> held_back_rows(const fixtures::fs::path& tsv) {
  std::ifstream in(tsv);
  EXPECT_TRUE(in) << tsv;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (line.ends_with('\t')) fields.emplace_back();
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The text's words joined by single spaces, across its lines and pages:
// lines wrap where the page wraps them, so a paragraph or a cell is checked
// as one run of words.
std::string held_back_words(const std::string& text) {
  std::istringstream in(text);
  std::string joined;
  for (std::string w; in >> w;) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

// The helper's text of every page, its words joined. Writer justifies
// Arabic lines by kashida and maps each stretch it draws to a tatweel
// (U+0640); the text as written has none, and search folds them away, so
// they are left out here.
std::string held_back_read(const fixtures::fs::path& pdf) {
  ExtractOptions options;
  options.pdf_helper = RZ_PDF_TEXT_HELPER;
  auto pages = extract_pdf_pages(pdf, options);
  EXPECT_TRUE(pages) << pdf << ": " << to_string(pages.error());
  std::string text;
  if (pages) {
    for (const PageText& page : *pages) text += page.text + "\n";
  }
  static constexpr std::string_view kTatweel = "\u0640";
  for (size_t at = text.find(kTatweel); at != std::string::npos; at = text.find(kTatweel, at)) {
    text.erase(at, kTatweel.size());
  }
  return held_back_words(text);
}

// Whether the words of PHRASE stand in TEXT as whole words, in that order.
bool holds_words(const std::string& text, const std::string& phrase) {
  return (" " + text + " ").find(" " + phrase + " ") != std::string::npos;
}

// The checks the reader does not pass yet, each with why: `name`, `phrase`
// (empty for the whole-document check) and `why`. A pending check is still
// run and its reading printed; one that reads as written fails the test, so
// that the list says what is still wrong and nothing more.
std::map<std::pair<std::string, std::string>, std::string> held_back_pending(const fixtures::fs::path& folder) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& row : held_back_rows(folder / "pending.tsv")) {
    if (row.size() >= 3) out[{row[0], row[1]}] = row[2];
  }
  return out;
}

// Holds CHECK_PASSED to what pending.tsv says of the check (NAME, PHRASE).
void expect_held_back(bool check_passed, const std::map<std::pair<std::string, std::string>, std::string>& pending,
                      const std::string& name, const std::string& phrase, const std::string& what) {
  const auto known = pending.find({name, phrase});
  if (known == pending.end()) {
    EXPECT_TRUE(check_passed) << what;
  } else if (check_passed) {
    ADD_FAILURE() << name << ": pending check \"" << phrase << "\" now passes; take it out of pending.tsv";
  } else {
    std::cout << "pending: " << name << " (" << known->second << ")\n";
  }
}

struct HeldBackFixture {
  std::string name;
  std::string item;
  std::string description;
};

std::vector<HeldBackFixture> held_back_fixtures(const fixtures::fs::path& folder) {
  std::vector<HeldBackFixture> out;
  for (const auto& row : held_back_rows(folder / "manifest.tsv")) {
    if (row.size() >= 6) out.push_back({row[0], row[1], row[2] + ", " + row[3] + " " + row[4] + ": " + row[5]});
  }
  return out;
}

// The parameter is the set's folder under the Arabic PDF fixtures.
class PdfHeldBackFaultsTest : public ::testing::TestWithParam<std::string> {
 protected:
  const fixtures::fs::path folder_ = fixtures::fs::path(RZ_ARABIC_PDF_FIXTURES) / GetParam();
};

// Each written document reads back as written: its words, numbers,
// brackets and their order. Pages cut from real documents have no written
// text of their own; their phrases are checked below.
TEST_P(PdfHeldBackFaultsTest, EachWrittenDocumentReadsAsWritten) {
  const std::vector<HeldBackFixture> all = held_back_fixtures(folder_);
  ASSERT_FALSE(all.empty());
  const auto pending = held_back_pending(folder_);
  // The words lost and the word pairs kept, per document and over the set,
  // printed to compare one version of the reader with another.
  fixtures::TextScore total;
  for (const HeldBackFixture& f : all) {
    const fixtures::fs::path expected = folder_ / "expected" / (f.name + ".txt");
    if (!fixtures::fs::exists(expected)) continue;
    const std::string read = held_back_read(folder_ / (f.name + ".pdf"));
    const std::string written = held_back_words(fixtures::read_text(expected));
    const fixtures::TextScore score = fixtures::score_text(written, read);
    total.add(score);
    std::cout << "figures: " << f.name << ": " << fixtures::score_figures(score) << "\n";
    expect_held_back(read == written, pending, f.name, "",
                     f.name + " (item " + f.item + ", " + f.description + ")\nread:    " + read + "\nwritten: " + written);
  }
  std::cout << "figures: " << GetParam() << " in all: " << fixtures::score_figures(total) << "\n";
}

// The phrases each fixture must hold as written, and the misreadings seen on
// such pages that must not appear.
TEST_P(PdfHeldBackFaultsTest, PhrasesReadAsWrittenAndMisreadingsAbsent) {
  std::map<std::string, std::string> read_of;
  std::map<std::string, std::string> item_of;
  for (const HeldBackFixture& f : held_back_fixtures(folder_)) item_of[f.name] = f.item;
  const auto pending = held_back_pending(folder_);
  const auto checks = held_back_rows(folder_ / "checks.tsv");
  ASSERT_FALSE(checks.empty());
  for (const auto& row : checks) {
    ASSERT_GE(row.size(), 2u);
    const std::string& name = row[0];
    ASSERT_TRUE(item_of.contains(name)) << "checks.tsv names " << name << ", not in manifest.tsv";
    if (!read_of.contains(name)) read_of[name] = held_back_read(folder_ / (name + ".pdf"));
    const std::string& read = read_of[name];
    if (!row[1].empty()) {
      expect_held_back(holds_words(read, row[1]), pending, name, row[1],
                       name + " (item " + item_of[name] + "): \"" + row[1] + "\" not read as written\nread: " + read);
    }
    if (row.size() > 2 && !row[2].empty()) {
      expect_held_back(!holds_words(read, row[2]), pending, name, row[2],
                       name + " (item " + item_of[name] + "): misreading \"" + row[2] + "\" read\nread: " + read);
    }
  }
}

// The test names carry the folder's name, its dashes as underscores.
INSTANTIATE_TEST_SUITE_P(Sets, PdfHeldBackFaultsTest,
                         ::testing::Values("held-back-faults", "held-back-2", "held-back-3", "held-back-4",
                                           "held-back-5", "held-back-6", "held-back-7",
                                           "held-back-8", "held-back-9"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace zedevared_uzo::rag
