// Download throughput from the loopback model host: our transfer (stream to
// the part file, fsync, rename) beside the curl tool fetching the same file in
// the same run, without and with a SHA-256 check (curl's check is sha256sum).
//
//   download_bench [size in MiB, default 128] [runs, default 3]

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "models/download.h"
#include "platform/http_client.h"
#include "support/model_host.h"
#include "support/test_profile.h"

namespace zb = zedevared_uzo::bench;
namespace models = zedevared_uzo::models;
namespace platform = zedevared_uzo::platform;
namespace fs = std::filesystem;

namespace {

// A xorshift generator with a fixed seed, so each run serves the same bytes. The seed must not be
// zero, because shifts and XORs of zero give zero forever. Each step yields one byte, the lowest
// of x.
std::string pseudo_random(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// For an even count this takes the upper of the two middle values: with four runs, index 2, the
// third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double run_ours(const platform::HttpClient& http, const std::string& url, size_t size,
                const std::optional<std::string>& digest, const fs::path& dir) {
  // The part file and the final file share a directory, so the closing rename stays within one
  // file system and copies nothing.
  models::DownloadTarget target{url, size, digest, dir / "m.gguf.part", dir / "m.gguf"};
  // Removes the file of the run before, so that each transfer starts without a finished model in
  // place.
  fs::remove(target.final_path);
  const zedevared_uzo::CancellationToken token;
  const auto start = zb::Clock::now();
  zb::check(models::run_transfer(http, target, token, [](models::DownloadEvent) {}), "transfer");
  const double seconds = zb::seconds_since(start);
  // Checked after the clock has stopped, so the check adds nothing to the time.
  if (fs::file_size(target.final_path) != size) zb::die("wrong size");
  return seconds;
}

double run_curl(const std::string& url, bool digest, const fs::path& dir) {
  const fs::path out = dir / "curl.bin";
  fs::remove(out);
  // With -f curl exits with an error on an HTTP failure status instead of saving the error page as
  // if it were the file.
  std::string command = fmt::format("curl -s -f -o '{}' '{}'", out.string(), url);
  // The sum runs only if the download succeeded, and its result is thrown away: only the cost of
  // hashing matters here.
  if (digest) command += fmt::format(" && sha256sum '{}' > /dev/null", out.string());
  const auto start = zb::Clock::now();
  if (std::system(command.c_str()) != 0) zb::die("curl failed: " + command);
  return zb::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 turns MiB into bytes: 128 becomes 134217728.
  const size_t size = mib << 20;
  if (std::system("curl --version > /dev/null 2>&1") != 0) zb::die("the curl tool is missing");

  const std::string body = pseudo_random(size);
  // The expected digest comes from the program's own hash function, which reads a file, so the
  // body is first written to a temporary one. Closing it before hashing flushes the buffered
  // bytes.
  const std::string digest = zb::check(
      [&]() -> zedevared_uzo::Result<std::string> {
        zedevared_uzo::testing::TempDir tmp;
        std::FILE* f = std::fopen((tmp / "b").c_str(), "wb");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        return models::hash_model_file(tmp / "b");
      }(),
      "digest");
  zedevared_uzo::testing::ModelHost host(body);
  zedevared_uzo::testing::TempDir dir;
  auto http = zb::check(platform::HttpClient::build({.user_agent = "RizuzAvov/0.1.1"}), "client");

  fmt::print("download of {} MiB from the loopback host, median of {} runs\n", mib, runs);
  for (const bool with_digest : {false, true}) {
    std::vector<double> ours, curl;
    for (int i = 0; i < runs; ++i) {
      // The two take turns within each run, so a slow spell of the computer weighs on both.
      ours.push_back(run_ours(*http, host.url(), size, with_digest ? std::optional(digest) : std::nullopt, dir.path()));
      curl.push_back(run_curl(host.url(), with_digest, dir.path()));
    }
    // A median of 0.5 s for 128 MiB gives 256 MiB/s. A final ratio above 1 means that our transfer
    // is the faster one.
    const double a = static_cast<double>(mib) / median(ours);
    const double b = static_cast<double>(mib) / median(curl);
    fmt::print("{:<16} ours {:8.1f} MiB/s   curl {:8.1f} MiB/s   ours/curl {:.2f}\n",
               with_digest ? "with sha-256" : "without digest", a, b, a / b);
  }
  return 0;
}
