// The window's answers while a large profile (~400 MB) is backed up:
// get_settings and list_conversations called one after the other every
// 100 ms during the backup, beside the same calls on the same profile while
// nothing else runs. Prints the 90th-percentile and slowest answer of each.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commands/command_table.h"
#include "db/database.h"
#include "support/command_harness.h"
#include "support/test_profile.h"

namespace zedevared_uzo::bench {
namespace {

namespace fs = std::filesystem;

// Rows of 4000 characters; 100000 of them make about 400 MB.
void fill(state::AppState& st, int rows) {
  // with_database hands its callback the open connection, and check ends the program if a
  // statement fails, so the timings never start on a half-filled profile.
  check(db::with_database(st.db,
                          [&](db::Connection& c) {
                            // The recursive query counts from 1 up to the row count and turns each
                            // number into one message. Its first row does not depend on the limit,
                            // so a count of 0 still stores one message. hex doubles the 2000
                            // random bytes to 4000 characters. The closing checkpoint moves the
                            // log into the main file, so that the size printed in main covers the
                            // new rows and no timed call pays for that copy.
                            return c.execute_batch(
                                "INSERT INTO conversations (id, title, created_at, updated_at) "
                                "VALUES ('c', 't', 1, 1); "
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                std::to_string(rows) +
                                ") INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                "SELECT 'm' || i, 'c', 'user', hex(randomblob(2000)), i FROM n; "
                                "PRAGMA wal_checkpoint(TRUNCATE);");
                          }),
        "fill");
}

// Answer times in milliseconds. Each round adds one entry to both lists, so they stay equally
// long.
struct Waits {
  std::vector<double> settings;
  std::vector<double> conversations;
};

// One round: each command once, timed.
void sample(app::CommandHarness& h, Waits& waits) {
  // The pointers lead into the caller's Waits, so one loop can time both commands and file each
  // figure in its own list.
  const std::pair<const char*, std::vector<double>*> calls[] = {{"get_settings", &waits.settings},
                                                                {"list_conversations", &waits.conversations}};
  for (const auto& [name, into] : calls) {
    const auto start = Clock::now();
    // An answer other than kOk ends the run, since a quick refusal would otherwise count as a fast
    // answer.
    if (h.call(name).answer.kind != app::Answered::Kind::kOk) die(name);
    into->push_back(seconds_since(start) * 1000);
  }
}

void print(const char* what, const char* when, std::vector<double> ms) {
  // The vector is a copy, so sorting it leaves the caller's figures in call order.
  std::ranges::sort(ms);
  // With 60 calls the percentile index is 60 * 9 / 10 = 54, the 55th smallest value.
  std::printf("%-18s %-14s %4zu calls  90th percentile %8.1f ms  slowest %8.1f ms\n", what, when, ms.size(),
              ms[ms.size() * 9 / 10], ms.back());
}

}  // namespace
}  // namespace zedevared_uzo::bench

int main(int argc, char** argv) {
  using namespace zedevared_uzo;
  using namespace zedevared_uzo::bench;
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  testing::TempDir out;
  app::CommandHarness h(commands::command_table());
  fill(h.state(), rows);
  std::error_code ec;
  std::printf("database %.1f MiB\n", static_cast<double>(fs::file_size(h.paths().database, ec)) / (1 << 20));

  Waits idle;
  // Sixty rounds with a pause of 100 ms each give at least six seconds of idle figures.
  for (int i = 0; i < 60; ++i) {
    sample(h, idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  Waits during;
  // The reply is shared: the request carries it to the command while this thread polls it for the
  // answer.
  auto reply = std::make_shared<app::TestReply>();
  const auto start = Clock::now();
  // The backup is invoked from a thread of its own, so the sampling below goes on even if invoke
  // returns only when the backup has ended.
  std::thread backup([&] {
    h.dispatcher().invoke({"create_local_backup",
                           Json{{"path", (out / "b.sbak").string()}, {"passphrase", "pass phrase"}},
                           [](std::string_view) { return nullptr; }, reply});
  });
  // The number of rounds is not fixed; it follows from how long the backup takes.
  while (!reply->answered()) {
    sample(h, during);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  backup.join();
  const app::Answered answer = reply->wait();
  // The outcome is known only after the loop, and a failed backup discards the figures taken
  // beside it.
  if (answer.kind != app::Answered::Kind::kOk) die("backup: " + answer.value.dump());
  std::printf("backup %.3f s\n", seconds_since(start));
  print("get_settings", "idle", idle.settings);
  print("get_settings", "during backup", during.settings);
  print("list_conversations", "idle", idle.conversations);
  print("list_conversations", "during backup", during.conversations);
  return 0;
}
