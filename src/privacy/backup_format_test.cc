/*
 * Exercises the backup format from both sides: files are sealed, altered at known offsets or built
 * around odd payloads, then read back and compared by failure code. Small helpers assemble
 * payloads byte by byte, so the expected layout is stated here independently of the writer. The
 * tables pin which check wins when several would fail, and the last test covers the mapping from
 * failure texts to public codes.
 */
#include "privacy/backup_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "privacy/backup_errors.h"
#include "support/test_profile.h"

namespace zedevared_uzo::privacy {
namespace {

using testing::TempDir;
using testing::write_text;

// Cheap Argon2 costs keep the tables fast; the reader honours any header.
constexpr KdfCost kCheap{8, 1, 1};
// The inner space is part of the password; another one appended gives a different key.
constexpr std::string_view kPass = "correct horse";

// A second little-endian writer, so a mistake in the one under test is not mirrored here: le(1, 2)
// is 01 00.
std::string le(uint64_t value, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// length_skew alters the announced database length alone: with "db" and +1 the payload announces 3
// bytes and carries 2.
std::string payload(std::string_view manifest, std::string_view database, int64_t length_skew = 0) {
  return le(manifest.size(), 4) + std::string(manifest) + le(database.size() + length_skew, 8) + std::string(database);
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
// empty string goes on and is read as corrupt_backup.
std::string sealed(std::string_view payload_bytes, const KdfCost& cost = kCheap) {
  auto file = seal_backup_payload(payload_bytes, kPass, cost);
  EXPECT_TRUE(file.has_value());
  return file.value_or("");
}

std::string small_backup() {
  Manifest m;
  m.schema_version = 4;
  m.conversations = 2;
  auto file = encode_backup(m, "tiny database bytes", kPass, kCheap);
  EXPECT_TRUE(file.has_value());
  return file.value_or("");
}

// Folds success and failure into one text, so a table can hold "ok" beside the codes.
std::string code_of(const std::expected<BackupContents, std::string>& r) { return r ? "ok" : r.error(); }

// Overwrites in place, so the file keeps its length and the size check still passes.
void set_u32(std::string& file, size_t offset, uint32_t value) { file.replace(offset, 4, le(value, 4)); }

TEST(BackupFormat, RoundTripKeepsManifestAndBytesAndWritesManifestInOrder) {
  Manifest m;
  m.schema_version = 4;
  m.created_unix_ms = 1700000000123;
  m.conversations = 3;
  m.messages = 7;
  m.documents = 1;
  m.chunks = 9;
  // Compares the exact text, so a renamed or moved manifest member shows up here.
  EXPECT_EQ(manifest_json(m),
            R"({"format":1,"app":"rizuzavov","schema_version":4,"created_unix_ms":1700000000123,"conversations":3,)"
            R"("messages":7,"documents":1,"chunks":9,"includes_original_files":false,"includes_model_weights":false})");
  // The explicit length of 20 carries the NUL after the 15 characters of "SQLite format 3" and the
  // four bytes behind it; a plain literal would stop at the NUL.
  auto file = encode_backup(m, std::string("SQLite format 3\0rest", 20), kPass);  // the writer's real costs
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->substr(0, 9), "VUVADARE1");
  // The 12 bytes from offset 11 are memory, passes and lanes, four bytes each.
  EXPECT_EQ(file->substr(11, 12), le(19456, 4) + le(2, 4) + le(1, 4));
  auto back = decode_backup(*file, kPass);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->manifest.chunks, 9);
  EXPECT_EQ(back->manifest.created_unix_ms, 1700000000123u);
  EXPECT_EQ(back->database, std::string("SQLite format 3\0rest", 20));
  // Fresh salt and nonce every time.
  auto again = encode_backup(m, std::string("SQLite format 3\0rest", 20), kPass, kCheap);
  // Offset 23 starts the 16-byte salt, and the 12-byte nonce follows it directly.
  EXPECT_NE(file->substr(23, 28), again->substr(23, 28));
}

// A database source that gives `bytes` in pieces of at most `piece` bytes.
ReadBlock pieces_of(std::string_view bytes, size_t piece) {
  return [bytes, piece](std::span<char> into) mutable -> std::expected<size_t, std::string> {
    // The smallest of the three limits decides, so this source gives short reads and then 0 once
    // the bytes are used up.
    const size_t n = std::min({into.size(), bytes.size(), piece});
    std::copy_n(bytes.data(), n, into.data());
    bytes.remove_prefix(n);
    return n;
  };
}

TEST(BackupFormat, StreamedFileSpansBlocksAndReadsBackAsTheWholeFileDoes) {
  // Over three blocks, in odd pieces, so block edges fall inside the manifest's
  // neighbours and the tag.
  std::string database(3 * kCryptBlock + 12345, '\0');
  // The pattern repeats after 251 bytes, which does not divide the block size, so a block that is
  // swapped, lost or repeated changes the comparison.
  for (size_t i = 0; i < database.size(); ++i) database[i] = static_cast<char>(i * 131 % 251);
  Manifest m;
  m.messages = 5;
  std::string file;
  size_t writes = 0;
  ASSERT_TRUE(seal_backup_stream(
      m, database.size(), pieces_of(database, 70'001),
      [&](std::string_view bytes) -> std::expected<void, std::string> {
        EXPECT_LE(bytes.size(), kCryptBlock);
        file.append(bytes);
        ++writes;
        return {};
      },
      kPass, kCheap));
  // Seven are expected from the present code: header, head, three full database blocks, one of
  // 12,345 bytes, and the tag.
  EXPECT_GT(writes, 4u);
  EXPECT_EQ(decode_backup(file, kPass)->database, database);

  TempDir dir;
  write_text(dir / "b.sbak", file);
  std::string streamed;
  // Tracks the largest piece handed to the sink, to show that reading does not gather the database
  // before passing it on.
  size_t largest = 0;
  auto summary =
      unseal_backup_file(dir / "b.sbak", kPass, [&](std::string_view bytes) -> std::expected<void, std::string> {
        largest = std::max(largest, bytes.size());
        streamed.append(bytes);
        return {};
      });
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->manifest.messages, 5);
  EXPECT_EQ(summary->database_size, database.size());
  // The summary keeps the first 16 bytes apart, even though the sink received them too.
  EXPECT_EQ(summary->database_head, database.substr(0, 16));
  EXPECT_EQ(streamed, database);
  EXPECT_LE(largest, kCryptBlock);

  // The verifying pass alone, and a changed last byte of the tag.
  EXPECT_TRUE(unseal_backup_file(dir / "b.sbak", kPass));
  // The last byte belongs to the tag, so the payload still decrypts to the right bytes and nothing
  // but authentication can notice the change.
  file.back() = static_cast<char>(file.back() ^ 1);
  write_text(dir / "b.sbak", file);
  auto tampered = unseal_backup_file(dir / "b.sbak", kPass);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "invalid_password");
  // A failing sink ends the read with its own text.
  write_text(dir / "b.sbak", encode_backup(m, database, kPass, kCheap).value());
  // The file is intact again here, so the sink is the one thing that fails, and its text must come
  // through unchanged.
  auto full = unseal_backup_file(dir / "b.sbak", kPass, [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "disk full");
}

TEST(BackupFormat, StreamedSealRefusesASourceThatChangesSize) {
  const std::string database(100'000, 'd');
  auto discard = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  // One byte too few and one too many. Against 99,999 the read of one extra byte finds 100,000;
  // against 100,001 the source ends with one byte outstanding.
  for (size_t announced : {database.size() - 1, database.size() + 1}) {
    auto sealed_file = seal_backup_stream({}, announced, pieces_of(database, 4096), discard, kPass, kCheap);
    ASSERT_FALSE(sealed_file) << announced;
    EXPECT_EQ(sealed_file.error(), "the database changed while it was being sealed");
  }
}

// The format accepts a database length of 0. Whether the bytes form a usable database is not its
// concern.
TEST(BackupFormat, EmptyDatabasePartIsReturnedAsIs) {
  auto back = decode_backup(sealed(payload(manifest_json({}), "")), kPass);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->database.empty());
}

TEST(BackupFormat, FileKindAndSizeTable) {
  TempDir dir;
  const std::string good = small_backup();
  write_text(dir / "ok.sbak", good);
  write_text(dir / "79.bin", std::string(79, 'x'));
  // 9 + 2 + 69 = 80 bytes, the smallest size let through. It then fails because the length field
  // says 0 while 21 bytes follow the header.
  std::string eighty = "VUVADARE1" + le(1, 2) + std::string(69, '\0');
  write_text(dir / "80.bin", eighty);
  {
    std::ofstream big(dir / "huge.bin", std::ios::binary);
    big << "VUVADARE1";
  }
  // Extending by resize gives one byte over the bound without writing half a gigabyte of data.
  std::filesystem::resize_file(dir / "huge.bin", kMaxBackupSize + 1);
  // Nobody opens the other end, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "ok.sbak", dir / "link.sbak");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok.sbak", "ok"},
      {"link.sbak", "ok"},
      {"79.bin", "corrupt_backup"},
      {"80.bin", "corrupt_backup"},
      {"huge.bin", "corrupt_backup"},
      {"missing", "corrupt_backup"},
      {"fifo", "corrupt_backup"},
      {"folder", "corrupt_backup"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(code_of(read_backup_file(dir / name, kPass)), want) << name;
  // The file does not exist, so this answer shows that the passphrase is judged first. The last
  // character is a no-break space, which counts as white space too.
  EXPECT_EQ(code_of(read_backup_file(dir / "missing", " \t\u00a0")), "password_required");
  // A trailing space is not trimmed away before the key is derived.
  EXPECT_EQ(code_of(read_backup_file(dir / "ok.sbak", std::string(kPass) + " ")), "invalid_password");
}

TEST(BackupFormat, HeaderTable) {
  const std::string good = small_backup();
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    const char* want;
  };
  // Costs on the bound pass the header check but derive another key, hence invalid_password; one
  // step beyond gives corrupt_backup without a derivation. In the length case, size - 58 is one
  // more than the correct size - 59.
  const std::vector<Case> cases = {
      {"format 2, garbage after",
       [](std::string& f) {
         f.replace(9, 2, le(2, 2));
         // These 40 bytes cover costs, salt and nonce. The costs are then far over their bounds,
         // yet the format is what gets reported.
         f.replace(11, 40, 40, '\xee');
       },
       "unsupported_backup"},
      {"bad magic, format 2",
       [](std::string& f) {
         // Both magic and format are wrong here, and the magic has to win.
         f[0] = 'W';
         f.replace(9, 2, le(2, 2));
       },
       "corrupt_backup"},
      {"m_cost 262144", [](std::string& f) { set_u32(f, 11, 262144); }, "invalid_password"},
      {"t_cost 10", [](std::string& f) { set_u32(f, 15, 10); }, "invalid_password"},
      {"p_cost 4, m 32",
       [](std::string& f) {
         set_u32(f, 19, 4);
         // 32 KiB is the least Argon2 takes for 4 lanes, so derivation succeeds with a different
         // key.
         set_u32(f, 11, 32);
       },
       "invalid_password"},
      {"m_cost 262145", [](std::string& f) { set_u32(f, 11, 262145); }, "corrupt_backup"},
      {"t_cost 11", [](std::string& f) { set_u32(f, 15, 11); }, "corrupt_backup"},
      {"p_cost 0", [](std::string& f) { set_u32(f, 19, 0); }, "corrupt_backup"},
      {"p_cost 5", [](std::string& f) { set_u32(f, 19, 5); }, "corrupt_backup"},
      {"t_cost 0", [](std::string& f) { set_u32(f, 15, 0); }, "backup_failed"},
      {"m 16, p 4",
       [](std::string& f) {
         // Within the header's bounds but under 8 KiB a lane, so Argon2 itself refuses.
         set_u32(f, 11, 16);
         set_u32(f, 19, 4);
       },
       "backup_failed"},
      {"length one more", [](std::string& f) { f.replace(51, 8, le(f.size() - 58, 8)); }, "corrupt_backup"},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's change out of the next.
    std::string file = good;
    c.change(file);
    EXPECT_EQ(code_of(decode_backup(file, kPass)), c.want) << c.what;
  }
}

TEST(BackupFormat, PayloadAndManifestTable) {
  const std::string m = manifest_json({});
  // These two edit the parsed manifest and write it out again; the result is then sealed under the
  // right password, so the payload rules are what decides.
  auto without = [&](std::string_view member) {
    Json j = parse_json_strict(m).value();
    j.erase(std::string(member));
    return dump_compact(j);
  };
  auto with = [&](std::string_view member, Json value) {
    Json j = parse_json_strict(m).value();
    j[std::string(member)] = std::move(value);
    return dump_compact(j);
  };
  // Covers manifest members first, then the layout around them. The 11-byte payload is one short
  // of its two length fields, though its file of 86 bytes passes the size check. The last case
  // announces a 1,000-byte manifest in a payload of 24 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {payload(with("extra", "x"), "db"), "ok"},
      {payload(without("chunks"), "db"), "corrupt_backup"},
      {payload(with("app", "other"), "db"), "corrupt_backup"},
      {payload(with("includes_model_weights", true), "db"), "corrupt_backup"},
      {payload(with("format", 2), "db"), "unsupported_backup"},
      {payload(with("format", 70000), "db"), "corrupt_backup"},
      {payload(with("chunks", "9"), "db"), "corrupt_backup"},
      {payload(with("schema_version", -1), "db"), "corrupt_backup"},
      {payload("{\"format\":1,\"format\":1}", "db"), "corrupt_backup"},
      {payload(m + " x", "db"), "corrupt_backup"},
      {payload(m + " \n", "db"), "ok"},
      {payload(m, "db", +1), "corrupt_backup"},
      {payload(m, "db", -1), "corrupt_backup"},
      {std::string(11, '\0'), "corrupt_backup"},
      {le(1000, 4) + std::string(20, '\0'), "corrupt_backup"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(code_of(decode_backup(sealed(cases[i].first), kPass)), cases[i].second) << "case " << i;
  }
}

// The code a flipped byte must give, by the region it lies in.
std::string expected_for_flip(const std::string& flipped, size_t at) {
  // Magic, format and length are compared with known values, so any change there has a fixed
  // answer. Past the costs, a change in salt, nonce, ciphertext or tag surfaces at the tag check.
  if (at < 9) return "corrupt_backup";
  if (at < 11) return "unsupported_backup";
  if (at >= 51 && at < 59) return "corrupt_backup";
  // For a cost the answer depends on the new value. One pass with its lowest bit flipped becomes 0
  // and Argon2 refuses it; with the whole byte flipped it becomes 254 and the header check does.
  // Memory going from 8 to 9 merely changes the key.
  if (at < 23) {
    auto u32 = [&](size_t o) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(flipped[o + i])) << (8 * i);
      return v;
    };
    const uint32_t m = u32(11), t = u32(15), p = u32(19);
    // Bounds before Argon2's own minimums, the order in which the reader meets them.
    if (m > 262144 || t > 10 || p < 1 || p > 4) return "corrupt_backup";
    if (t == 0 || m < 8 * p) return "backup_failed";
  }
  return "invalid_password";
}

TEST(BackupFormat, EveryFlippedByteAndEveryTruncationFails) {
  const std::string good = small_backup();
  // The file has 294 bytes: 59 header, 12 for the lengths, 188 manifest, 19 database and 16 tag.
  // The limits keep the loops below affordable, since many rounds run a key derivation.
  ASSERT_GT(good.size(), 250u);
  ASSERT_LT(good.size(), 400u);
  for (size_t at = 0; at < good.size(); ++at) {
    // One mask changes a single bit, the other all eight.
    for (unsigned char mask : {0x01, 0xff}) {
      std::string file = good;
      file[at] = static_cast<char>(file[at] ^ mask);
      EXPECT_EQ(code_of(decode_backup(file, kPass)), expected_for_flip(file, at)) << "byte " << at;
    }
  }
  // Below 80 bytes the size check refuses; from 80 on, the length in the header no longer matches
  // what follows it.
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_EQ(code_of(decode_backup(std::string_view(good).substr(0, size), kPass)), "corrupt_backup") << size;
  }
}

TEST(BackupFormat, TooLargeBackupIsRefusedBeforeSealing) {
  // The database alone fills the bound, leaving no room for header, manifest and tag.
  const std::string database(kMaxBackupSize, 'x');
  auto file = encode_backup({}, database, kPass, kCheap);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("too large"), std::string::npos);
  // Ties the wording of the refusal to the prefix that the code mapping looks for.
  EXPECT_STREQ(backup_error_code(file.error()), "backup_too_large");
}

TEST(BackupErrors, CodeTable) {
  // Plain codes match whole and case-sensitively, so a leading space or a suffix turns them into
  // backup_failed; restore_failed alone may carry a suffix. The text with both that prefix and the
  // profile phrase fixes their precedence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corrupt_backup", "corrupt_backup"},
      {" corrupt_backup", "backup_failed"},
      {"Corrupt_backup", "backup_failed"},
      {"corrupt_backup: more", "backup_failed"},
      {"restore_recovery_present", "restore_recovery_present"},
      {"restore_failed", "restore_failed"},
      {"restore_failed: the restored database did not reopen", "restore_failed"},
      {"restore_fail", "backup_failed"},
      {"restore_failed: x inside the production profile", "restore_failed"},
      {"refusing to read or write a backup inside the production profile", "backup_inside_profile"},
      {"the production profile could not be resolved, so the backup was refused", "backup_failed"},
      {"", "backup_failed"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(backup_error_code(text), code) << text;
  const Json record = serialize_app_error(backup_error("invalid_password"));
  EXPECT_EQ(record["code"], "invalid_password");
  EXPECT_EQ(record["message"].get<std::string>().size(), 34u);
}

}  // namespace
}  // namespace zedevared_uzo::privacy
