#pragma once

#include <openssl/sha.h>

#include <string>

namespace zedevared_uzo::testing {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace zedevared_uzo::testing
