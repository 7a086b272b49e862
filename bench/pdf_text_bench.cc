// PDF text of the Arabic PDF fixtures: the application's PDF text helper
// beside poppler's pdftotext on the same files, as words lost and adjacent
// word pairs kept per producer and group (the measure of the fixtures' table
// test), then per producer and font on the font matrix, then the time each
// takes per page on one long document joined from the fixtures and per file
// over the fixtures one by one.
// Usage: rz_bench_pdf_text [--helper PATH] (another build of the helper, to
// compare versions); rz_bench_pdf_text --set FOLDER [--helper PATH] scores
// only the documents of one fixture folder laid out as the held-back sets
// (manifest.tsv naming each <name>.pdf, expected/<name>.txt beside it).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "rag/extract_parts.h"
#include "support/pdf_text_scores.h"
#include "support/run_program.h"
#include "support/test_profile.h"

namespace rz = zedevared_uzo;
namespace fixtures = rz::rag::fixtures;

namespace {

constexpr const char* kPdfToText = "/usr/bin/pdftotext";
constexpr const char* kPdfUnite = "/usr/bin/pdfunite";
constexpr int kMinJoinedPages = 100;
constexpr int kTimedRuns = 9;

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
  const std::vector<fixtures::TextLayerFault> layers = fixtures::wrong_text_layers(RZ_ARABIC_PDF_FIXTURES);
  for (const fixtures::ArabicPdf& pdf : fixtures::matrix_pdf_fixtures(RZ_ARABIC_PDF_FIXTURES)) {
    if (!std::filesystem::exists(pdf.pdf)) rz::bench::die("missing fixture " + pdf.pdf.string());
    // What a cell's text layer spoils is out of both readers' count.
    const std::vector<fixtures::TextLayerFault> faults = fixtures::faults_of(layers, pdf.producer, pdf.font, pdf.doc);
    auto& [ours, theirs] = cells[{pdf.producer, pdf.font}];
    std::string expected = fixtures::read_text(pdf.expected);
    std::string read = helper_pages(helper, pdf.pdf);
    fixtures::discount(faults, expected, read);
    ours.add(fixtures::score_text(expected, read));
    if (baseline) {
      expected = fixtures::read_text(pdf.expected);
      read = pdftotext_text(pdf.pdf, out);
      fixtures::discount(faults, expected, read);
      theirs.add(fixtures::score_text(expected, read));
    }
  }
  std::printf("\nfont matrix, per producer and font (all its documents; what matrix/wrong-text-layer.tsv lists\n"
              "out of both readers' count):\n");
  for (const auto& [producer, font] : fixtures::matrix_cells(RZ_ARABIC_PDF_FIXTURES)) {
    const auto& [ours, theirs] = cells[{producer, font.folder}];
    std::printf("%-16s %-17s helper:    %s\n", producer.c_str(), font.folder.c_str(),
                fixtures::score_figures(ours).c_str());
    if (baseline) {
      std::printf("%-16s %-17s pdftotext: %s\n", producer.c_str(), font.folder.c_str(),
                  fixtures::score_figures(theirs).c_str());
    }
  }
}

// Processor time, user and system, of the child processes waited for so far.
double children_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Times {
  double wall = 0;
  double processor = 0;  // of the child processes: steadier than wall time on a busy machine
};

void time_job(const auto& job, std::vector<double>& wall, std::vector<double>& processor) {
  const double processor_start = children_seconds();
  const auto start = rz::bench::Clock::now();
  job();
  wall.push_back(rz::bench::seconds_since(start));
  processor.push_back(children_seconds() - processor_start);
}

// The fastest run of each of two jobs, run in turns so that both see the
// same load on the machine (other load only ever adds time).
std::pair<Times, Times> time_both(const auto& ours, const auto& theirs) {
  std::vector<double> wall[2];
  std::vector<double> processor[2];
  for (int run = 0; run < kTimedRuns; ++run) {
    time_job(ours, wall[0], processor[0]);
    time_job(theirs, wall[1], processor[1]);
  }
  return {{std::ranges::min(wall[0]), std::ranges::min(processor[0])},
          {std::ranges::min(wall[1]), std::ranges::min(processor[1])}};
}

void print_times(const std::string& what, const Times& helper, const Times& pdftotext, double count, const char* unit) {
  std::printf(
      "%s: helper %.2f ms/%s, pdftotext %.2f ms/%s, ratio %.2f; processor time %.2f and %.2f ms/%s, ratio %.2f\n",
      what.c_str(), helper.wall * 1000 / count, unit, pdftotext.wall * 1000 / count, unit, helper.wall / pdftotext.wall,
      helper.processor * 1000 / count, pdftotext.processor * 1000 / count, unit,
      helper.processor / pdftotext.processor);
}

// The helper's time per page beside pdftotext's: on one document of at
// least 100 pages joined from the fixtures (the fixtures again and again),
// where reading pages dominates, and per file over the fixtures, where
// starting the program does.
void time_pages(const std::filesystem::path& helper, const std::vector<fixtures::ArabicPdf>& pdfs,
                const std::filesystem::path& dir) {
  std::printf("\ntime (fastest of %d runs):\n", kTimedRuns);
  if (!std::filesystem::exists(kPdfToText)) {
    std::printf("pdftotext not found (Debian's poppler-utils): no time to compare with\n");
    return;
  }
  const auto pdftotext = [&](const std::filesystem::path& pdf) { pdftotext_text(pdf, dir / "timed"); };
  const auto read_all = [&](const auto& read) {
    return [&] {
      for (const fixtures::ArabicPdf& pdf : pdfs) read(pdf.pdf);
    };
  };
  const auto [helper_files, pdftotext_files] =
      time_both(read_all([&](const std::filesystem::path& pdf) { helper_pages(helper, pdf); }), read_all(pdftotext));
  print_times("per file", helper_files, pdftotext_files, static_cast<double>(pdfs.size()), "file");

  if (!std::filesystem::exists(kPdfUnite)) {
    std::printf("pdfunite not found (Debian's poppler-utils): no long document to time\n");
    return;
  }
  // The fixtures as many times over as make the pages.
  const std::filesystem::path joined = dir / "joined.pdf";
  std::vector<std::string> args;
  int pages = 0;
  while (pages < kMinJoinedPages) {
    for (const fixtures::ArabicPdf& pdf : pdfs) args.push_back(pdf.pdf);
    std::vector<std::string> unite = args;
    unite.push_back(joined);
    const rz::testing::ProgramResult r = rz::testing::run_program(kPdfUnite, unite, {});
    if (r.exit_code != 0) rz::bench::die("pdfunite failed: " + r.std_err);
    rz::rag::ExtractOptions options;
    options.pdf_helper = helper;
    pages =
        static_cast<int>(rz::bench::check(rz::rag::extract_pdf_pages(joined, options), "the joined document").size());
  }
  const auto [helper_long, pdftotext_long] =
      time_both([&] { helper_pages(helper, joined); }, [&] { pdftotext(joined); });
  print_times("per page (" + std::to_string(pages) + "-page document)", helper_long, pdftotext_long, pages, "page");
}

// One fixture folder: each document with a written text, the helper beside
// pdftotext, then both pooled.
int score_set(const std::filesystem::path& helper, const std::filesystem::path& folder, bool baseline,
              const std::filesystem::path& out) {
  fixtures::TextScore ours;
  fixtures::TextScore theirs;
  size_t documents = 0;
  for (const auto& row : fixtures::manifest_rows(folder / "manifest.tsv")) {
    const std::filesystem::path expected = folder / "expected" / (row[0] + ".txt");
    const std::filesystem::path pdf = folder / (row[0] + ".pdf");
    if (!std::filesystem::exists(expected) || !std::filesystem::exists(pdf)) continue;
    ++documents;
    const std::string written = fixtures::read_text(expected);
    const fixtures::TextScore score = fixtures::score_text(written, helper_pages(helper, pdf));
    ours.add(score);
    std::printf("%-40s helper:    %s\n", row[0].c_str(), fixtures::describe_losses(score).c_str());
    if (baseline) {
      const fixtures::TextScore second = fixtures::score_text(written, pdftotext_text(pdf, out));
      theirs.add(second);
      std::printf("%-40s pdftotext: %s\n", row[0].c_str(), fixtures::describe_losses(second).c_str());
    }
  }
  if (documents == 0) rz::bench::die("no documents with a written text under " + folder.string());
  std::printf("\n%zu documents: helper lost %.2f%% of the words, kept %.3f of the pairs\n", documents,
              100 * ours.lost_share(), ours.kept_share());
  if (baseline) {
    std::printf("%zu documents: pdftotext lost %.2f%% of the words, kept %.3f of the pairs\n", documents,
                100 * theirs.lost_share(), theirs.kept_share());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path helper = RZ_PDF_TEXT_HELPER;
  std::filesystem::path set;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--helper") {
      helper = argv[i + 1];
    } else if (option == "--set") {
      set = argv[i + 1];
    } else {
      rz::bench::die("usage: rz_bench_pdf_text [--helper PATH] [--set FOLDER]");
    }
  }
  if (!set.empty()) {
    rz::testing::TempDir dir;
    return score_set(helper, set, std::filesystem::exists(kPdfToText), dir.path() / "out");
  }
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
  time_pages(helper, pdfs, dir.path());
  return 0;
}
