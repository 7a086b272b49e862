/*
 * Drives the minisign command line tool through the shell in a temporary folder and returns the
 * files it writes as Base64. The constructor writes the key files that pubkey() and sign() read.
 * Each sign() call reuses the same data and signature file names, so calls on one signer must not
 * overlap.
 */
#include "support/minisign_signer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace zedevared_uzo::testing {
namespace {

// Keeps spaces and shell characters literal; the path itself must hold no single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A failed ASSERT_EQ returns from this function only: the test is marked failed, but the caller
// carries on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

std::string base64_of(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (const size_t rest = text.size() - i; rest > 0) {
    uint32_t n = uint8_t(text[i]) << 16;
    if (rest == 2) n |= uint8_t(text[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

MinisignSigner::MinisignSigner() {
  run("minisign -G -W -p " + quoted(dir() / "k.pub") + " -s " + quoted(dir() / "k.sec") + " >/dev/null 2>&1");
}

std::string MinisignSigner::pubkey() const { return base64_of(read_text(dir() / "k.pub")); }

std::string MinisignSigner::sign(const std::string& data, const std::string& comment, bool legacy) const {
  write_text(dir() / "data", data);
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir() / "k.sec") + " -m " +
      quoted(dir() / "data") + " -x " + quoted(dir() / "data.sig") + " -t '" + comment + "' </dev/null >/dev/null");
  return base64_of(read_text(dir() / "data.sig"));
}

const MinisignSigner& signer() {
  // Never deleted, so the reference stays valid while other statics are destroyed.
  static const MinisignSigner* s = new MinisignSigner();
  return *s;
}

}  // namespace zedevared_uzo::testing
