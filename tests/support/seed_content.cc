/*
 * Fills a test database with predictable conversations, messages and one indexed document, whose
 * ids all derive from the caller's tag. The rows go in through one helper that prepares, binds and
 * runs a single statement.
 */
#include "support/seed_content.h"

#include <initializer_list>
#include <string_view>

namespace zedevared_uzo::testing {

namespace {

// Runs one statement with text parameters bound in order.
Status run_bound(db::Connection& c, std::string_view sql, std::initializer_list<std::string_view> params) {
  db::Statement stmt = RZ_TRY(c.prepare(sql));
  int i = 1;
  // Parameters count from 1, and a number used twice is bound once: ?3 below serves both message
  // rows.
  for (std::string_view p : params) RZ_CHECK(stmt.bind_text(i++, p));
  return stmt.run();
}

}  // namespace

std::string filler_text(size_t bytes) {
  std::string text(bytes, 'x');
  // 7919 leaves 15 modulo 26, so the text starts a, p, e; i / 13 shifts each next 26 letters by
  // two, so i = 26 gives c, not a again.
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
  return text;
}

Status seed_user_content(db::DatabaseSlot& slot, const std::string& tag, int n, size_t filler_bytes) {
  return db::with_database(slot, [&](db::Connection& c) -> Status {
    for (int i = 0; i < n; ++i) {
      const std::string id = tag + "c" + std::to_string(i);
      RZ_CHECK(
          run_bound(c, "INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?1, 't', 1, 1)", {id}));
      RZ_CHECK(run_bound(c,
                         "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
                         "(?1, ?3, 'user', ?4, 1), (?2, ?3, 'assistant', ?5, 2)",
                         {id + "m1", id + "m2", id, "سؤال " + tag, "answer " + tag}));
      if (i == 0 && filler_bytes > 0) {
        RZ_CHECK(run_bound(c,
                           "INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES "
                           "(?1, ?2, 'user', ?3, 3)",
                           {id + "m3", id, filler_text(filler_bytes)}));
      }
    }
    const std::string d = tag + "d";
    RZ_CHECK(run_bound(
        c, "INSERT INTO documents (id, name, path, mime, created_at) VALUES (?1, 'd', '/d', 'text/plain', 1)", {d}));
    RZ_CHECK(run_bound(c, "INSERT INTO chunks (document_id, ord, content) VALUES (?1, 0, ?2), (?1, 1, ?3)",
                       {d, "chunk " + tag, "more " + tag}));
    // The index row takes its chunk's id as rowid, so a match leads back to the chunk; the content
    // goes in as stored, without folding.
    return run_bound(
        c, "INSERT INTO chunks_fts (rowid, content_norm) SELECT id, content FROM chunks WHERE document_id = ?1", {d});
  });
}

}  // namespace zedevared_uzo::testing
