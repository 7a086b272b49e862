/*
 * Calls the SQL distance function through one prepared statement on an in-memory database and
 * compares its answers with a plain reference loop. Each call resets the statement, binds two
 * values and steps once, and the test then reads column 0 before the next call. Random vectors
 * check the arithmetic, while fixed ones check zero vectors and each kind of malformed argument.
 */
#include "db/vector.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "db/database.h"

namespace zedevared_uzo::db {
namespace {

std::string as_blob(const std::vector<float>& v) {
  // An empty vector gives an empty string; otherwise the bytes are the floats as they lie in
  // memory, the layout the function reads.
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Expects b to be at least as long as a, and neither to be all zeros, since nothing here guards
// the division.
double reference_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

class VectorFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the open: an automatic extension runs while a connection is being opened,
    // so one opened earlier would lack the function.
    register_vector_extension();
    auto c = open_connection(":memory:");
    ASSERT_TRUE(c);
    connection_ = std::move(*c);
    auto stmt = connection_.prepare("SELECT vec_distance_cosine(?1, ?2)");
    // SQLite looks up function names when it prepares a statement, so a missing registration
    // already fails here.
    ASSERT_TRUE(stmt);
    stmt_ = std::move(*stmt);
  }
  // Binds two values (a blob, or SQL text when `text` is set) and steps.
  Result<bool> run(const std::string& a, const std::string& b, bool text = false) {
    auto bind = [&](int i, const std::string& v) {
      return text ? stmt_.bind_text(i, v)
                  : stmt_.bind_blob(i, {reinterpret_cast<const unsigned char*>(v.data()), v.size()});
    };
    // SQLite refuses to bind to a statement that has been stepped and not reset. The return code
    // is ignored because it only repeats the error of the previous step, which some cases cause on
    // purpose.
    sqlite3_reset(stmt_.handle());
    if (auto r = bind(1, a); !r) return fail(r.error());
    if (auto r = bind(2, b); !r) return fail(r.error());
    return stmt_.step();
  }
  // Declared before stmt_, so the statement is destroyed first, while its connection still exists.
  Connection connection_;
  Statement stmt_;
};

TEST_F(VectorFunctionTest, AgreesWithDoublePrecisionReference) {
  std::mt19937 rng(20261216);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Sizes 1 and 3 are shorter than common SIMD widths, 384 divides evenly by 8, and 1031 leaves 7
  // over, so whole blocks and remainders are both covered.
  for (size_t dims : {1u, 3u, 384u, 1031u}) {
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<float> a(dims), b(dims);
      for (auto& x : a) x = normal(rng);
      // Every fifth trial makes b tiny and the others make it large; cosine distance ignores
      // length, so both must match the reference.
      for (auto& x : b) x = trial % 5 == 0 ? normal(rng) * 1e-3f : normal(rng) * 40.0f;
      auto row = run(as_blob(a), as_blob(b));
      ASSERT_TRUE(row && *row);
      ASSERT_EQ(sqlite3_column_type(stmt_.handle(), 0), SQLITE_FLOAT);
      const double got = stmt_.column_double(0);
      const double want = reference_distance(a, b);
      // The tolerance is relative, so it shrinks to 0 when the expected distance is 0. That
      // happens with one dimension and equal signs, where the squares and their roots are exact in
      // double.
      EXPECT_LE(std::abs(got - want), 1e-5 * std::abs(want)) << dims << " " << trial;
    }
  }
  // Same direction: 0; opposite: 2.
  const std::vector<float> v = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(*run(as_blob(v), as_blob({2.0f, 4.0f, 6.0f})));
  EXPECT_NEAR(stmt_.column_double(0), 0.0, 1e-12);
  ASSERT_TRUE(*run(as_blob(v), as_blob({-1.0f, -2.0f, -3.0f})));
  EXPECT_NEAR(stmt_.column_double(0), 2.0, 1e-12);
}

TEST_F(VectorFunctionTest, ZeroVectorGivesNull) {
  ASSERT_TRUE(*run(as_blob({0.0f, 0.0f}), as_blob({1.0f, 0.0f})));
  EXPECT_EQ(sqlite3_column_type(stmt_.handle(), 0), SQLITE_NULL);
  ASSERT_TRUE(*run(as_blob({1.0f, 0.0f}), as_blob({0.0f, 0.0f})));
  EXPECT_EQ(sqlite3_column_type(stmt_.handle(), 0), SQLITE_NULL);
}

TEST_F(VectorFunctionTest, MalformedVectorsFailTheStatement) {
  const std::string four = as_blob({1, 2, 3, 4});
  // Each case gets past the earlier checks to reach its own. Both 7-byte values have equal
  // lengths, so the multiple-of-4 rule must be what fails, and with two empty values the first is
  // named because it is checked first.
  struct Case {
    std::string a, b;
    bool text;
    const char* message;
  } cases[] = {
      {four, as_blob({1, 2, 3}), false, "the vectors have different dimensions (4 and 3)"},
      {four.substr(0, 7), four.substr(0, 7), false, "length of 7 bytes is not a multiple of 4"},
      {"", "", false, "the first vector is empty"},
      {four, "", false, "the second vector is empty"},
      {"[1,2]", "[1,2]", true, "the first vector is not a float32 BLOB"},
  };
  for (const auto& c : cases) {
    auto row = run(c.a, c.b, c.text);
    ASSERT_FALSE(row) << c.message;
    EXPECT_NE(to_string(row.error()).find(c.message), std::string::npos) << to_string(row.error());
  }
  // NULL is not a BLOB, so it fails the statement instead of passing through as a NULL result.
  auto null_arg = connection_.query_optional_text("SELECT vec_distance_cosine(NULL, x'0000803f')");
  ASSERT_FALSE(null_arg);
}

}  // namespace
}  // namespace zedevared_uzo::db
