// Fixture makers for the document tests.
#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/document_fixtures.h"
#include "support/run_program.h"

namespace zedevared_uzo::rag::fixtures {

namespace {

// Use is strictly sequential: begin() opens an entry, data() fills it, and the next begin() or the
// destructor ends it. The destructor's close also writes the central directory, so the file is a
// complete ZIP only once the writer has gone out of scope.
struct ZipWriter {
  explicit ZipWriter(const fs::path& path) : a(archive_write_new()) {
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("zip open");
  }
  ~ZipWriter() {
    archive_write_close(a);
    archive_write_free(a);
  }
  // The size is declared before any content arrives, so the data() calls that follow must add up
  // to exactly this many bytes.
  void begin(const std::string& name, int64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    archive_entry_free(e);
  }
  void data(const std::string& bytes) {
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0) {
      throw std::runtime_error(archive_error_string(a));
    }
  }
  void entry(const std::string& name, const std::string& content) {
    begin(name, static_cast<int64_t>(content.size()));
    data(content);
  }
  archive* a;
};

std::string wrap_document(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

}  // namespace

void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter zip(path);
  for (const auto& [name, content] : entries) zip.entry(name, content);
}

// The fillers are named f/0, f/1 and so on, and the document part comes last, so a reader going
// through the entries in order passes all of them before it finds the text.
void write_zip_with_many_entries(const fs::path& path, size_t filler, const std::string& document) {
  ZipWriter zip(path);
  for (size_t i = 0; i < filler; ++i) zip.entry("f/" + std::to_string(i), "");
  zip.entry("word/document.xml", wrap_document(document));
}

// Nothing is wrapped here, unlike in write_docx: head and tail must themselves carry the XML
// declaration and the opening and closing tags.
void write_docx_streamed(const fs::path& path, const std::string& head, const std::string& body, uint64_t repeat,
                         const std::string& tail) {
  ZipWriter zip(path);
  zip.entry("[Content_Types].xml", "<Types/>");
  // The total is computed up front because the part is never held whole: a head of 100 bytes, a
  // body of 50 repeated 2500 times and a tail of 20 declare 125120.
  zip.begin("word/document.xml", static_cast<int64_t>(head.size() + body.size() * repeat + tail.size()));
  zip.data(head);
  std::string block;
  for (int i = 0; i < 1024; ++i) block += body;  // fewer, larger writes
  // With repeat 2500 this loop writes two blocks (2048 copies) and the next one the remaining 452.
  // Below 1024 only the second loop writes.
  for (uint64_t i = 0; i + 1024 <= repeat; i += 1024) zip.data(block);
  for (uint64_t i = 0; i < repeat % 1024; ++i) zip.data(body);
  zip.data(tail);
}

void write_docx(const fs::path& path, const std::string& body) {
  write_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", wrap_document(body)}});
}

void write_pdf(const fs::path& path, const std::vector<std::string>& pages) {
  // Drawn in a separate program: the font libraries keep caches for the
  // life of a process, which the leak checker would report here.
  std::vector<std::string> args = {path.string()};
  // Each page is an argument of its own, so an empty text still reaches the program as an empty
  // argument and keeps its place in the page order.
  args.insert(args.end(), pages.begin(), pages.end());
  if (testing::run_program(RZ_MAKE_TEST_PDF, args, {}).exit_code != 0) throw std::runtime_error("make-test-pdf");
}

void write_rtl_pdf_with_mupdf(const fs::path& path, const std::vector<std::string>& lines) {
  std::string html = "<html><head><meta charset=\"utf-8\"></head><body>";
  for (const std::string& line : lines) {
    html += "<p dir=\"rtl\">";
    // Escaping byte by byte leaves Arabic or Hebrew text intact, since no byte of a multi-byte
    // UTF-8 character equals one of these three ASCII signs.
    for (char c : line) {
      if (c == '<')
        html += "&lt;";
      else if (c == '>')
        html += "&gt;";
      else if (c == '&')
        html += "&amp;";
      else
        html += c;
    }
    html += "</p>";
  }
  html += "</body></html>";
  // The HTML lands beside the PDF under the same stem (x.pdf gives x.html), replaces any file of
  // that name and is left there.
  const fs::path source = fs::path(path).replace_extension(".html");
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // mutool opens it.
  std::ofstream(source, std::ios::binary) << html;
  const auto made = testing::run_program(RZ_MUTOOL, {"convert", "-o", path.string(), source.string()}, {});
  if (made.exit_code != 0) throw std::runtime_error("mutool convert: " + made.std_err);
}

void write_locked_pdf(const fs::path& path) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, 'A') + "> /U <" + std::string(64, 'B') + "> >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // An object's number is its index plus one, and the references inside the objects rely on that
  // order. Offsets are taken before the object is appended: the first is 9, the length of the
  // header line, and the second 58.
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[24];
    // A cross-reference entry must be exactly 20 bytes, the space before the newline included,
    // because readers find entries by multiplying. The first one reads "0000000009 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // The size 5 (four objects plus the free entry 0), the root 1 and the encryption object 4 are
  // written by hand, so they must follow any change to the list of objects.
  pdf +=
      "trailer\n<< /Size 5 /Root 1 0 R /Encrypt 4 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
      "<0123456789ABCDEF0123456789ABCDEF>] >>\nstartxref\n" +
      std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << pdf;
}

}  // namespace zedevared_uzo::rag::fixtures
