/*
 * Checks the record code and display text of the AppError variants, the exact JSON of a record,
 * and how an I/O error joins its context with the system's reason. The errors are built through
 * the public factories, then read back through serialize_app_error, to_string or is_coded.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

namespace zedevared_uzo {
namespace {

TEST(AppErrorTest, RecordCodeAndMessagePerVariant) {
  struct Case {
    AppError error;
    const char* code;
    const char* message;
  };
  // An empty message still leaves the separator, as in "not_found: ".
  const Case cases[] = {
      {AppError::db(1, "no such table: x"), "db", "database: no such table: x"},
      {AppError::http(7, "connection refused"), "http", "http: connection refused"},
      {AppError::io_message("disk full"), "io", "io: disk full"},
      {AppError::json("trailing characters"), "error", "json: trailing characters"},
      {AppError::shell("window gone"), "error", "shell: window gone"},
      {coded_error("busy", "a reply is already being generated"), "busy", "busy: a reply is already being generated"},
      {coded_error("not_found", ""), "not_found", "not_found: "},
      {message_error("database lock poisoned"), "error", "database lock poisoned"},
  };
  for (const auto& c : cases) {
    const Json record = serialize_app_error(c.error);
    // Comparing the dumps checks the key order along with the values; the message names the
    // failing case.
    EXPECT_EQ(record.dump(), Json({{"code", c.code}, {"message", c.message}}).dump()) << c.message;
  }
}

TEST(AppErrorTest, RecordKeepsCodeThenMessageOnly) {
  const Json record = serialize_app_error(coded_error("database_busy", "the database is being restored"));
  // The code appears twice because the display text of a Coded error starts with it.
  EXPECT_EQ(record.dump(), R"({"code":"database_busy","message":"database_busy: the database is being restored"})");
}

TEST(AppErrorTest, IoErrorNamesContextAndReason) {
  const AppError e = AppError::io("open /x", ENOENT);
  EXPECT_EQ(to_string(e), "io: open /x: No such file or directory");
  EXPECT_TRUE(coded_error("cancelled", "x").is_coded("cancelled"));
  EXPECT_FALSE(e.is_coded("cancelled"));
}

}  // namespace
}  // namespace zedevared_uzo
