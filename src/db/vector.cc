/*
 * Computes the cosine distance of two float32 vectors held as raw bytes and offers it to SQL as a
 * function. A SQL call first passes checks on type, length and equal size, and only then do the
 * bytes reach the arithmetic, which does no checking of its own. Bad arguments become SQL errors,
 * while an undefined distance travels as NaN and becomes NULL.
 */
#include "db/vector.h"

#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace zedevared_uzo::db {

namespace {

// load_float copies the bytes without swapping them, so a big-endian build would read wrong
// numbers; it is stopped here instead.
static_assert(std::endian::native == std::endian::little, "vectors are stored little-endian");

inline float load_float(const unsigned char* p) {
  float f;
  // A copy works at any address, whereas reading through a cast pointer would need p to be aligned
  // for float.
  std::memcpy(&f, p, sizeof f);
  return f;
}

void fail_with(sqlite3_context* ctx, const std::string& message) {
  // SQLite makes its own copy of the text, so passing a temporary string is fine.
  sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
}

void vec_distance_cosine(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    fail_with(ctx, "vec_distance_cosine takes two vectors");
    return;
  }
  const char* names[2] = {"first", "second"};
  int sizes[2] = {0, 0};
  const unsigned char* data[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_BLOB) {
      fail_with(ctx, std::string("vec_distance_cosine: the ") + names[i] + " vector is not a float32 BLOB");
      return;
    }
    data[i] = static_cast<const unsigned char*>(sqlite3_value_blob(argv[i]));
    // The size is asked for after the pointer, the order SQLite recommends. An empty BLOB may give
    // a null pointer, which the check below keeps from being read.
    sizes[i] = sqlite3_value_bytes(argv[i]);
    if (sizes[i] == 0) {
      fail_with(ctx, std::string("vec_distance_cosine: the ") + names[i] + " vector is empty");
      return;
    }
    if (sizes[i] % 4 != 0) {
      fail_with(ctx, std::string("vec_distance_cosine: the ") + names[i] + " vector's length of " +
                         std::to_string(sizes[i]) + " bytes is not a multiple of 4");
      return;
    }
  }
  if (sizes[0] != sizes[1]) {
    // Both sizes are multiples of 4 by now, so the divisions are exact: 16 and 12 bytes are
    // reported as 4 and 3.
    fail_with(ctx, "vec_distance_cosine: the vectors have different dimensions (" + std::to_string(sizes[0] / 4) +
                       " and " + std::to_string(sizes[1] / 4) + ")");
    return;
  }
  const double distance = cosine_distance(data[0], data[1], static_cast<size_t>(sizes[0]) / 4);
  if (std::isnan(distance)) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_double(ctx, distance);
  }
}

}  // namespace

double cosine_distance(const unsigned char* a, const unsigned char* b, size_t dims) {
  // Double sums leave room: the largest float32, about 3.4e38, squares to about 1.2e77, far below
  // the limit of a double.
  double dot = 0;
  double norm_a = 0;
  double norm_b = 0;
#pragma omp simd reduction(+ : dot, norm_a, norm_b)
  for (size_t i = 0; i < dims; ++i) {
    const double x = load_float(a + 4 * i);
    const double y = load_float(b + 4 * i);
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
  }
  // Even the smallest float32 has a non-zero square in double, so a zero sum means that all
  // elements are zero or that dims is 0.
  if (norm_a == 0 || norm_b == 0) return std::nan("");
  // For (1,2,3) and (2,4,6) the dot product is 28 and the squared lengths are 14 and 56, whose
  // roots multiply to 28, so the distance is 0 up to rounding.
  return 1.0 - dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

int vector_extension_init(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
  // Marked deterministic, so SQLite may reuse a result for equal arguments; the function must
  // therefore keep depending on nothing else.
  return sqlite3_create_function_v2(db, "vec_distance_cosine", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, &vec_distance_cosine, nullptr, nullptr, nullptr);
}

}  // namespace zedevared_uzo::db
