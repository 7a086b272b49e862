#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zedevared_uzo::testing {

// A CA made for one test run and a server certificate it signed for `hosts`,
// plus a self-signed certificate for the same hosts that the CA never saw.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string rogue_cert_file;
  std::string rogue_key_file;
};

// Writes the files into `dir` with the openssl tool; throws on failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

}  // namespace zedevared_uzo::testing
