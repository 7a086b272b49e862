#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the PDF text helper writes on its standard output, one frame after
// another: a kind byte, for an error a second byte naming the error's kind,
// then a 64-bit little-endian length and that many bytes.
//   'P' <len> <UTF-8 text of the next page>
//   'E' <error kind> <len> <description>   (then the helper exits with 0)
//   'D' <len = 0>                         (all pages sent)
// Header only, so the helper links nothing of the application.
namespace zedevared_uzo::rag::pdf_protocol {

inline constexpr char kPage = 'P';
inline constexpr char kError = 'E';
inline constexpr char kDone = 'D';

// Error kinds.
inline constexpr char kPdfError = 'p';     // malformed, unsupported or locked PDF
inline constexpr char kIoError = 'i';      // the file could not be read
inline constexpr char kFormatError = 'f';  // the text could not be formatted

inline std::string frame_header(char kind, uint64_t length, char error_kind = 0) {
  std::string out(1, kind);
  if (kind == kError) out += error_kind;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

inline uint64_t read_length(std::string_view eight_bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(eight_bytes[i]);
  return value;
}

}  // namespace zedevared_uzo::rag::pdf_protocol
