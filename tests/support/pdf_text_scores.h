#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// How much of a document's text a PDF extraction keeps, measured on the
// tokens of the search folding: the measure of the Arabic PDF fixtures
// (tests/fixtures/arabic-pdf) shared by their table test and their bench.
namespace zedevared_uzo::rag::fixtures {

namespace fs = std::filesystem;

// One fixture PDF: the document's row of manifest.tsv and one producer's file.
struct ArabicPdf {
  std::string producer;   // the folder: libreoffice, chromium, cairo, mupdf
  std::string doc;        // the document's name
  std::string language;   // arabic, mixed or english
  std::string doc_class;  // plain or hard
  fs::path pdf;
  fs::path expected;  // the text as a reader reads it
  std::string font;   // the font matrix's font folder; empty outside it
};

// Every PDF of the fixture folder, producer by producer, documents in
// manifest order; a producer without a file for a document is skipped.
std::vector<ArabicPdf> arabic_pdf_fixtures(const fs::path& root);

// The font matrix (root/matrix): each producer sets each document of
// matrix/manifest.tsv in each font, to matrix/<producer>/<font folder>/<doc>.pdf.
struct MatrixFont {
  std::string folder;
  std::string family;  // the fontconfig family the producers were given
};
// The producers and fonts, in the order of matrix/producers.tsv and
// matrix/fonts.tsv. A set of fixtures in the matrix's layout ("matrix", or
// "held-back": other documents, in the matrix's fonts and fonts of its own)
// adds its own fonts.tsv.
std::vector<std::string> matrix_producers(const fs::path& root);
std::vector<MatrixFont> matrix_fonts(const fs::path& root, std::string_view set = "matrix");
// The cells of a set: each producer of matrix/producers.tsv in each font it
// prints, producer by producer in the fonts' order. A producer's fonts
// column is "*" (every font of every set) or the font folders it prints,
// comma-separated, in the matrix alone.
struct MatrixCell {
  std::string producer;
  MatrixFont font;
};
std::vector<MatrixCell> matrix_cells(const fs::path& root, std::string_view set = "matrix");
// The matrix's fonts that scripts/install-deps.sh installs, for tests that
// draw with them.
const std::vector<MatrixFont>& installed_fonts();
// Cell by cell (matrix_cells), documents in manifest order; every cell's
// files are listed whether they exist or not (a missing one is a fault).
std::vector<ArabicPdf> matrix_pdf_fixtures(const fs::path& root, std::string_view set = "matrix");

// One small PDF per misreading seen before (root/faults/manifest.tsv): the
// file and the text it must read as, line for line.
struct FaultPdf {
  std::string name;
  fs::path pdf;
  fs::path expected;
  std::string description;
};
std::vector<FaultPdf> fault_pdf_fixtures(const fs::path& root);

// The rows of a tab-separated manifest, its header line left out, each as
// its fields (rows of fewer than two fields skipped).
std::vector<std::vector<std::string>> manifest_rows(const fs::path& manifest_path);

// Cells whose text layer is itself wrong (<set>/wrong-text-layer.tsv),
// shown by a second reader: what the layer spoils is taken out of both the
// expected and the read text before they are compared; everything else is
// held to the rules.
//  - "unmapped": the layer gives the glyphs of the characters in `spoiled` as
//    U+FFFD (in the cell's Arabic font; its Latin font may keep them): those
//    characters and U+FFFD leave both texts;
//  - "unmapped-words", "blank": the layer loses the words in `spoiled`
//    (space-separated, as written): they leave the expected text;
//  - "stray": the layer adds the characters in `spoiled`: they leave the
//    read text.
struct TextLayerFault {
  std::string producer;
  std::string font;
  std::string doc;  // "*" for any
  std::string kind;
  std::string spoiled;
  std::string second_reader;
};
std::vector<TextLayerFault> wrong_text_layers(const fs::path& root, std::string_view set = "matrix");
// The faults of one cell and document.
std::vector<TextLayerFault> faults_of(const std::vector<TextLayerFault>& faults, std::string_view producer,
                                      std::string_view font, std::string_view doc);
// Takes what the faults spoil out of the expected and the read text.
void discount(const std::vector<TextLayerFault>& faults, std::string& expected, std::string& read);

// The text of a file; empty when it cannot be read.
std::string read_text(const fs::path& path);

struct TextScore {
  size_t words = 0;                     // tokens of the expected text
  size_t lost = 0;                      // of them, missing from the extraction (as a multiset)
  size_t latin_words = 0;               // tokens holding a Latin letter (English words, "USB-C")
  size_t latin_lost = 0;                // of them, lost
  size_t pairs = 0;                     // adjacent token pairs of the expected text
  size_t kept = 0;                      // of them, standing adjacent in the extraction
  std::vector<std::string> lost_words;  // the first few, in text order
  std::vector<std::string> lost_pairs;

  double lost_share() const { return words == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(words); }
  double kept_share() const { return pairs == 0 ? 1 : static_cast<double>(kept) / static_cast<double>(pairs); }
  void add(const TextScore& other);
};

// Both texts folded by content_norm and compared token by token.
TextScore score_text(std::string_view expected, std::string_view extracted);

// What a fixture must reach: English loses nothing; Arabic and mixed lose at
// most 1% with 97% of pairs kept; a hard layout at most 3% with 90%. Words
// count per document; pairs per producer and group (threshold_group), as a
// document may hold a line whose display order reads two ways (a number
// between an Arabic word and a Latin one).
struct Threshold {
  double max_lost = 0;
  double min_kept = 0;
};
Threshold threshold_for(const ArabicPdf& pdf);
std::string threshold_group(const ArabicPdf& pdf);  // "english", "arabic+mixed" or "hard"

// A short account of what a score misses: the first lost words and pairs.
std::string describe_losses(const TextScore& score);

// A score's figures on one line, for tables:
//   lost L/W (x.xx%), Latin lost l/w, pairs kept K/P (yy.y%)
std::string score_figures(const TextScore& score);

// Aggregates per producer and class, one line each:
//   <label> <producer> <class>: docs N, words W, lost L (x.xx%), pairs kept K/P (yy.y%)
struct ScoredPdf {
  ArabicPdf pdf;
  TextScore score;
};
std::string score_summary(std::string_view label, const std::vector<ScoredPdf>& scored);

}  // namespace zedevared_uzo::rag::fixtures
