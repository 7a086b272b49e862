#pragma once

#include <filesystem>
#include <string>

#include "support/test_profile.h"

namespace zedevared_uzo::testing {

// Standard Base64 with padding.
std::string base64_of(const std::string& text);

// A minisign key pair made for the test (with the minisign tool, no
// password), signing data with a trusted comment.
class MinisignSigner {
 public:
  MinisignSigner();
  // The Base64 form of the whole public-key file.
  std::string pubkey() const;
  // The Base64 form of the signature file of `data`; `legacy` makes the "Ed"
  // form (the data signed as it is) instead of the prehashed "ED" one.
  std::string sign(const std::string& data, const std::string& comment, bool legacy = false) const;
  // The folder holding the key files ("k.pub", "k.sec").
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// One signer for a whole test program (its key pair is made once).
const MinisignSigner& signer();

}  // namespace zedevared_uzo::testing
