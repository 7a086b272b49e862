// Backup and restore of two encrypted test profiles, one of ~200 MiB of
// messages and one with a knowledge base (chunks with their vectors and
// full-text index), each beside one-core floors measured in the same run on
// the same database: AES-256-GCM plus SHA-256 over its bytes (EVP),
// SQLCipher's own read of every page, and the plaintext export alone that
// every backup runs first. Prints the Argon2id time, each stage (from the
// progress events), the restore's required work step by step (each step
// timed alone on the same database), an independent floor for the restore
// (one key derivation, one decrypting read, the integrity check and the
// seal, run once in a row), and for the backup and the restore
// each the peak resident memory above what the process held just before
// (the kernel's high-water mark, reset before each).

#include <openssl/evp.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "commands/command_table.h"
#include "db/database.h"
#include "db/seal.h"
#include "platform/fs.h"
#include "privacy/backup_format.h"
#include "privacy/file_tree.h"
#include "rag/normalize.h"
#include "rag/store.h"
#include "support/command_harness.h"
#include "support/seed_content.h"
#include "support/test_profile.h"
#include "support/test_values.h"

namespace zedevared_uzo::bench {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kTargetBytes = 200ull << 20;

void fill_messages(state::AppState& st) {
  std::string text = testing::filler_text(4000);
  check(db::with_database(st.db,
                          [&](db::Connection& c) -> Status {
                            RZ_CHECK(c.execute_batch(
                                "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 1, 1);"
                                "BEGIN;"));
                            db::Statement insert = RZ_TRY(
                                c.prepare("INSERT INTO messages (id, conversation_id, role, content, created_at) "
                                          "VALUES (?1, 'c', 'user', ?2, 1)"));
                            for (uint64_t i = 0; i * text.size() < kTargetBytes; ++i) {
                              text[i % text.size()] = static_cast<char>('a' + i % 26);
                              RZ_CHECK(insert.bind_text(1, "m" + std::to_string(i)));
                              RZ_CHECK(insert.bind_text(2, text));
                              RZ_CHECK(insert.run());
                              sqlite3_reset(insert.handle());
                            }
                            return c.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
                          }),
        "fill");
}

// A knowledge base of one document: chunks of ~1,000 characters of mixed
// words, each with a vector of 384 floats and its full-text row.
void fill_knowledge(state::AppState& st) {
  constexpr size_t kChunks = 30000;
  constexpr size_t kDims = 384;
  static const char* kWords[] = {"library", "report",  "history", "market", "river",   "science", "teacher",
                                 "المكتبة", "المعرفة", "التاريخ", "العلوم", "المدينة", "السوق",   "القراءة"};
  uint32_t seed = 7;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  check(db::with_database(st.db,
                          [&](db::Connection& c) -> Status {
                            RZ_CHECK(c.execute_batch(
                                "INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('c', 't', 1, 1);"
                                "INSERT INTO documents (id, name, path, mime, conversation_id, status, created_at) "
                                "VALUES ('d', 'd.txt', '/d.txt', 'text/plain', 'c', 'ready', 1);"
                                "BEGIN;"));
                            db::Statement chunk = RZ_TRY(c.prepare(
                                "INSERT INTO chunks (document_id, ord, content, embedding) VALUES ('d', ?1, ?2, ?3)"));
                            db::Statement fts =
                                RZ_TRY(c.prepare("INSERT INTO chunks_fts (rowid, content_norm) VALUES (?1, ?2)"));
                            std::vector<float> vector(kDims);
                            for (size_t i = 0; i < kChunks; ++i) {
                              std::string text;
                              while (text.size() < 1000) text += std::string(kWords[next() % 14]) + " w" +
                                                                 std::to_string(next() % 5000) + " ";
                              for (auto& x : vector) x = static_cast<float>(next() % 2000) / 1000.0f - 1.0f;
                              RZ_CHECK(chunk.bind_int64(1, static_cast<int64_t>(i)));
                              RZ_CHECK(chunk.bind_text(2, text));
                              RZ_CHECK(chunk.bind_blob(3, rag::embedding_to_blob(vector)));
                              RZ_CHECK(chunk.run());
                              sqlite3_reset(chunk.handle());
                              RZ_CHECK(fts.bind_int64(1, sqlite3_last_insert_rowid(c.handle())));
                              RZ_CHECK(fts.bind_text(2, rag::content_norm(text)));
                              RZ_CHECK(fts.run());
                              sqlite3_reset(fts.handle());
                            }
                            return c.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
                          }),
        "fill knowledge");
}

double aes_sha_floor(const std::string& bytes) {
  const auto start = Clock::now();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {}, iv[12] = {}, tag[16];
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  std::string out(1 << 20, '\0');
  int n = 0;
  for (size_t at = 0; at < bytes.size(); at += out.size()) {
    const size_t len = std::min(out.size(), bytes.size() - at);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(len));
  }
  EVP_EncryptFinal_ex(ctx, tag, &n);
  EVP_CIPHER_CTX_free(ctx);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return seconds_since(start);
}

// Reads what the database holds: the messages, the chunks with their
// vectors, and the full-text index's blocks and search texts.
double sqlcipher_read_floor(state::AppState& st) {
  const auto start = Clock::now();
  check(db::with_database(st.db,
                          [](db::Connection& c) {
                            return c.query_int64(
                                "SELECT (SELECT coalesce(sum(length(content)), 0) FROM messages)"
                                " + (SELECT coalesce(sum(length(content) + length(embedding)), 0) FROM chunks)"
                                " + (SELECT coalesce(sum(length(block)), 0) FROM chunks_fts_data)"
                                " + (SELECT coalesce(sum(length(c0)), 0) FROM chunks_fts_content)");
                          }),
        "read");
  return seconds_since(start);
}

// The plaintext export alone, as the backup runs it: into a new file in the
// same folder as the backup's staging, journal and sync off.
double export_floor(state::AppState& st, const fs::path& file) {
  const auto start = Clock::now();
  check(db::with_database(st.db,
                          [&](db::Connection& c) -> Status {
                            RZ_CHECK(c.execute_batch("PRAGMA wal_checkpoint(FULL);"));
                            db::Statement attach = RZ_TRY(c.prepare("ATTACH DATABASE ?1 AS plaintext KEY ''"));
                            RZ_CHECK(attach.bind_text(1, file.string()));
                            RZ_CHECK(attach.run());
                            attach = db::Statement();
                            Status exported = c.execute_batch(
                                "PRAGMA plaintext.journal_mode = OFF; PRAGMA plaintext.synchronous = OFF; "
                                "SELECT sqlcipher_export('plaintext');");
                            RZ_CHECK(c.execute_batch("DETACH DATABASE plaintext;"));
                            return exported;
                          }),
        "export");
  const double seconds = seconds_since(start);
  fs::remove(file);
  return seconds;
}

// The plaintext copy of the database as a backup carries it, in a file.
void plaintext_copy(state::AppState& st, const fs::path& plaintext) {
  check(db::with_database(st.db,
                          [&](db::Connection& c) -> Status {
                            db::Statement attach = RZ_TRY(c.prepare("ATTACH DATABASE ?1 AS plaintext KEY ''"));
                            RZ_CHECK(attach.bind_text(1, plaintext.string()));
                            RZ_CHECK(attach.run());
                            attach = db::Statement();
                            const int64_t version = RZ_TRY(c.query_int64("PRAGMA user_version"));
                            Status exported = c.execute_batch("SELECT sqlcipher_export('plaintext'); "
                                                              "PRAGMA plaintext.user_version = " +
                                                              std::to_string(version) + ";");
                            RZ_CHECK(c.execute_batch("DETACH DATABASE plaintext;"));
                            return exported;
                          }),
        "plaintext copy");
}

// What every restore must do whatever its code, each step timed alone on
// the same database: derive the key and authenticate the file twice (the
// trial read, then the decrypting read), write the plaintext copy into the
// staging folder, check its integrity, take its digest before and after
// sealing, seal it and prove the sealed copy (row counts, content
// fingerprints, integrity check), open the sealed copy for its checkpoint
// and again in place, and zero and remove the staging copy.
struct RequiredWork {
  std::vector<std::pair<std::string, double>> steps;
  double total() const {
    double sum = 0;
    for (const auto& step : steps) sum += step.second;
    return sum;
  }
};

template <class F>
double time_of(F&& f) {
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

RequiredWork required_work(state::AppState& st, const fs::path& caches, double argon, double crypto_floor) {
  const fs::path source = caches / "bench-source.db";
  plaintext_copy(st, source);
  const std::string bytes = check(platform::read_file(source), "read plaintext copy");
  fs::remove(source);
  const fs::path staging = caches / "bench-staging";
  fs::create_directories(staging);
  const fs::path plaintext = staging / "rizuzavov.db";
  const fs::path sealed = staging / "restored.sealed.db";
  const db::DatabaseKey key = testing::key_of(0x5a);
  RequiredWork work;
  work.steps.emplace_back("argon2id, twice", 2 * argon);
  work.steps.emplace_back("AES-GCM+SHA-256 floor, twice", 2 * crypto_floor);
  work.steps.emplace_back("writing the staging copy", time_of([&] {
                            auto out = check(platform::FileWriter::create_new(plaintext), "staging copy");
                            constexpr size_t kBlock = 1 << 20;
                            for (size_t at = 0; at < bytes.size(); at += kBlock) {
                              check(out.write(std::string_view(bytes).substr(at, kBlock)), "write staging copy");
                            }
                            out.close();
                          }));
  work.steps.emplace_back("integrity check of the copy", time_of([&] {
                            db::Connection c = check(db::open_plaintext_database(plaintext), "open copy");
                            const auto verdict = check(c.query_optional_text("PRAGMA integrity_check"), "check");
                            if (!verdict || *verdict != "ok") die("the plaintext copy is not sound");
                          }));
  work.steps.emplace_back("its digest before and after", time_of([&] {
                            for (int i = 0; i < 2; ++i) {
                              if (auto digest = db::file_digest_hex(plaintext); !digest) die(digest.error());
                            }
                          }));
  work.steps.emplace_back("seal_plaintext_database", time_of([&] {
                            if (auto ok = db::seal_plaintext_database(plaintext, sealed, key); !ok) {
                              die("seal: " + ok.error());
                            }
                          }));
  work.steps.emplace_back("opening the sealed copy twice", time_of([&] {
                            {
                              db::Connection c = check(db::open_encrypted_database(sealed, key), "open sealed");
                              check(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
                            }
                            db::Connection again = check(db::open_encrypted_database(sealed, key), "reopen");
                          }));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(sealed.string() + suffix);
  work.steps.emplace_back("zeroing and removing the staging copy", time_of([&] { privacy::remove_plaintext_tree(staging); }));
  return work;
}

// The restore's work done once, independent of how the restore is built:
// one key derivation and one decrypting read of the backup file into a
// staging copy (the tag checked at its end), the copy's integrity check,
// and the seal into an encrypted database (with its proof). The restore's
// own steps beyond these are what it does twice.
double independent_floor(const fs::path& backup, const fs::path& caches) {
  const fs::path staging = caches / "bench-floor";
  fs::create_directories(staging);
  const fs::path plaintext = staging / "rizuzavov.db";
  const fs::path sealed = staging / "restored.sealed.db";
  const db::DatabaseKey key = testing::key_of(0x5b);
  const double seconds = time_of([&] {
    auto out = check(platform::FileWriter::create_new(plaintext), "floor copy");
    auto read = privacy::unseal_backup_file(
        backup, "pass phrase", [&](std::string_view bytes) -> std::expected<void, std::string> {
          if (auto written = out.write(bytes); !written) return std::unexpected(to_string(written.error()));
          return {};
        });
    out.close();
    if (!read) die("floor read: " + read.error());
    {
      db::Connection c = check(db::open_plaintext_database(plaintext), "floor open");
      const auto verdict = check(c.query_optional_text("PRAGMA integrity_check"), "floor check");
      if (!verdict || *verdict != "ok") die("the floor's copy is not sound");
    }
    if (auto ok = db::seal_plaintext_database(plaintext, sealed, key); !ok) die("floor seal: " + ok.error());
  });
  privacy::remove_plaintext_tree(staging);
  return seconds;
}

// A value in KiB from /proc/self/status ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// Resets the peak resident memory to the current one, so that the next
// reading of VmHWM is the peak of what follows; answers the current MiB.
double reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mib("VmRSS");
}

// Keeps each progress event with the time it arrived.
class TimedChannel final : public app::Channel {
 public:
  explicit TimedChannel(Clock::time_point start) : start_(start) {}
  void send(const Json& event) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(seconds_since(start_), event["stage"].get<std::string>());
  }
  std::vector<std::pair<double, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  Clock::time_point start_;
  mutable std::mutex mutex_;
  std::vector<std::pair<double, std::string>> events_;
};

// Each stage from its first event to the first event of the next stage (the
// last one to the answer); the time before the first event is "(start)".
void print_stages(const std::vector<std::pair<double, std::string>>& events, double total) {
  std::vector<std::pair<std::string, double>> begins = {{"(start)", 0.0}};
  for (const auto& [at, stage] : events) {
    if (stage != begins.back().first) begins.emplace_back(stage, at);
  }
  for (size_t i = 0; i < begins.size(); ++i) {
    const double end = i + 1 < begins.size() ? begins[i + 1].second : total;
    std::printf("  stage %-16s %8.3f s\n", begins[i].first.c_str(), end - begins[i].second);
  }
}

// Runs a command through the dispatcher and prints its stages.
double timed(app::CommandHarness& h, const std::string& name, Json args) {
  args["onEvent"] = Json{{"__channel__", 1}};
  const auto start = Clock::now();
  auto channel = std::make_shared<TimedChannel>(start);
  auto reply = std::make_shared<app::TestReply>();
  h.dispatcher().invoke({name, args, [channel](std::string_view) { return channel; }, reply});
  const app::Answered answer = reply->wait(std::chrono::minutes(30));
  const double total = seconds_since(start);
  if (answer.kind != app::Answered::Kind::kOk) die(name + ": " + answer.value.dump());
  std::printf("%-22s %8.3f s\n", name.c_str(), total);
  print_stages(channel->events(), total);
  return total;
}

}  // namespace
}  // namespace zedevared_uzo::bench

namespace zedevared_uzo::bench {
namespace {

void measure(const char* label, void (*fill)(state::AppState&)) {
  testing::TempDir out;
  app::CommandHarness h(commands::command_table());
  fill(h.state());
  double mib = 0;
  double crypto_floor = 0;
  {
    const auto db_bytes = check(platform::read_file(h.paths().database), "read database");
    mib = static_cast<double>(db_bytes.size()) / (1 << 20);
    std::printf("== %s\ndatabase               %8.1f MiB\n", label, mib);
    crypto_floor = aes_sha_floor(db_bytes);
  }

  auto start = Clock::now();
  auto key = privacy::derive_backup_key("pass phrase", std::string(16, 's'), {});
  const double argon = seconds_since(start);
  if (!key) die("argon2");
  std::printf("argon2id (19 MiB, t=2) %8.3f s\n", argon);
  const double read_floor = sqlcipher_read_floor(h.state());
  const double export_alone = export_floor(h.state(), h.paths().caches / "bench-export.db");
  const RequiredWork work = required_work(h.state(), h.paths().caches, argon, crypto_floor);
  std::printf("floor AES-GCM+SHA-256  %8.3f s\nfloor SQLCipher read   %8.3f s\nfloor export alone     %8.3f s\n",
              crypto_floor, read_floor, export_alone);

  double before = reset_peak();
  const double backup =
      timed(h, "create_local_backup", {{"path", (out / "b.sbak").string()}, {"passphrase", "pass phrase"}});
  const double backup_peak = status_mib("VmHWM") - before;
  const double floor_once = independent_floor(out / "b.sbak", h.paths().caches);
  before = reset_peak();
  const double restore =
      timed(h, "restore_local_backup",
            {{"path", (out / "b.sbak").string()}, {"passphrase", "pass phrase"}, {"confirmReplace", true}});
  const double restore_peak = status_mib("VmHWM") - before;
  const double slower = std::max(crypto_floor, read_floor);
  const double without_argon = backup - argon;
  std::printf("backup without argon2  %8.3f s = %7.1f MiB/s\n", without_argon, mib / without_argon);
  std::printf("slower floor           %8.3f s = %7.1f MiB/s; backup speed / floor speed = %.2f\n", slower, mib / slower,
              slower / without_argon);
  std::printf("export-alone floor     %8.3f s = %7.1f MiB/s; backup speed / floor speed = %.2f (goal >= 0.65)\n",
              export_alone, mib / export_alone, export_alone / without_argon);
  std::printf("export-alone floor / whole backup (argon2id included) = %.2f (goal >= 0.65)\n", export_alone / backup);
  std::printf("restore                %8.3f s = %7.1f MiB/s\n", restore, mib / restore);
  std::printf("restore's required work, each step alone:\n");
  for (const auto& [step, seconds] : work.steps) std::printf("  %-38s %8.3f s\n", step.c_str(), seconds);
  std::printf("restore's required work %7.3f s = %7.1f MiB/s; restore / required work = %.2f\n", work.total(),
              mib / work.total(), restore / work.total());
  std::printf("independent floor (one argon2id, one decrypting read, integrity check, seal) %7.3f s = %7.1f MiB/s; "
              "restore / independent floor = %.2f; step-by-step / independent = %.2f\n",
              floor_once, mib / floor_once, restore / floor_once, work.total() / floor_once);
  std::printf("peak memory of the backup  %+8.1f MiB above the process's own (goal <= +32)\n", backup_peak);
  std::printf("peak memory of the restore %+8.1f MiB above the process's own (goal <= +32)\n", restore_peak);
}

}  // namespace
}  // namespace zedevared_uzo::bench

int main() {
  using namespace zedevared_uzo::bench;
  measure("~200 MiB of messages", fill_messages);
  measure("a knowledge base: 30,000 chunks with vectors and full-text rows", fill_knowledge);
  return 0;
}
