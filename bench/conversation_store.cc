// The two reads the window makes most: the messages of one conversation
// holding 10,000 messages (get_messages: read, map every row, build the
// JSON answer) and the conversation list over 500 conversations
// (list_conversations). Each beside a baseline measured on the same
// encrypted database in the same run: the same query stepped through with
// its columns touched but nothing mapped, and a plain count. Prints the best
// of several rounds and the ratio to the raw scan; the ratios are the
// figures to track.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "db/conversations.h"
#include "db/database.h"
#include "db/privacy_support.h"

namespace {

using namespace zedevared_uzo;
using namespace zedevared_uzo::bench;

constexpr int kMessages = 10000;
constexpr int kConversations = 500;
constexpr int kRounds = 7;

// Best time of kRounds runs of `work`, in milliseconds.
template <class F>
double best_ms(F&& work) {
  // Starts above any real measurement, so the first round always replaces it. The smallest time is
  // kept because other work on the computer can only add to a round.
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// Steps through every row of `sql` (bound to `param` when given), touching
// each column's bytes; answers the number of rows.
size_t raw_scan(db::Connection& c, const char* sql, const std::string* param) {
  db::Statement stmt = check(c.prepare_cached(sql), "prepare scan");
  // SQLite numbers its parameters from 1, which matches the ?1 in the messages query.
  if (param != nullptr) check(stmt.bind_text(1, *param), "bind");
  const int columns = sqlite3_column_count(stmt.handle());
  size_t rows = 0, bytes = 0;
  while (check(stmt.step(), "scan")) {
    ++rows;
    // Asking for the bytes of each column makes the scan read the whole row, as the mapped read
    // does, without building any objects.
    for (int i = 0; i < columns; ++i) bytes += stmt.column_bytes(i).size();
  }
  // The sum gives the column reads a visible use, and a total of zero exposes a scan that met no
  // rows or only empty columns.
  if (bytes == 0) die("nothing read");
  return rows;
}

// The ratio divides the command path by the raw scan: 20 ms beside 8 ms prints 2.50, so the part
// above 1 is the price of mapping and JSON.
void report(const char* what, double baseline_ms, double count_ms, double measured_ms, size_t rows) {
  std::printf("%s (%zu rows)\n", what, rows);
  std::printf("  baseline SELECT count(*)                 : %8.2f ms\n", count_ms);
  std::printf("  baseline raw scan, columns not mapped    : %8.2f ms\n", baseline_ms);
  std::printf("  command path (map rows, build the JSON)  : %8.2f ms\n", measured_ms);
  std::printf("  ratio (command path / raw scan)          : %8.2f\n", measured_ms / baseline_ms);
}

}  // namespace

int main() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string. Each
  // run gets a directory of its own.
  std::string pattern = (std::filesystem::temp_directory_path() / "rizuzavov-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  const std::filesystem::path dir = pattern;

  const db::DatabaseKey key = db::generate_database_key();
  db::DatabaseSlot slot(check(db::open_encrypted_database(dir / "bench.db", key), "open"));

  std::string busy_id;
  // Mostly Arabic text, whose letters take two bytes each in UTF-8, so the byte counts are well
  // above the character counts.
  const std::string arabic =
      "هذا نص تجريبي لرسالة في محادثة طويلة، يحتوي على بضع جمل عربية وبعض الكلمات الإنجليزية such as model and "
      "context، حتى يكون حجمه قريباً من رسالة حقيقية.";
  // All rows go into one transaction; without it each insert would be committed by itself and the
  // filling would take far longer.
  check(db::with_database(slot,
                          [&](db::Connection& c) -> Status {
                            RZ_CHECK(c.execute_batch("BEGIN;"));
                            for (int i = 0; i < kConversations; ++i) {
                              const db::Conversation conv = RZ_TRY(db::create_conversation(c, "sorvi"));
                              // Only the first conversation receives messages. The other 499 stay
                              // empty and serve the list benchmark.
                              if (i == 0) busy_id = conv.id;
                            }
                            for (int i = 0; i < kMessages; ++i) {
                              db::NewMessage m{busy_id, i % 2 ? "assistant" : "user", arabic, {}, {}, {}, {}};
                              // Messages alternate: even numbers are the user's, odd ones the
                              // assistant's, 5,000 of each. The odd ones also carry reasoning, a
                              // citation and a speed, so that mapping and JSON have optional
                              // fields to handle.
                              if (i % 2) {
                                m.reasoning = "تفكير قصير";
                                m.citations = {{1, "doc", "ملف.pdf", 3, "مقتطف من المستند", std::nullopt}};
                                m.tokens_per_sec = 17.5;
                              }
                              RZ_TRY(db::insert_message(c, m));
                            }
                            return c.execute_batch("COMMIT;");
                          }),
        "fill");

  // The rowid settles the order of messages with the same created_at, which is likely when they
  // are inserted in a tight loop. The scan is a fair baseline only while this text asks for the
  // same rows and order as list_messages.
  const char* kMessagesSql = "SELECT * FROM messages WHERE conversation_id = ?1 ORDER BY created_at, rowid";
  const char* kConversationsSql = "SELECT * FROM conversations ORDER BY updated_at DESC";
  size_t message_rows = 0, conversation_rows = 0;
  size_t answer_bytes = 0;

  // The count covers the whole table, which here equals the one conversation, since every message
  // belongs to it.
  const double messages_count = best_ms([&] {
    check(db::with_database(slot, [&](db::Connection& c) { return c.query_int64("SELECT count(*) FROM messages"); }),
          "count");
  });
  const double messages_raw = best_ms([&] {
    message_rows =
        check(db::with_database(
                  slot, [&](db::Connection& c) -> Result<size_t> { return raw_scan(c, kMessagesSql, &busy_id); }),
              "raw");
  });
  // Reads and maps the rows but drops the result, so that the cost of the JSON can be told apart
  // from the cost of the database.
  const double messages_mapped = best_ms([&] {
    (void)check(db::with_database(slot, [&](db::Connection& c) { return db::list_messages(c, busy_id); }),
                "list_messages");
  });
  // The messages are fetched inside with_database, while the JSON is built from the returned list
  // after that call has ended. Both parts count towards the time.
  const double messages_command = best_ms([&] {
    auto messages = check(db::with_database(slot, [&](db::Connection& c) { return db::list_messages(c, busy_id); }),
                          "get_messages");
    Json answer = Json::array();
    for (const auto& m : messages) answer.push_back(db::serialize_chat_message(m));
    answer_bytes = dump_compact(answer).size();
  });
  // A scan of any other number of rows would make the ratio compare different amounts of work.
  if (message_rows != kMessages) die("wrong message count");

  const double conversations_count = best_ms([&] {
    check(
        db::with_database(slot, [&](db::Connection& c) { return c.query_int64("SELECT count(*) FROM conversations"); }),
        "count");
  });
  const double conversations_raw = best_ms([&] {
    conversation_rows =
        check(db::with_database(
                  slot, [&](db::Connection& c) -> Result<size_t> { return raw_scan(c, kConversationsSql, nullptr); }),
              "raw");
  });
  // The same path as for the messages: fetch the list, turn each entry into JSON, then write the
  // whole array as compact text.
  const double conversations_command = best_ms([&] {
    auto list = check(db::with_database(slot, [&](db::Connection& c) { return db::list_conversations(c); }),
                      "list_conversations");
    Json answer = Json::array();
    for (const auto& conv : list) answer.push_back(db::to_json(conv));
    (void)dump_compact(answer);
  });

  std::printf("encrypted database, best of %d rounds\n", kRounds);
  // The raw scan is passed before the count, and swapping the two would still compile but give a
  // wrong ratio.
  report("get_messages, one conversation of 10,000 messages", messages_raw, messages_count, messages_command,
         message_rows);
  std::printf("  of which reading and mapping the rows    : %8.2f ms\n", messages_mapped);
  std::printf("  answer size                              : %8.2f MB\n", answer_bytes / 1e6);
  report("list_conversations", conversations_raw, conversations_count, conversations_command, conversation_rows);

  // The error code keeps a failed clean-up from throwing after the figures are printed. The slot
  // still has the database open, which POSIX allows for files being removed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
