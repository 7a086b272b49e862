/*
 * Runs the openssl tool four times to create a CA, a server key with its signing request, the
 * signed server certificate and an unrelated self-signed one. The order matters, since signing
 * reads the files of the earlier steps.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zedevared_uzo::testing {

namespace {

void run_openssl(const std::string& command) {
  // The tool's output is discarded, so the exception carries the whole command to make a failure
  // reproducible.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  std::string names;
  // Builds the subjectAltName list: hosts a and b give "DNS:a,DNS:b".
  for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  // An empty host list throws here, before anything is written.
  const std::string& host = hosts.at(0);
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  TestCertificates c{d + "/ca.pem", d + "/server.pem", d + "/server.key", d + "/rogue.pem", d + "/rogue.key"};
  // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_openssl("openssl req -x509 " + key + " -keyout '" + d + "/ca.key' -out '" + c.ca_file +
              "' -days 2 -subj /CN=test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
  run_openssl("openssl req " + key + " -keyout '" + c.key_file + "' -out '" + d + "/server.csr' -subj /CN=" + host);
  // The temporary stream closes at the end of this statement, so the file is complete when openssl
  // reads it. The names are supplied at signing because the request carries only a common name.
  std::ofstream(d + "/ext.cnf") << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n";
  run_openssl("openssl x509 -req -in '" + d + "/server.csr' -CA '" + c.ca_file + "' -CAkey '" + d + "/ca.key'" +
              " -CAcreateserial -days 2 -extfile '" + d + "/ext.cnf' -out '" + c.cert_file + "'");
  // Carries the same names as the real certificate, so a client can reject it only for its missing
  // chain to the CA, not for a host mismatch.
  run_openssl("openssl req -x509 " + key + " -keyout '" + c.rogue_key_file + "' -out '" + c.rogue_cert_file +
              "' -days 2 -subj /CN=" + host + " -addext subjectAltName=" + names);
  return c;
}

}  // namespace zedevared_uzo::testing
