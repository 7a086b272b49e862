/*
 * Parses minisign keys and signatures and checks them with OpenSSL. Base64 text becomes a
 * MinisignKey or MinisignSignature, with lengths checked before fixed-size fields are copied out.
 * Verification then runs in two stages: the key id and the global signature over the trusted
 * comment first, then the signature over the data or its BLAKE2b-512 digest. Failures travel as
 * Result or Status values, and no state is kept between calls.
 */
#include "shell/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file_read.h"
#include "platform/fs.h"

namespace zedevared_uzo::shell {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

AppError bad(std::string_view what) { return message_error(what); }

// The file's lines without their ends ("\r\n" or "\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a newline, end is npos and substr takes the rest. A final newline adds no empty
    // line: "a\nb\n" gives two lines.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies N bytes without a length check, so the caller must first make sure that `from` holds at
// least N.
template <size_t N>
void copy_bytes(std::array<uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

// `sig` must point to 64 readable bytes; the length is fixed in the call below and not checked.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
  // separate digest here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so testing for
  // nonzero would accept some failures.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

Result<std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(),
                 nullptr) != 1 ||
      length != 64) {
    return fail(bad("could not hash the update"));
  }
  return digest;
}

// The BLAKE2b-512 of a file, read in blocks.
Result<std::string> blake2b512_file(const std::filesystem::path& path) {
  auto file = RZ_TRY(platform::RegularFile::open(path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return fail(bad("could not hash the update"));
  // One 65536-byte block is reused for the whole file, so memory use does not grow with the file's
  // size.
  std::vector<char> block(1 << 16);
  for (;;) {
    const size_t n = RZ_TRY(file.read(block.data(), block.size()));
    // A read of zero bytes is taken as the end of the file; read errors have already returned
    // through RZ_TRY.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return fail(bad("could not hash the update"));
  }
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 || length != 64) {
    return fail(bad("could not hash the update"));
  }
  return digest;
}

// Does not compare key ids. Both callers run verify_trusted_comment first, which does.
Status verify_signed_message(const MinisignKey& key, const MinisignSignature& sig, std::string_view message) {
  if (!ed25519_verify(key.public_key, sig.signature.data(), message)) {
    return fail(bad("the update's signature is invalid"));
  }
  return {};
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(bad("invalid Base64 text"));
  if (text.empty()) return std::string();
  // Four characters hold three bytes, so the buffer fits the decoder's full output, padding
  // included: 56 characters need 42 bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return fail(bad("invalid Base64 text"));
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t padding = 0;
  if (text.ends_with("=="))
    padding = 2;
  else if (text.ends_with("="))
    padding = 1;
  // For "TQ==" the decoder reports 3 bytes; taking off 2 for the padding leaves the single byte
  // "M".
  out.resize(static_cast<size_t>(written) - padding);
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view base64_file) {
  std::string file = RZ_TRY(decode_base64(base64_file));
  auto lines = lines_of(file);
  // The key line alone, or the comment line then the key line.
  std::string_view key_line = lines.size() >= 2 ? lines[1] : std::string_view(base64_file);
  auto raw = decode_base64(key_line);
  // The 42 bytes are a 2-byte algorithm tag, the 8-byte key id and the 32-byte key. This check
  // keeps the fixed offsets and copies below in bounds.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return fail(bad("invalid minisign public key"));
  MinisignKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  std::string file = RZ_TRY(decode_base64(base64_file));
  auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return fail(bad("invalid minisign signature"));
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The signature line decodes to 74 bytes: a 2-byte tag, 8 of key id and 64 of signature. The
  // global signature is 64 bare bytes with no tag or id.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(bad("invalid minisign signature"));
  MinisignSignature sig;
  // The tags differ only in case: "ED" signs the digest, "Ed" the data itself. Mixing them up
  // would verify the wrong message.
  if (raw->starts_with("ED"))
    sig.prehashed = true;
  else if (!raw->starts_with("Ed"))
    return fail(bad("unsupported minisign signature algorithm"));
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is dropped because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(sig.global_signature, std::string_view(*global));
  return sig;
}

Status verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig) {
  if (key.key_id != sig.key_id) return fail(bad("the update was signed with another key"));
  // The signed message is the 64 raw signature bytes followed by the comment text. This binds the
  // comment to that one signature, so it cannot be moved to another release's signature.
  std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  message += sig.trusted_comment;
  if (!ed25519_verify(key.public_key, sig.global_signature.data(), message)) {
    return fail(bad("the update's trusted comment signature is invalid"));
  }
  return {};
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  // Runs first so that a wrong key or altered comment fails before the data is hashed.
  RZ_CHECK(verify_trusted_comment(key, sig));
  if (!sig.prehashed) return verify_signed_message(key, sig, data);
  const std::string digest = RZ_TRY(blake2b512(data));
  return verify_signed_message(key, sig, digest);
}

Status verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& path) {
  RZ_CHECK(verify_trusted_comment(key, sig));
  // A prehashed signature yields a 64-byte digest here, the other form the file's full contents;
  // verify_signed_message treats both as plain message bytes.
  const std::string message = RZ_TRY(sig.prehashed ? blake2b512_file(path) : platform::read_file(path));
  return verify_signed_message(key, sig, message);
}

}  // namespace zedevared_uzo::shell
