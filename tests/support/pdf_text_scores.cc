/*
 * Turns tab-separated manifests into lists of PDF fixtures with their expected texts, then scores
 * extracted text against those. The matrix lists are built in steps: fonts, then producer and font
 * cells, then one fixture for each cell and document. Scoring compares normalised words and
 * neighbouring word pairs as counted sets, so a repeated word must be found as often as it is
 * expected. discount() edits both texts in place and therefore has to run before score_text() for
 * its allowances to count. The remaining functions choose limits and format scores for reports.
 */
#include "support/pdf_text_scores.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "core/text.h"
#include "rag/normalize.h"

namespace zedevared_uzo::rag::fixtures {

namespace {

// Caps the sample lists in a score; the counts themselves go on past it.
constexpr size_t kShownLosses = 8;

// Both sides of a comparison pass through here, so whatever content_norm() evens out is not
// charged as a loss.
std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in(content_norm(text));
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  // Starts with one empty field, so empty columns keep their place: "a", tab, tab, "b" gives "a",
  // "" and "b".
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') {
      out.emplace_back();
    } else if (c != '\r') {
      out.back() += c;
    }
  }
  return out;
}

// One ASCII letter is enough. Bytes of longer UTF-8 characters lie above 0x7F and cannot match, so
// a word of Arabic letters alone gives false.
bool has_latin_letter(std::string_view token) {
  return std::ranges::any_of(token, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

// A file that cannot be opened gives an empty string, not an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::vector<std::string>> manifest_rows(const fs::path& manifest_path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream manifest(read_text(manifest_path));
  std::string line;
  std::getline(manifest, line);  // the header
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields = split_tabs(line);
    // Callers index the first two fields without checking, which relies on this filter; later
    // columns need their own size check.
    if (fields.size() >= 2 && !fields[0].empty()) rows.push_back(std::move(fields));
  }
  return rows;
}

std::vector<ArabicPdf> arabic_pdf_fixtures(const fs::path& root) {
  std::vector<ArabicPdf> out;
  const std::vector<std::vector<std::string>> rows = manifest_rows(root / "manifest.tsv");
  // The outer loop keeps each producer's documents together, in this order.
  for (const char* producer : {"libreoffice", "chromium", "cairo", "mupdf"}) {
    for (const auto& row : rows) {
      if (row.size() < 3) continue;
      ArabicPdf pdf{producer, row[0], row[1], row[2], root / producer / (row[0] + ".pdf"),
                    root / "expected" / (row[0] + ".txt")};
      // Not every producer needs every document: a pair without a file on disk is left out.
      if (fs::exists(pdf.pdf)) out.push_back(std::move(pdf));
    }
  }
  return out;
}

std::vector<std::string> matrix_producers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& row : manifest_rows(root / "matrix" / "producers.tsv")) out.push_back(row[0]);
  return out;
}

std::vector<MatrixFont> matrix_fonts(const fs::path& root, std::string_view set) {
  std::vector<MatrixFont> out;
  for (const std::string_view folder : {std::string_view("matrix"), set}) {
    for (const auto& row : manifest_rows(root / folder / "fonts.tsv")) {
      // The shared list is read first and the first row for a folder wins. When `set` is "matrix"
      // the same file is read twice, and the second pass adds nothing.
      if (row.size() >= 2 && std::ranges::none_of(out, [&](const MatrixFont& f) { return f.folder == row[0]; })) {
        out.push_back({row[0], row[1]});
      }
    }
  }
  return out;
}

std::vector<MatrixCell> matrix_cells(const fs::path& root, std::string_view set) {
  const std::vector<MatrixFont> fonts = matrix_fonts(root, set);
  std::vector<MatrixCell> out;
  for (const auto& row : manifest_rows(root / "matrix" / "producers.tsv")) {
    // The added commas make the search below match whole names: "amiri,dejavu-sans" becomes
    // ",amiri,dejavu-sans,", in which ",amiri," is found but ",sans," is not. A missing, empty or
    // "*" column stands for all fonts.
    const std::string listed = row.size() > 2 && !row[2].empty() && row[2] != "*" ? "," + row[2] + "," : "*";
    // A producer tied to certain fonts takes part in the "matrix" set alone.
    if (listed != "*" && set != "matrix") continue;
    for (const MatrixFont& font : fonts) {
      if (listed == "*" || listed.find("," + font.folder + ",") != std::string::npos) out.push_back({row[0], font});
    }
  }
  return out;
}

const std::vector<MatrixFont>& installed_fonts() {
  static const std::vector<MatrixFont> fonts = {{"noto-naskh-arabic", "Noto Naskh Arabic"},
                                                {"amiri", "Amiri"},
                                                {"dejavu-sans", "DejaVu Sans"},
                                                {"noto-sans-arabic", "Noto Sans Arabic"}};
  return fonts;
}

std::vector<ArabicPdf> matrix_pdf_fixtures(const fs::path& root, std::string_view set) {
  const fs::path matrix = root / set;
  // The matrix's documents are all of the plain class.
  const std::vector<std::vector<std::string>> rows = manifest_rows(matrix / "manifest.tsv");
  std::vector<ArabicPdf> out;
  // Three cells and four documents give twelve fixtures. Unlike arabic_pdf_fixtures(), this lists
  // a file even when it is not on disk.
  for (const auto& [producer, font] : matrix_cells(root, set)) {
    for (const auto& row : rows) {
      out.push_back({producer, row[0], row[1], "plain", matrix / producer / font.folder / (row[0] + ".pdf"),
                     matrix / "expected" / (row[0] + ".txt"), font.folder});
    }
  }
  return out;
}

std::vector<FaultPdf> fault_pdf_fixtures(const fs::path& root) {
  const fs::path faults = root / "faults";
  std::vector<FaultPdf> out;
  for (const auto& row : manifest_rows(faults / "manifest.tsv")) {
    // The expected text is named by the second column, so several faulty PDFs can share one.
    out.push_back({row[0], faults / (row[0] + ".pdf"), faults / "expected" / (row[1] + ".txt"),
                   row.size() > 5 ? row[5] : ""});
  }
  return out;
}

std::vector<TextLayerFault> wrong_text_layers(const fs::path& root, std::string_view set) {
  std::vector<TextLayerFault> out;
  for (const auto& row : manifest_rows(root / set / "wrong-text-layer.tsv")) {
    // Shorter rows are skipped; only the sixth column may be absent, and is then empty.
    if (row.size() >= 5) out.push_back({row[0], row[1], row[2], row[3], row[4], row.size() > 5 ? row[5] : ""});
  }
  return out;
}

// Picks the rows that apply to one document. A "*" in a row's producer, font or doc field matches
// any value, and the order of the rows is kept.
std::vector<TextLayerFault> faults_of(const std::vector<TextLayerFault>& faults, std::string_view producer,
                                      std::string_view font, std::string_view doc) {
  std::vector<TextLayerFault> out;
  for (const TextLayerFault& f : faults) {
    const auto match = [](const std::string& field, std::string_view value) { return field == "*" || field == value; };
    if (match(f.producer, producer) && match(f.font, font) && match(f.doc, doc)) out.push_back(f);
  }
  return out;
}

namespace {

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length and the top bits: 0xD9 0x84 is two bytes, 0x19 shifted by six
    // plus 0x04, so U+0644. The input is taken to be valid UTF-8; the loop below only guards
    // against a sequence cut off at the end.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Compares code points, because removing single bytes could tear apart other characters that share
// them.
std::string without_characters(const std::string& text, const std::u32string& characters) {
  std::string out;
  for (char32_t c : to_u32(text)) {
    if (characters.find(c) == std::u32string::npos) append_utf8(out, c);
  }
  return out;
}

std::string without_words(const std::string& text, const std::string& words) {
  std::vector<std::string> drop;
  std::istringstream in(words);
  for (std::string w; in >> w;) drop.push_back(w);
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream tokens(line);
    std::string kept;
    for (std::string t; tokens >> t;) {
      // Only whole, exact words are dropped. The kept ones are joined by one space, and each line
      // stays a line, even if it ends up empty.
      if (std::ranges::find(drop, t) == drop.end()) kept += (kept.empty() ? "" : " ") + t;
    }
    out += kept + "\n";
  }
  return out;
}

}  // namespace

// Takes known faults out of the comparison, one after another on the same two strings. A kind not
// named here changes nothing.
void discount(const std::vector<TextLayerFault>& faults, std::string& expected, std::string& read) {
  for (const TextLayerFault& f : faults) {
    if (f.kind == "unmapped") {
      expected = without_characters(expected, to_u32(f.spoiled));
      read = without_characters(read, to_u32(f.spoiled) + U"\uFFFD");
    } else if (f.kind == "unmapped-words" || f.kind == "blank") {
      // Removing the words from the expected side is enough, since score_text() counts no loss for
      // surplus words in the read text.
      expected = without_words(expected, f.spoiled);
    } else if (f.kind == "stray") {
      read = without_characters(read, to_u32(f.spoiled));
    }
  }
}

// Adds up the counts only; the samples of lost words and pairs are not merged.
void TextScore::add(const TextScore& other) {
  words += other.words;
  lost += other.lost;
  latin_words += other.latin_words;
  latin_lost += other.latin_lost;
  pairs += other.pairs;
  kept += other.kept;
}

// Expected "a b a" against extracted "a b" loses one word of three, the second "a", and keeps one
// pair of two, "a b".
TextScore score_text(std::string_view expected, std::string_view extracted) {
  const std::vector<std::string> want = tokens_of(expected);
  const std::vector<std::string> got = tokens_of(extracted);
  TextScore score;
  std::map<std::string, size_t> have;
  for (const std::string& t : got) ++have[t];
  score.words = want.size();
  for (const std::string& t : want) {
    const bool latin = has_latin_letter(t);
    score.latin_words += latin ? 1 : 0;
    // operator[] enters a zero for a word never extracted, so absent and used-up words take the
    // same path. Each match uses up one occurrence.
    size_t& n = have[t];
    if (n > 0) {
      --n;
      continue;
    }
    ++score.lost;
    score.latin_lost += latin ? 1 : 0;
    if (score.lost_words.size() < kShownLosses) score.lost_words.push_back(t);
  }
  std::map<std::pair<std::string, std::string>, size_t> adjacent;
  // Writing i + 1 < size() instead of i < size() - 1 matters for an empty text, where the
  // subtraction would wrap. Pairs run across line breaks, so lines read in the wrong order cost
  // pairs even when no word is lost.
  for (size_t i = 0; i + 1 < got.size(); ++i) ++adjacent[{got[i], got[i + 1]}];
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    ++score.pairs;
    size_t& n = adjacent[{want[i], want[i + 1]}];
    if (n > 0) {
      --n;
      ++score.kept;
      continue;
    }
    if (score.lost_pairs.size() < kShownLosses) score.lost_pairs.push_back(want[i] + " " + want[i + 1]);
  }
  return score;
}

Threshold threshold_for(const ArabicPdf& pdf) {
  // Language is tested before class, so a hard English document keeps the zero and only its second
  // figure falls, from 0.97 to 0.90.
  if (pdf.language == "english") return {0, pdf.doc_class == "hard" ? 0.90 : 0.97};
  if (pdf.doc_class == "hard") return {0.03, 0.90};
  return {0.01, 0.97};
}

std::string threshold_group(const ArabicPdf& pdf) {
  // The same order of tests as in threshold_for() puts hard English documents under "english", not
  // "hard".
  if (pdf.language == "english") return "english";
  return pdf.doc_class == "hard" ? "hard" : "arabic+mixed";
}

// The shares are fractions, hence the factor of 100. The sample lines appear only when there is
// something to show.
std::string describe_losses(const TextScore& score) {
  std::string out = fmt::format("lost {}/{} words ({:.2f}%), kept {}/{} pairs ({:.1f}%)", score.lost, score.words,
                                100 * score.lost_share(), score.kept, score.pairs, 100 * score.kept_share());
  if (!score.lost_words.empty()) out += "\n  first lost words: " + fmt::format("{}", fmt::join(score.lost_words, " | "));
  if (!score.lost_pairs.empty()) out += "\n  first lost pairs: " + fmt::format("{}", fmt::join(score.lost_pairs, " | "));
  return out;
}

// The padded widths keep the figures in columns when many scores are printed below each other.
std::string score_figures(const TextScore& score) {
  return fmt::format("lost {:>3}/{:<4} ({:5.2f}%), Latin lost {}/{}, pairs kept {:>4}/{:<4} ({:5.1f}%)", score.lost,
                     score.words, 100 * score.lost_share(), score.latin_lost, score.latin_words, score.kept,
                     score.pairs, 100 * score.kept_share());
}

std::string score_summary(std::string_view label, const std::vector<ScoredPdf>& scored) {
  // Keyed by producer (in fixture order), then class.
  std::vector<std::string> producers;
  std::map<std::tuple<std::string, std::string>, std::pair<size_t, TextScore>> totals;
  for (const ScoredPdf& s : scored) {
    if (std::ranges::find(producers, s.pdf.producer) == producers.end()) producers.push_back(s.pdf.producer);
    // Each document is added twice, once to its class and language and once to "all", so the "all"
    // row must not be summed with the others.
    for (const std::string& group : {s.pdf.doc_class + "/" + s.pdf.language, std::string("all")}) {
      // A new key starts with zero documents and an empty score.
      auto& [docs, total] = totals[{s.pdf.producer, group}];
      ++docs;
      total.add(s.score);
    }
  }
  std::string out;
  // The map sorts producers by name, so this outer loop over the first-seen list restores their
  // order. Within one producer, the rows follow the map's order.
  for (const std::string& producer : producers) {
    for (const auto& [key, value] : totals) {
      if (std::get<0>(key) != producer) continue;
      const auto& [docs, t] = value;
      out += fmt::format("{} {:<11} {:<14} docs {:>2}, words {:>5}, lost {:>4} ({:5.2f}%), pairs kept {:>5}/{:<5} ({:5.1f}%)\n",
                         label, producer, std::get<1>(key), docs, t.words, t.lost, 100 * t.lost_share(), t.kept,
                         t.pairs, 100 * t.kept_share());
    }
  }
  return out;
}

}  // namespace zedevared_uzo::rag::fixtures
