/*
 * Runs extraction on files written to a temporary directory and checks either the resulting chunks
 * or the exact error text. Most tests build a fixture, call extract_document_text with the real
 * PDF helper or a fake one, and reduce the result to a string through display. The tests of
 * failing input go further: expect_contained runs a bad file and then a good one through one pool,
 * so an error that reached beyond its own file would show. Limits are lowered per test by copying
 * the options, which keeps the default bounds out of the way.
 */
#include "rag/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/blocking_pool.h"
#include "platform/process.h"
#include "rag/extract_parts.h"
#include "rag/normalize.h"
#include "support/document_fixtures.h"
#include "support/run_program.h"
#include "support/test_profile.h"

namespace zedevared_uzo::rag {
namespace {

using testing::TempDir;
using testing::write_text;

// The limits keep their defaults, so a test that needs a smaller bound changes that one field in
// its own copy.
ExtractOptions real_options() {
  ExtractOptions options;
  options.pdf_helper = RZ_PDF_TEXT_HELPER;
  return options;
}

// With this helper a .pdf file need not be a PDF: the tests write plain words such as "crash" or
// "pages" into it.
ExtractOptions fake_options() {
  ExtractOptions options;
  options.pdf_helper = RZ_FAKE_PDF_TEXT_HELPER;
  return options;
}

// Success becomes the bare word "ok", so one string comparison covers both outcomes. A failure
// shows its code first and then its detail, as in "no_text: file has no text".
std::string display(const Result<std::vector<ExtractedChunk>>& result) {
  return result ? "ok" : to_string(result.error());
}

// The ords must start at 0 and have no gaps or repeats. An empty vector passes, so callers check
// the number of chunks first.
void expect_ords(const std::vector<ExtractedChunk>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].ord, static_cast<int64_t>(i));
}

// The argument goes in unescaped as the inside of a single run, so callers write their own
// elements and entities, malformed ones included.
std::string docx_paragraph(const std::string& runs) { return "<w:p><w:r>" + runs + "</w:r></w:p>"; }

// A non-empty error makes the row an expected failure and contents is then ignored. With an empty
// error, contents must match the chunks in number, order and text.
struct FileCase {
  const char* name;                           // the file's name
  std::function<void(const fs::path&)> make;  // writes it
  std::string error;                          // the display text, or a prefix ending in "…"
  std::vector<std::string> contents;          // the chunks when it succeeds
};

// The "{path}" in an error stands for the file's full path, which is known only once the test has
// its temporary directory.
std::vector<FileCase> file_cases() {
  // Both helpers capture their string by value, because the returned function runs after
  // file_cases has ended.
  const auto text = [](std::string t) { return [t](const fs::path& p) { write_text(p, t); }; };
  const auto docx = [](std::string body) { return [body](const fs::path& p) { fixtures::write_docx(p, body); }; };
  // Strings with NUL bytes carry an explicit length, since construction from a plain literal would
  // stop at the first NUL. Some literals are split after a hex escape because a following "a" or
  // "b" would be read as another hex digit. In bad.txt the cut-off sequence E2 82 yields one
  // replacement character, not two. The name ".json" has no extension at all by the filesystem
  // rules, so it is unsupported whatever its text.
  return {
      {"notes.Md", text("# Title\n\nBody"), "", {"# Title\n\nBody"}},
      {".json", text("{}"), "unsupported_file: {path}", {}},
      {"README", text("read me"), "unsupported_file: {path}", {}},
      {"archive.docx.bak", text("x"), "unsupported_file: {path}", {}},
      {"notes.text", text("x"), "unsupported_file: {path}", {}},
      {"empty.txt", text(""), "no_text: file has no text", {}},
      {"nul.txt", text(std::string(4096, '\0')), "no_text: file has no text", {}},
      {"nul-spaced.txt", text(std::string("\0 \0\n\n\0\t", 7)), "no_text: file has no text", {}},
      {"nul-inside.csv", text(std::string("a\0,b\0\0\n1,2\0", 12)), "", {"a,b\n1,2"}},
      {"blank.txt", text("  \n\n \t\n"), "no_text: file has no text", {}},
      {"bad.txt",
       text("a\xFF"
            "b\xC3(\xE2\x82"),
       "",
       {"a\uFFFDb\uFFFD(\uFFFD"}},
      {"bom.csv",
       text("\xEF\xBB\xBF\xEF\xBB\xBF"
            "a,b\n1,2"),
       "",
       {"a,b\n1,2"}},
      {"run.docx",
       docx(docx_paragraph("<w:t>Hello</w:t><w:tab/><w:t xml:space=\"preserve\">big </w:t><w:br/>"
                           "<w:t>world &amp; more</w:t>")),
       "",
       {"Hello\tbig \nworld & more"}},
      {"references.docx",
       docx(docx_paragraph("<w:t>&#1605;&#x631;&#1581;&#1576;&#1575; &lt;&quot;&gt;</w:t>")),
       "",
       {"مرحبا <\">"}},
      {"fields.docx",
       docx("<w:p><w:r><w:instrText>PAGE</w:instrText></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"
            "<w:r><w:t>kept</w:t></w:r></w:p>"),
       "",
       {"kept"}},
      {"undeclared.docx", docx(docx_paragraph("<w:t>a &nbsp; b</w:t>")), "parse_failed: Entity 'nbsp' not defined", {}},
      {"mismatch.docx", docx(docx_paragraph("<w:t>a</w:p>")), "parse_failed: Opening and ending tag mismatch…", {}},
      {"sheet.docx",
       [](const fs::path& p) {
         // This is a valid archive with no word/document.xml in it, so the error is about the
         // entry and not, as for text.docx, about the archive format.
         fixtures::write_zip(p, {{"xl/workbook.xml", "<workbook/>"}});
       },
       "parse_failed: specified file not found in archive",
       {}},
      {"text.docx", text("just some text, no archive"), "parse_failed: invalid Zip archive: …", {}},
      {"badutf8.docx",
       docx(docx_paragraph("<w:t>a\xFF</w:t>")),
       "io: word/document.xml: Invalid or incomplete multibyte or wide character",
       {}},
      {"missing.txt", [](const fs::path&) {}, "io: {path}: No such file or directory", {}},
  };
}

// All rows share one directory and their files stay there, so each name must be unique;
// missing.txt relies on no other row having created it.
TEST(ExtractTest, TableOfFiles) {
  TempDir dir;
  for (const auto& c : file_cases()) {
    const fs::path path = dir / c.name;
    c.make(path);
    const auto result = extract_document_text(path, real_options());
    std::string error = c.error;
    // The placeholder is 6 characters long, and only its first occurrence is replaced.
    if (const size_t at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, path.string());
    // A trailing ellipsis asks for a prefix match, used where the rest of the message is a
    // library's own detail. It takes three bytes in UTF-8, so its length is computed rather than
    // written as 1.
    if (error.ends_with("…")) {
      error.resize(error.size() - std::string("…").size());
      EXPECT_TRUE(display(result).starts_with(error)) << c.name << ": " << display(result);
      continue;
    }
    if (!error.empty()) {
      EXPECT_EQ(display(result), error) << c.name;
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows are not run; going on would dereference
    // a result that holds an error.
    ASSERT_TRUE(result) << c.name << ": " << display(result);
    ASSERT_EQ(result->size(), c.contents.size()) << c.name;
    for (size_t i = 0; i < c.contents.size(); ++i) {
      EXPECT_EQ((*result)[i].content, c.contents[i]) << c.name;
      EXPECT_EQ((*result)[i].page, std::nullopt) << c.name;
      // The stored search text must equal a fresh normalisation of the same chunk's content.
      EXPECT_EQ((*result)[i].content_norm, content_norm((*result)[i].content)) << c.name;
    }
    expect_ords(*result);
  }
}

// Calls the DOCX reader directly, so the whitespace is seen before any chunking. A paragraph end
// adds two newlines, so the three after "more" are one from w:cr and two from the paragraph. The
// tab written as a start and end pair adds nothing, while the empty w:tab inside the paragraph
// properties does add one.
TEST(ExtractTest, DocxEventsKeepTabsBreaksAndParagraphEnds) {
  TempDir dir;
  fixtures::write_docx(dir / "a.docx",
                       docx_paragraph("<w:t>Hello</w:t><w:tab/><w:t xml:space=\"preserve\">big </w:t><w:br/>"
                                      "<w:t>world &amp; more</w:t><w:t/><w:tab></w:tab><w:cr/>") +
                           "<w:p><w:pPr><w:tabs><w:tab/></w:tabs></w:pPr><w:r><w:t> x </w:t></w:r></w:p>");
  auto file = platform::RegularFile::open(dir / "a.docx");
  ASSERT_TRUE(file);
  auto text = extract_docx_text(*file, {});
  ASSERT_TRUE(text) << to_string(text.error());
  EXPECT_EQ(*text, "Hello\tbig \nworld & more\n\n\n\t x \n\n");
}

// The running executable here is the test program, so only the composed path is checked, not
// whether a helper exists there.
TEST(ExtractTest, ApplicationFindsTheHelperBesideItself) {
  const ExtractOptions options = default_extract_options();
  EXPECT_EQ(options.pdf_helper.filename(), kPdfHelperName);
  EXPECT_EQ(options.pdf_helper.parent_path(), platform::current_executable()->parent_path());
  EXPECT_EQ(options.limits.max_text_bytes, 32 * kMiB);
  // This bound is computed from the text bound: 8 times 32 MiB is 256 MiB.
  EXPECT_EQ(options.limits.max_docx_xml_bytes(), 8 * 32 * kMiB);
}

TEST(ExtractTest, PdfPagesAndErrors) {
  TempDir dir;
  // One such page is 611 characters: 60 letters, a space and 550 for the numbered words. That is
  // enough for the two pages with text in gap.pdf to give at least two chunks, so the first and
  // last can be compared by page.
  const std::string long_page = std::string(60, 'a') + " " + [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "word" + std::to_string(i) + " ";
    return s;
  }();
  fixtures::write_pdf(dir / "Report.PDF", {"Hello report"});
  fixtures::write_pdf(dir / "gap.pdf", {"First " + long_page, "", "Third " + long_page});
  fixtures::write_pdf(dir / "blank.pdf", {"", ""});
  fixtures::write_pdf(dir / "arabic.pdf", {"المدرسة والكتاب في ٢٠٢٤"});
  fixtures::write_locked_pdf(dir / "locked.pdf");
  write_text(dir / "fake.pdf", "not a PDF at all");

  auto report = extract_document_text(dir / "Report.PDF", real_options());
  ASSERT_TRUE(report) << display(report);
  ASSERT_EQ(report->size(), 1u);
  EXPECT_EQ((*report)[0].content, "Hello report");
  EXPECT_EQ((*report)[0].page, 1);
  EXPECT_EQ((*report)[0].content_norm, "hello report");

  // The empty second page yields no chunk but still counts, so the last chunk must say page 3. The
  // ords, in contrast, run on without a gap.
  auto gap = extract_document_text(dir / "gap.pdf", real_options());
  ASSERT_TRUE(gap) << display(gap);
  ASSERT_GE(gap->size(), 2u);
  EXPECT_EQ(gap->front().page, 1);
  EXPECT_TRUE(gap->front().content.starts_with("First"));
  EXPECT_EQ(gap->back().page, 3);
  for (const auto& c : *gap) EXPECT_NE(c.page, 2);
  expect_ords(*gap);

  auto arabic = extract_document_text(dir / "arabic.pdf", real_options());
  ASSERT_TRUE(arabic) << display(arabic);
  // The added spaces let the first and last tokens match as whole words. Spaces inside the
  // patterns matter too: without them a word that still had its article or conjunction in front
  // would pass.
  const std::string norm = " " + (*arabic)[0].content_norm + " ";
  for (const char* word : {" مدرسه ", " كتاب ", " في ", " 2024 "})
    EXPECT_NE(norm.find(word), std::string::npos) << norm;

  // Pages that exist but hold no text give no_text, whereas a locked or unreadable file gives
  // parse_failed.
  EXPECT_EQ(display(extract_document_text(dir / "blank.pdf", real_options())),
            "no_text: PDF has no extractable text (scanned image?)");
  EXPECT_EQ(display(extract_document_text(dir / "locked.pdf", real_options())),
            "parse_failed: PDF error: the document is protected by a password");
  EXPECT_EQ(display(extract_document_text(dir / "fake.pdf", real_options())),
            "parse_failed: PDF error: the file is not a readable PDF document");
}

// A PDF of one page showing `text` in Helvetica, with an unused stream of
// `hole` bytes that the file holds as a hole (a sparse file: the disk keeps
// none of it), so that the file can be larger than the helper's address
// space at no cost.
void write_padded_pdf(const fs::path& path, std::string_view text, uint64_t hole) {
  // Binary mode keeps the byte positions from tellp equal to those in the file, which the
  // cross-reference table depends on.
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> offsets;
  // Objects are numbered by the order of calls: the offset is pushed first, so the first object
  // gets number 1. References such as "2 0 R" below hold only while that order stays the same.
  const auto object = [&](const std::string& body) {
    offsets.push_back(static_cast<uint64_t>(out.tellp()));
    out << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
  };
  // The text goes unescaped between the parentheses of a PDF string, so it must not contain
  // unbalanced parentheses or backslashes.
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET";
  out << "%PDF-1.4\n";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "
         "/Contents 4 0 R >>");
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // The sixth object is written by hand because its body is the hole; passing it to object would
  // mean building all of it in memory.
  offsets.push_back(static_cast<uint64_t>(out.tellp()));
  out << "6 0 obj\n<< /Length " << hole << " >>\nstream\n";
  // Seeking past the end does not make the file longer by itself. The write that follows does, and
  // leaves the skipped range as the hole.
  out.seekp(static_cast<std::streamoff>(hole), std::ios::cur);
  out << "\nendstream\nendobj\n";
  const auto xref = static_cast<uint64_t>(out.tellp());
  // Seven entries: the free entry 0 and the six objects. The format wants each entry to be exactly
  // 20 bytes, hence the zero-padded offsets and the space before each newline.
  out << "xref\n0 7\n0000000000 65535 f \n";
  for (uint64_t offset : offsets) out << fmt::format("{:010} 00000 n \n", offset);
  out << "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
}

// A page that draws more glyphs than a page is read with says so, where it
// once ran the helper out of memory; a file larger than the helper's address
// space is read part by part, never whole.
TEST(ExtractTest, PdfPagesAndFilesBeyondTheHelpersMemory) {
  const fs::path many = fs::path(RZ_ARABIC_PDF_FIXTURES) / "limits" / "many-glyphs.pdf";
  EXPECT_EQ(display(extract_document_text(many, real_options())),
            "parse_failed: PDF error: page 1 too large to read: more than 1000000 glyphs");

  TempDir dir;
  const ExtractOptions options = real_options();
  // The hole is 2048 + 64 = 2112 MiB, so mapping or reading the whole file could not fit in the
  // helper's address space.
  write_padded_pdf(dir / "padded.pdf", "Padded report", options.limits.pdf_address_space + 64 * kMiB);
  ASSERT_GT(fs::file_size(dir / "padded.pdf"), options.limits.pdf_address_space);
  auto padded = extract_document_text(dir / "padded.pdf", options);
  ASSERT_TRUE(padded) << display(padded);
  EXPECT_EQ((*padded)[0].content, "Padded report");
}

// Peak resident memory of this process (VmHWM), in bytes.
uint64_t peak_resident_bytes() {
  // The file is read word by word, so the number is the word right after the key, given in KiB.
  // The value is a high-water mark that never falls by itself, which is why callers compare it
  // with an earlier reading. Without such a line the result is 0.
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// A hostile input fails with its own error; a good file extracted next on
// the same pool still succeeds.
void expect_contained(BlockingPool& pool, const fs::path& hostile, const ExtractOptions& options,
                      const std::string& error, const fs::path& good) {
  // Both tasks capture the arguments by reference, so both results must be collected before this
  // function returns.
  auto bad = pool.submit([&] { return extract_document_text(hostile, options); });
  auto fine = pool.submit([&] { return extract_document_text(good, options); });
  EXPECT_EQ(display(bad.get()), error) << hostile;
  EXPECT_EQ(display(fine.get()), "ok") << "after " << hostile;
}

TEST(ExtractTest, PdfHelperFailuresStayWithTheirFile) {
  TempDir dir;
  BlockingPool pool(1);
  const ExtractOptions options = fake_options();
  ExtractOptions short_wait = options;
  // Only the "hang" case gets this short wait: it would otherwise last the default 120 seconds,
  // while the other cases could time out on a slow machine.
  short_wait.limits.pdf_wall_time = std::chrono::milliseconds(300);
  write_text(dir / "good.pdf", "pages\nfirst page\n\nthird page\n");
  const struct {
    const char* mode;
    const char* error;
  } cases[] = {
      {"crash", "parse_failed: PDF parser crashed"},
      {"exit", "parse_failed: PDF parser crashed"},
      {"hang", "parse_failed: PDF parser timed out"},
      {"flood", "parse_failed: text larger than 32 MiB"},
      {"format", "parse_failed: Formating error: bad glyph table"},
  };
  for (const auto& c : cases) {
    write_text(dir / (std::string(c.mode) + ".pdf"), c.mode);
    // Converting one side to std::string compares the characters; two plain char pointers would
    // compare addresses.
    expect_contained(pool, dir / (std::string(c.mode) + ".pdf"), c.mode == std::string("hang") ? short_wait : options,
                     c.error, dir / "good.pdf");
  }
  // Past its processor time the helper is stopped by the system.
  ExtractOptions short_cpu = options;
  // The wall-clock limit stays at 120 seconds, so it is the processor limit that ends this run.
  // Both limits report the same message.
  short_cpu.limits.pdf_cpu_seconds = 1;
  write_text(dir / "spin.pdf", "spin");
  expect_contained(pool, dir / "spin.pdf", short_cpu, "parse_failed: PDF parser timed out", dir / "good.pdf");

  // expect_contained looks only for "ok", so the content of the good file is checked once here,
  // after all the failures.
  auto good = extract_document_text(dir / "good.pdf", options);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].page, 1);
  EXPECT_EQ((*good)[0].content, "first page\n\nthird page");
}

// A helper that never ran is told apart from one that crashed: its file is
// missing, or the dynamic loader ended it with 127 before any frame (a
// library it links is not installed).
TEST(ExtractTest, PdfHelperThatCannotStartSaysSo) {
  TempDir dir;
  write_text(dir / "a.pdf", "pages\nfirst page\n");
  write_text(dir / "loader-fails", "#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n");
  // The script needs execute permission, or it would fail to start for another reason than the one
  // under test.
  fs::permissions(dir / "loader-fails", fs::perms::owner_all);
  // One byte on standard output is the difference from the script above; both exit with 127, so
  // the status alone cannot decide the message.
  write_text(dir / "fails-later", "#!/bin/sh\nprintf 'P'\nexit 127\n");
  fs::permissions(dir / "fails-later", fs::perms::owner_all);
  const struct {
    fs::path helper;
    const char* error;  // the display text's start
  } cases[] = {
      {dir / "no-such-helper", "parse_failed: PDF helper could not start: "},
      {dir / "loader-fails", "parse_failed: PDF helper could not start: "},
      // Something was written: it ran, and then failed.
      {dir / "fails-later", "parse_failed: PDF parser crashed"},
  };
  for (const auto& c : cases) {
    ExtractOptions options = fake_options();
    options.pdf_helper = c.helper;
    const std::string shown = display(extract_document_text(dir / "a.pdf", options));
    EXPECT_TRUE(shown.starts_with(c.error)) << c.helper << ": " << shown;
  }
}

TEST(ExtractTest, HostileFilesStayWithTheirFile) {
  TempDir dir;
  BlockingPool pool(1);
  const ExtractOptions options = real_options();
  write_text(dir / "good.txt", "good text");

  // A document part that inflates to 300 MiB: first under a small limit,
  // where reading it whole would show in the peak memory, then the real one.
  const std::string run = "<w:t>" + std::string(1000, 'x') + "</w:t>";
  // Each run is 1011 bytes, 1000 of them text, which makes 311150 runs.
  fixtures::write_docx_streamed(dir / "bomb.docx", R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r>)", run,
                                300 * kMiB / run.size(), "</w:r></w:p></w:body></w:document>");
  ExtractOptions small = options;
  small.limits.max_text_bytes = 8 * kMiB;
  // Taken after the large fixture is written, so the memory used for writing it is already in the
  // baseline.
  const uint64_t peak_before = peak_resident_bytes();
  // With 8 MiB of text allowed the part may reach 64 MiB, so the text bound is met first, after
  // little more than 8 MiB of XML.
  expect_contained(pool, dir / "bomb.docx", small, "parse_failed: text larger than 8 MiB", dir / "good.txt");
  EXPECT_LT(peak_resident_bytes(), peak_before + 64 * kMiB);
  // A part of markup that carries no text stops at its own bound, a multiple
  // of the text bound, read as a stream all the way.
  const std::string empty_run = "<w:r><w:rPr><w:b/><w:i/></w:rPr></w:r>";
  fixtures::write_docx_streamed(dir / "markup.docx", R"(<w:document xmlns:w="urn:w"><w:body><w:p>)", empty_run,
                                12 * kMiB / empty_run.size(), "</w:p></w:body></w:document>");
  // A text bound of 1 MiB allows 8 MiB of XML, less than the 12 MiB in this part. At 2 MiB the
  // bound is 16 MiB, so the next call reads to the end and finds no text.
  small.limits.max_text_bytes = kMiB;
  expect_contained(pool, dir / "markup.docx", small, "parse_failed: word/document.xml larger than 8 MiB",
                   dir / "good.txt");
  EXPECT_LT(peak_resident_bytes(), peak_before + 64 * kMiB);
  small.limits.max_text_bytes = 2 * kMiB;
  expect_contained(pool, dir / "markup.docx", small, "no_text: file has no text", dir / "good.txt");
  expect_contained(pool, dir / "bomb.docx", options, "parse_failed: text larger than 32 MiB", dir / "good.txt");

  fixtures::write_zip_with_many_entries(dir / "many.docx", 20000, "<w:p><w:r><w:t>late</w:t></w:r></w:p>");
  expect_contained(pool, dir / "many.docx", options, "parse_failed: unsupported Zip archive: more than 10000 entries",
                   dir / "good.txt");
  ExtractOptions more = options;
  // With more entries allowed the same archive succeeds, which shows that the count alone caused
  // the error.
  more.limits.max_zip_entries = 30000;
  EXPECT_EQ(display(extract_document_text(dir / "many.docx", more)), "ok");

  write_text(dir / "big.txt", std::string(2 * kMiB, 'a'));
  small.limits.max_text_bytes = kMiB;
  expect_contained(pool, dir / "big.txt", small, "parse_failed: text larger than 1 MiB", dir / "good.txt");

  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // here. The .txt name gets it past the extension check.
  ASSERT_EQ(testing::run_program("/usr/bin/mkfifo", {(dir / "x.txt").string()}, {}).exit_code, 0);
  expect_contained(pool, dir / "x.txt", options, "io: not a regular file", dir / "good.txt");
  fs::create_directory(dir / "folder.txt");
  expect_contained(pool, dir / "folder.txt", options, "io: not a regular file", dir / "good.txt");
}

TEST(ExtractTest, EntityTricksReachNoText) {
  TempDir dir;
  write_text(dir / "secret", "SECRET-CONTENT");
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY lol "lol">)";
  std::string previous = "lol";
  // Each level repeats the one before ten times, so lol9 would expand to a billion copies of
  // "lol", about 3 GB.
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "lol" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + previous + ";";
    laughs += "\">";
    previous = name;
  }
  laughs += R"(]><w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>a&lol9;b</w:t></w:r></w:p></w:body></w:document>)";
  const std::string external = R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM "file://)" +
                               (dir / "secret").string() +
                               R"(">]><w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>a&xxe;b</w:t></w:r></w:p>)"
                               "</w:body></w:document>";
  fixtures::write_zip(dir / "laughs.docx", {{"word/document.xml", laughs}});
  fixtures::write_zip(dir / "external.docx", {{"word/document.xml", external}});
  for (const char* name : {"laughs.docx", "external.docx"}) {
    const auto result = extract_document_text(dir / name, real_options());
    // Either outcome is accepted: a parse_failed error, or the text with the reference dropped.
    // The exact "ab" rules out both expanded entities and the secret file's content.
    if (!result) {
      EXPECT_TRUE(result.error().is_coded(kParseFailed)) << name << ": " << display(result);
      continue;
    }
    ASSERT_EQ(result->size(), 1u) << name;
    EXPECT_EQ((*result)[0].content, "ab") << name;
  }
}

}  // namespace
}  // namespace zedevared_uzo::rag
