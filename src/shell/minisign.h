#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zedevared_uzo::shell {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// A minisign signature file, parsed but not yet checked.
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; fails on any other character.
Result<std::string> decode_base64(std::string_view text);

// Reads a key as the updater settings hold it: the Base64 form of a whole
// public-key file (its comment line and its key line), or the key line alone.
Result<MinisignKey> parse_minisign_key(std::string_view base64_file);

// Reads a signature as a release manifest holds it: the Base64 form of the
// whole signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// Checks the trusted comment's signature alone (no data needed), so a
// comment can be trusted before anything is downloaded.
Status verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig);

// Checks the key id, the signature over exactly `data`, and the trusted
// comment.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

// The same over the bytes of a file. The prehashed form reads the file in
// blocks; the other one needs it whole in memory.
Status verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& path);

}  // namespace zedevared_uzo::shell
