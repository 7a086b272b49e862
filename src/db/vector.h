#pragma once

#include <cstddef>

struct sqlite3;
struct sqlite3_api_routines;

namespace zedevared_uzo::db {

// Cosine distance of two float32 vectors of `dims` elements, each stored as
// little-endian bytes at any alignment: 1 - a.b / (|a| |b|), summed in double
// precision. NaN when either vector is all zeros.
double cosine_distance(const unsigned char* a, const unsigned char* b, size_t dims);

// Adds the SQL function vec_distance_cosine(a, b) to a connection: both
// arguments are BLOBs of float32 little-endian values. Vectors of different
// lengths, a length that is not a multiple of 4, an empty vector or an
// argument that is not a BLOB fail the statement; a zero vector gives NULL.
// Deterministic. The signature is SQLite's extension entry point, for
// sqlite3_auto_extension.
int vector_extension_init(sqlite3* db, char** error, const sqlite3_api_routines* api);

}  // namespace zedevared_uzo::db
