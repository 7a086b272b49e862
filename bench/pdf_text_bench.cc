// PDF text of the Arabic PDF fixtures: the application's PDF text helper
// beside poppler's pdftotext on the same files, as words lost and adjacent
// word pairs kept per producer and group (the measure of the fixtures' table
// test), then per producer and font on the font matrix. Usage:
// rz_bench_pdf_text [--helper PATH] (another build of the helper, to compare
// versions).
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "bench_support.h"
#include "rag/extract_parts.h"
#include "support/pdf_text_scores.h"
#include "support/run_program.h"
#include "support/test_profile.h"

namespace rz = zedevared_uzo;
namespace fixtures = rz::rag::fixtures;

namespace {

constexpr const char* kPdfToText = "/usr/bin/pdftotext";

std::string helper_pages(const std::filesystem::path& helper, const std::filesystem::path& pdf) {
  rz::rag::ExtractOptions options;
  options.pdf_helper = helper;
  auto pages = rz::rag::extract_pdf_pages(pdf, options);
  if (!pages) return {};
  std::string text;
  for (const rz::rag::PageText& page : *pages) text += page.text + "\n";
  return text;
}

std::string pdftotext_text(const std::filesystem::path& pdf, const std::filesystem::path& out) {
  const rz::testing::ProgramResult r = rz::testing::run_program(kPdfToText, {"-enc", "UTF-8", pdf, out}, {});
  if (r.exit_code != 0) rz::bench::die("pdftotext failed on " + pdf.string() + ": " + r.std_err);
  return fixtures::read_text(out);
}

// The font matrix: each producer in each font, its documents pooled, the
// helper beside pdftotext.
void print_matrix(const std::filesystem::path& helper, bool baseline, const std::filesystem::path& out) {
  std::map<std::pair<std::string, std::string>, std::pair<fixtures::TextScore, fixtures::TextScore>> cells;
  for (const fixtures::ArabicPdf& pdf : fixtures::matrix_pdf_fixtures(RZ_ARABIC_PDF_FIXTURES)) {
    if (!std::filesystem::exists(pdf.pdf)) rz::bench::die("missing fixture " + pdf.pdf.string());
    const std::string expected = fixtures::read_text(pdf.expected);
    auto& [ours, theirs] = cells[{pdf.producer, pdf.font}];
    ours.add(fixtures::score_text(expected, helper_pages(helper, pdf.pdf)));
    if (baseline) theirs.add(fixtures::score_text(expected, pdftotext_text(pdf.pdf, out)));
  }
  std::printf("\nfont matrix, per producer and font (all its documents):\n");
  for (const std::string& producer : fixtures::matrix_producers()) {
    for (const fixtures::MatrixFont& font : fixtures::matrix_fonts()) {
      const auto& [ours, theirs] = cells[{producer, font.folder}];
      std::printf("%-11s %-17s helper:    %s\n", producer.c_str(), font.folder.c_str(),
                  fixtures::score_figures(ours).c_str());
      if (baseline) {
        std::printf("%-11s %-17s pdftotext: %s\n", producer.c_str(), font.folder.c_str(),
                    fixtures::score_figures(theirs).c_str());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path helper = RZ_PDF_TEXT_HELPER;
  if (argc == 3 && std::string(argv[1]) == "--helper") helper = argv[2];
  const auto pdfs = fixtures::arabic_pdf_fixtures(RZ_ARABIC_PDF_FIXTURES);
  if (pdfs.empty()) rz::bench::die("no fixtures under " RZ_ARABIC_PDF_FIXTURES);
  const bool baseline = std::filesystem::exists(kPdfToText);
  if (!baseline) std::printf("pdftotext not found (Debian's poppler-utils): only the helper is measured\n");

  rz::testing::TempDir dir;
  std::vector<fixtures::ScoredPdf> ours;
  std::vector<fixtures::ScoredPdf> theirs;
  for (const fixtures::ArabicPdf& pdf : pdfs) {
    const std::string expected = fixtures::read_text(pdf.expected);
    ours.push_back({pdf, fixtures::score_text(expected, helper_pages(helper, pdf.pdf))});
    if (baseline) theirs.push_back({pdf, fixtures::score_text(expected, pdftotext_text(pdf.pdf, dir.path() / "out"))});
    std::printf("%-11s %-18s helper: %s\n", pdf.producer.c_str(), pdf.doc.c_str(),
                fixtures::describe_losses(ours.back().score).c_str());
    if (baseline) {
      std::printf("%-11s %-18s pdftotext: %s\n", pdf.producer.c_str(), pdf.doc.c_str(),
                  fixtures::describe_losses(theirs.back().score).c_str());
    }
  }
  std::printf("\n%s", fixtures::score_summary("helper   ", ours).c_str());
  if (baseline) std::printf("%s", fixtures::score_summary("pdftotext", theirs).c_str());
  print_matrix(helper, baseline, dir.path() / "out");
  return 0;
}
