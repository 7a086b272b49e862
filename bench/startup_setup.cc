// Start-up cost of setup: opening a fresh test profile (key created, database
// created and migrated) beside reopening a populated one (2,000 conversations,
// 20,000 messages). Prints medians and their ratio.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/setup.h"
#include "app/startup.h"
#include "bench_support.h"
#include "db/conversations.h"

namespace fs = std::filesystem;
using namespace zedevared_uzo;

namespace {

// mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and the
// path is read back from it afterwards. Resolving it with canonical removes symbolic links from
// the temporary directory's path.
fs::path make_dir() {
  std::string pattern = (fs::temp_directory_path() / "rizuzavov-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) bench::die("mkdtemp");
  return fs::canonical(pattern);
}

// Runs before the clock in open_once starts, even when the call is written as its argument, so the
// time spent in prepare_profile is in neither figure.
profile::ProfilePaths prepared(const fs::path& root) {
  auto paths = profile::ProfilePaths::for_root(root, profile::ProfileKind::kTest);
  shell::DirectoryOverrides overrides;
  if (auto ok = app::prepare_profile(paths, overrides); !ok) bench::die(ok.error());
  return paths;
}

// The time is read before the state is destroyed, so teardown is left out. The reset still
// finishes before returning, so the next round never overlaps with this state.
double open_once(const profile::ProfilePaths& paths) {
  const auto start = bench::Clock::now();
  auto state = bench::check(app::build_app_state(paths, {.background_tasks = false}), "build_app_state");
  const double s = bench::seconds_since(start);
  state.reset();
  return s;
}

// Sorts its own copy, leaving the caller's order alone. Seven rounds give index 3, the fourth
// smallest; an even count would give the upper of the two middle values. The list must not be
// empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRounds = 7;
  std::vector<double> fresh;
  std::vector<fs::path> cleanup;
  for (int i = 0; i < kRounds; ++i) {
    const fs::path root = make_dir();
    cleanup.push_back(root);
    fresh.push_back(open_once(prepared(root)));
  }

  const fs::path populated_root = make_dir();
  cleanup.push_back(populated_root);
  const auto paths = prepared(populated_root);
  {
    // This state lives only in the inner block, so it is gone before the timed reopenings of the
    // same profile begin.
    auto state = bench::check(app::build_app_state(paths, {.background_tasks = false}), "populate");
    bench::check(db::with_database(state->db,
                                   [](db::Connection& c) -> Status {
                                     for (int i = 0; i < 2000; ++i) {
                                       auto conv = RZ_TRY(db::create_conversation(c, "sorvi"));
                                       // Ten messages for each of 2,000 conversations make the
                                       // 20,000 in the printed label; even numbers are the user's,
                                       // odd ones the assistant's.
                                       for (int m = 0; m < 10; ++m) {
                                         db::NewMessage msg;
                                         msg.conversation_id = conv.id;
                                         msg.role = m % 2 == 0 ? "user" : "assistant";
                                         msg.content = "رسالة اختبار قصيرة للقياس " + std::to_string(m);
                                         RZ_CHECK(db::insert_message(c, msg));
                                       }
                                     }
                                     return {};
                                   }),
                 "insert");
  }
  std::vector<double> populated;
  for (int i = 0; i < kRounds; ++i) populated.push_back(open_once(paths));

  const double f = median(fresh);
  const double p = median(populated);
  std::printf("setup to placed state, median of %d rounds\n", kRounds);
  std::printf("baseline  fresh test profile (key + schema created)  : %8.1f ms\n", f * 1000);
  std::printf("populated profile (2,000 conversations, 20,000 msgs) : %8.1f ms\n", p * 1000);
  std::printf("ratio (populated / fresh)                            : %8.2f\n", p / f);
  // Directories are removed only after all timing, so deletion never runs between rounds. The
  // error code overload keeps a failed removal from throwing and losing the exit status.
  for (const auto& dir : cleanup) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
