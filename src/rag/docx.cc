#include <archive.h>
#include <archive_entry.h>
#include <libxml/xmlreader.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "rag/extract_parts.h"

namespace zedevared_uzo::rag {

namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader's own error numbers on Linux (not in its public header): a bad
// format, and a misuse or unsupported request.
constexpr int kArchiveFormatErrno = EILSEQ;
constexpr int kArchiveProgrammerErrno = EINVAL;

// The ZIP reader's failure as parse_failed: a damaged or foreign file is an
// invalid archive, a feature the reader lacks is unsupported, and a failure
// of the file itself is "i/o error". The one place where a third-party
// library's error text decides something: libarchive gives no code that
// tells an unsupported feature (an encryption, a compression method) from a
// damaged archive, only its message, so its words are looked for here. Our
// own errors' texts are read only by the layer that writes them (the backup
// layer's texts to their codes, the JSON reader's depth limit); every caller
// outside it decides on data the error carries.
AppError zip_error(archive* a) {
  const int number = archive_errno(a);
  const char* text = archive_error_string(a);
  const std::string reason = text != nullptr ? text : "unknown error";
  if (reason.find("nsupported") != std::string::npos || reason.find("ncrypt") != std::string::npos) {
    return coded_error(kParseFailed, "unsupported Zip archive: " + reason);
  }
  if (number > 0 && number != kArchiveFormatErrno && number != kArchiveProgrammerErrno) {
    return coded_error(kParseFailed, "i/o error");
  }
  return coded_error(kParseFailed, "invalid Zip archive: " + reason);
}

bool is_document_part(archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG) return false;
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr && kDocumentPart == name;
}

// Moves to the document part's data. Only the first max_zip_entries entries
// of the central directory are examined.
Status find_document_part(archive* a, const ExtractLimits& limits) {
  for (uint64_t examined = 0;; ++examined) {
    if (examined == limits.max_zip_entries) {
      return fail(coded_error(
          kParseFailed, "unsupported Zip archive: more than " + std::to_string(limits.max_zip_entries) + " entries"));
    }
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return fail(coded_error(kParseFailed, "specified file not found in archive"));
    if (r < ARCHIVE_WARN) return fail(zip_error(a));
    if (!is_document_part(entry)) continue;
    if (archive_entry_is_encrypted(entry)) {
      return fail(coded_error(kParseFailed, "unsupported Zip archive: encrypted entry"));
    }
    return {};
  }
}

// Checks UTF-8 as it arrives in pieces; a sequence may span two pieces.
class Utf8Stream {
 public:
  bool feed(const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (need_ == 0 && b < 0x80) continue;
      if (!step(b)) return false;
    }
    return true;
  }
  bool complete() const { return need_ == 0; }

 private:
  bool step(unsigned char b) {
    if (need_ > 0) {
      if (b < low_ || b > high_) return false;
      low_ = 0x80;
      high_ = 0xBF;
      --need_;
      return true;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) low_ = 0xA0;   // no overlong form
      if (b == 0xED) high_ = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) low_ = 0x90;   // no overlong form
      if (b == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    return true;
  }

  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

// The decompressed part as the XML reader pulls it, piece by piece, so that
// it is never held whole: stops the reader past the limit or at the first
// byte that is not UTF-8, keeping the reason.
struct PartSource {
  archive* zip;
  uint64_t limit;
  uint64_t delivered = 0;
  Utf8Stream utf8;
  std::optional<AppError> failure;

  static int read(void* context, char* buffer, int size) {
    auto* source = static_cast<PartSource*>(context);
    if (source->failure) return -1;
    const la_ssize_t n = archive_read_data(source->zip, buffer, static_cast<size_t>(std::max(size, 0)));
    if (n < 0) {
      const char* text = archive_error_string(source->zip);
      source->failure =
          AppError::io_message(std::string(kDocumentPart) + ": " + (text != nullptr ? text : "read error"));
      return -1;
    }
    source->delivered += static_cast<uint64_t>(n);
    if (source->delivered > source->limit) {
      source->failure = too_large(kDocumentPart, source->limit);
      return -1;
    }
    if (!source->utf8.feed(buffer, static_cast<size_t>(n)) || (n == 0 && !source->utf8.complete())) {
      source->failure = AppError::io(kDocumentPart, EILSEQ);
      return -1;
    }
    return static_cast<int>(n);
  }
};

// What the document events add to the text. Predefined entities and
// numeric character references reach us already decoded as text.
struct DocumentText {
  std::string out;
  bool in_text = false;

  void element(std::string_view name, bool empty) {
    if (!empty) {
      if (name == "w:t") in_text = true;
      return;
    }
    if (name == "w:tab") out += '\t';
    if (name == "w:br" || name == "w:cr") out += '\n';
  }
  void end_element(std::string_view name) {
    if (name == "w:t") in_text = false;
    if (name == "w:p") out += "\n\n";
  }
  void entity_reference(std::string_view name) {
    if (!in_text) return;
    if (name == "lt") out += '<';
    if (name == "gt") out += '>';
    if (name == "amp") out += '&';
    if (name == "quot") out += '"';
    if (name == "apos") out += '\'';
  }
};

std::string_view view(const xmlChar* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The reader's first fatal error and first other error; collecting them
// also keeps every message off standard error.
struct ReaderErrors {
  std::string fatal;
  std::string other;
  const std::string& description() const { return fatal.empty() ? other : fatal; }
};

void keep_first_error(void* errors, xmlErrorPtr error) {
  auto* kept = static_cast<ReaderErrors*>(errors);
  if (error == nullptr || error->level < XML_ERR_ERROR) return;
  std::string& slot = error->level == XML_ERR_FATAL ? kept->fatal : kept->other;
  if (slot.empty()) slot = trim_white_space(error->message != nullptr ? error->message : "");
}

void handle_node(xmlTextReaderPtr reader, DocumentText& doc) {
  switch (xmlTextReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT:
      doc.element(view(xmlTextReaderConstName(reader)), xmlTextReaderIsEmptyElement(reader) == 1);
      break;
    case XML_READER_TYPE_END_ELEMENT:
      doc.end_element(view(xmlTextReaderConstName(reader)));
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      if (doc.in_text) doc.out += view(xmlTextReaderConstValue(reader));
      break;
    case XML_READER_TYPE_ENTITY_REFERENCE:
      doc.entity_reference(view(xmlTextReaderConstName(reader)));
      break;
    default:
      break;
  }
}

// Reads the document part with the pull reader as it is decompressed. No
// network, no DTD loading and no entity substitution: a declared entity
// stays a reference (and adds nothing), an undeclared one is malformed. The
// text stops at the text limit.
Result<std::string> document_events(PartSource& source, uint64_t text_limit) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  struct ReaderFree {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
  };
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForIO(&PartSource::read, nullptr, &source, nullptr, "UTF-8", XML_PARSE_NONET));
  if (!reader) return fail(coded_error(kParseFailed, "the XML reader could not start"));
  ReaderErrors errors;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), keep_first_error, &errors);
  DocumentText doc;
  int r;
  while ((r = xmlTextReaderRead(reader.get())) == 1) {
    handle_node(reader.get(), doc);
    if (doc.out.size() > text_limit) return fail(text_too_large(text_limit));
  }
  if (source.failure) return fail(std::move(*source.failure));
  if (r < 0) {
    const std::string& description = errors.description();
    return fail(coded_error(kParseFailed, description.empty() ? "malformed XML" : description));
  }
  return std::move(doc.out);
}

}  // namespace

Result<std::string> extract_docx_text(platform::RegularFile& file, const ExtractLimits& limits) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(coded_error(kParseFailed, "i/o error"));
  // The seekable ZIP reader works from the central directory.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), file.descriptor(), 1 << 16) != ARCHIVE_OK) return fail(zip_error(a.get()));
  RZ_CHECK(find_document_part(a.get(), limits));
  PartSource source{a.get(), limits.max_docx_xml_bytes()};
  return document_events(source, limits.max_text_bytes);
}

}  // namespace zedevared_uzo::rag
