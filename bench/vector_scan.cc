// Cosine-distance scan over 100,000 vectors of 384 floats: once inside one
// query on an encrypted database (vec_distance_cosine over the stored
// BLOBs, pages decrypted as they are read), and once in plain C++ over the
// same vectors in one in-memory array (the baseline). Prints both
// throughputs and their ratio; the ratio is the figure to track.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/database.h"
#include "db/vector.h"

namespace {

using namespace zedevared_uzo;
using namespace zedevared_uzo::bench;

constexpr size_t kVectors = 100000;
constexpr size_t kDims = 384;
constexpr int kRounds = 5;

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rizuzavov-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const std::filesystem::path dir = pattern;

  // The fixed seed repeats the same vectors on each run with the same standard library, so runs
  // can be compared.
  std::mt19937 rng(384);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // One flat array of 38,400,000 floats, about 154 MB; vector i starts at element i * 384, so
  // vector 2 starts at 768.
  std::vector<float> data(kVectors * kDims);
  for (auto& x : data) x = normal(rng);
  std::vector<float> query(kDims);
  for (auto& x : query) x = normal(rng);
  const auto* query_bytes = reinterpret_cast<const unsigned char*>(query.data());

  // Drawn from the same generator after the vectors and the query, so making the key does not
  // change the data being measured.
  std::array<unsigned char, db::DatabaseKey::kSize> key_bytes{};
  for (auto& b : key_bytes) b = static_cast<unsigned char>(rng());
  const db::DatabaseKey key(key_bytes);
  db::Connection connection = check(db::open_encrypted_database(dir / "bench.db", key), "open");
  // BEGIN leaves the transaction open past this batch, so the 100,000 inserts below are committed
  // once, not one by one. The document row comes first because each chunk names it.
  check(
      connection.execute_batch(
          "BEGIN; INSERT INTO documents (id, name, path, mime, created_at) VALUES ('d', 'd', '/d', 'text/plain', 0);"),
      "document");
  {
    db::Statement insert =
        check(connection.prepare("INSERT INTO chunks (document_id, ord, content, embedding) VALUES ('d', ?1, '', ?2)"),
              "prepare insert");
    for (size_t i = 0; i < kVectors; ++i) {
      check(insert.bind_int64(1, static_cast<int64_t>(i)), "bind");
      // The length is in bytes: 384 floats of 4 bytes, or 1,536 per BLOB. The values are stored in
      // the machine's own float layout, the same bytes the plain scan reads.
      check(insert.bind_blob(2, {reinterpret_cast<const unsigned char*>(&data[i * kDims]), kDims * 4}), "bind");
      check(insert.run(), "insert");
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(insert.handle());
    }
  }
  check(connection.execute_batch("COMMIT;"), "commit");

  // One query: every distance computed, the ten nearest returned.
  db::Statement scan = check(connection.prepare("SELECT id, vec_distance_cosine(embedding, ?1) AS distance "
                                                "FROM chunks ORDER BY distance LIMIT 10"),
                             "prepare scan");
  // Larger than any real round, so the first round always replaces it. Keeping the smallest time
  // drops rounds slowed by other work on the machine.
  double best_sql = 1e300;
  double sql_nearest = 0;
  for (int round = 0; round < kRounds; ++round) {
    sqlite3_reset(scan.handle());
    check(scan.bind_blob(1, {query_bytes, kDims * 4}), "bind query");
    const auto start = Clock::now();
    int rows = 0;
    // Ordering by a computed distance means SQLite must visit every row before it can return the
    // first, so the loop times the full scan although only ten rows come out.
    while (check(scan.step(), "scan")) {
      // Rows arrive in ascending distance, so the first holds the minimum, kept for the
      // cross-check with the plain scan.
      if (rows++ == 0) sql_nearest = scan.column_double(1);
    }
    best_sql = std::min(best_sql, seconds_since(start));
    if (rows != 10) die("scan returned " + std::to_string(rows) + " rows");
  }

  double best_plain = 1e300;
  double plain_nearest = 0;
  // Allocated once outside the clock, so the baseline pays for distances and sorting but not for
  // memory.
  std::vector<std::pair<double, size_t>> distances(kVectors);
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (size_t i = 0; i < kVectors; ++i) {
      distances[i] = {db::cosine_distance(reinterpret_cast<const unsigned char*>(&data[i * kDims]), query_bytes, kDims),
                      i};
    }
    // Pairs compare by distance first and index second; only the first ten places are put in
    // order, matching the LIMIT 10 of the query.
    std::partial_sort(distances.begin(), distances.begin() + 10, distances.end());
    best_plain = std::min(best_plain, seconds_since(start));
    plain_nearest = distances[0].first;
  }
  // Compared without a tolerance: both paths must give the same double to the last bit, so a
  // change to the arithmetic of just one of them ends the benchmark here.
  if (sql_nearest != plain_nearest) die("the two scans disagree");

  const double sql_rate = kVectors / best_sql;
  const double plain_rate = kVectors / best_plain;
  std::printf("vectors: %zu x %zu float32, best of %d rounds, top 10 by cosine distance\n", kVectors, kDims, kRounds);
  std::printf("baseline  plain C++ over an in-memory array : %8.1f ms  %12.0f vectors/s\n", best_plain * 1e3,
              plain_rate);
  std::printf("SQLCipher one query, vec_distance_cosine    : %8.1f ms  %12.0f vectors/s\n", best_sql * 1e3, sql_rate);
  std::printf("ratio (SQLCipher time / baseline time)       : %8.2f\n", best_sql / best_plain);

  connection.close();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
