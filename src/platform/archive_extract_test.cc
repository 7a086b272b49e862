/*
 * Tests name checking on plain strings, and extraction on real archives that each test writes into
 * a temporary folder. The fixture writes a list of items as tar.gz or ZIP, extracts it with the
 * default options and leaves the result under `out` for inspection. Failures are compared as full
 * texts or prefixes, so the tests also pin the error codes and wording. Link and damage cases run
 * on both formats, because libarchive reads them through different code.
 */
#include "platform/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/archive_writer.h"
#include "support/test_profile.h"

namespace zedevared_uzo::platform {
namespace {

using testing::ArchiveItem;
using testing::file_item;
using testing::link_item;
using testing::read_text;
using testing::TempDir;
using Kind = ArchiveItem::Kind;

// Equal to the default max_entry_bytes, 80 MiB, and has to change together with it.
constexpr uint64_t kEntryLimit = 83'886'080;

TEST(ArchiveEntryIsSafeTest, JudgesNames) {
  // The string with a NUL is built with an explicit length, since a plain literal would end at the
  // NUL and leave only "a", which is accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"../x", false},
      {"a/../../x", false},
      {"\\x", false},
      {"/x", false},
      {"C:x", false},
      {"x\\..\\..\\y", false},
      {"", false},
      {"   ", false},
      {std::string("a\0b", 3), false},
      {"  ../x  ", false},
      {"é:x", false},  // the second character, not byte
      {"./a/b.dll", true},
      {"dir/", true},
      {"  llama-server  ", true},
      {"a..b/c", true},
      {"build/bin/libllama.so.0", true},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(archive_entry_is_safe(name), safe) << "'" << name << "'";
  }
}

class ExtractTest : public ::testing::Test {
 protected:
  // Writes the items as a tar.gz (or ZIP) and extracts it into `out`.
  Status extract(const std::vector<ArchiveItem>& items, bool zip = false) {
    const fs::path archive = dir_ / (zip ? "a.zip" : "a.tar.gz");
    std::error_code ec;
    fs::remove(archive, ec);
    // Extraction refuses to reuse existing files, so a second call within one test would fail on
    // the leftovers of the first.
    fs::remove_all(out(), ec);
    if (zip) {
      testing::write_zip(archive, items);
    } else {
      testing::write_tar_gz(archive, items);
    }
    return extract_archive(archive, out());
  }
  fs::path out() const { return dir_ / "out"; }
  // The files under `out`, as relative paths.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(out())) {
      if (!e.is_directory()) names.push_back(fs::relative(e.path(), out()).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Success gives an empty string, so an extraction that wrongly succeeds shows up as a mismatch
  // with the expected text.
  static std::string message(const Status& s) { return s ? "" : to_string(s.error()); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    // Keeps the setuid, setgid and sticky bits along with the permissions, so a restored special
    // bit would show up in comparisons.
    return st.st_mode & 07777;
  }
  TempDir dir_;
};

TEST_F(ExtractTest, LinksBecomeCopiesOfTheFileTheyLeadTo) {
  // The links come before their target; the chain is followed.
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    ASSERT_TRUE(extract({{.kind = Kind::kDirectory, .name = "build/", .mode = 0755},
                         link_item("build/libllama.so", "libllama.so.0"),
                         link_item("build/libllama.so.0", "libllama.so.0.0.1"),
                         file_item("build/libllama.so.0.0.1", "library", 0755),
                         file_item("  spaced  ", "s")},
                        zip));
    // The spaced name sorts first because a space precedes letters. It also shows that the
    // surrounding spaces survive in the file name.
    EXPECT_EQ(files(), (std::vector<std::string>{"  spaced  ", "build/libllama.so", "build/libllama.so.0",
                                                 "build/libllama.so.0.0.1"}));
    for (const char* name : {"build/libllama.so", "build/libllama.so.0"}) {
      EXPECT_FALSE(fs::is_symlink(out() / name));
      EXPECT_EQ(read_text(out() / name), "library");
      // The execute permission comes from the file at the end of the chain, since the copy takes
      // its mode from there.
      EXPECT_EQ(mode(out() / name), 0755u);
    }
    EXPECT_EQ(mode(out() / "  spaced  "), 0644u);
  }
}

TEST_F(ExtractTest, RefusesLinksAndSpecialEntries) {
  const std::string link = "engine_integrity: archive contains a symbolic link";
  const std::string special = "engine_integrity: archive contains an entry that is not a file or folder";
  struct Case {
    ArchiveItem item;
    std::string error;
  };
  // Targets containing a slash are refused as soon as the entry is read. The missing file, the
  // loop and the folder are plain names, so they are recorded first and refused only when links
  // are copied, after the last entry.
  const std::vector<Case> cases = {
      {link_item("lib.so", "../x"), link},
      {link_item("lib.so", "/x"), link},
      {link_item("lib.so", "d/x"), link},
      {link_item("lib.so", "missing.so"), link},
      {link_item("lib.so", "lib.so"), link},  // a loop
      {link_item("lib.so", "d"), link},       // a folder
      {{.kind = Kind::kHardlink, .name = "lib.so", .link = "real.so"}, special},
      {{.kind = Kind::kFifo, .name = "lib.so"}, special},
      {file_item("../lib.so", "x"), "engine_integrity: archive entry escapes the install directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.name + " -> " + c.item.link);
    // real.so comes first, so the hard link has an existing target and is refused for its type
    // alone. The folder "d/" likewise exists for the link that points at it.
    const Status s = extract({file_item("real.so", "real"),
                              {.kind = Kind::kDirectory, .name = "d/", .mode = 0755},
                              c.item,
                              file_item("after.so", "after")});
    EXPECT_EQ(message(s), c.error);
    EXPECT_FALSE(fs::exists(out() / "lib.so"));
    // The place where "../lib.so" would land if the name check let it through.
    EXPECT_FALSE(fs::exists(dir_ / "lib.so"));
  }
}

TEST_F(ExtractTest, DamagedArchivesAreReadErrors) {
  const std::string read_error = "engine_integrity: could not read the engine archive: ";
  testing::write_text(dir_ / "junk.tar.gz", "this is no archive at all, not even close");
  // rfind with position 0 is a prefix test. The rest of the message is libarchive's own text,
  // which is not pinned.
  EXPECT_EQ(message(extract_archive(dir_ / "junk.tar.gz", out())).rfind(read_error, 0), 0u);
  // Damage inside an entry's data: cut short, or one byte flipped.
  std::string data;
  // Varied digits keep the compressed data large, so the middle of the archive falls inside the
  // entry's data and not in a header.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919 % 10007);
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const fs::path archive = dir_ / (zip ? "d.zip" : "d.tar.gz");
    if (zip) {
      testing::write_zip(archive, {file_item("lib.so", data)});
    } else {
      testing::write_tar_gz(archive, {file_item("lib.so", data)});
    }
    std::string bytes = read_text(archive);
    if (zip) {
      // Flips a single bit and keeps the length, so the damage has to be noticed while
      // decompressing or by the checksum.
      bytes[bytes.size() / 2] ^= 0x10;
    } else {
      bytes.resize(bytes.size() / 2);
    }
    testing::write_text(archive, bytes);
    std::error_code ec;
    // The failed run before this one may have left a partial lib.so, which would turn the next
    // result into an "already exists" error.
    fs::remove_all(out(), ec);
    const std::string got = message(extract_archive(archive, out()));
    EXPECT_EQ(got.rfind(read_error, 0), 0u) << got;
  }
  // An archive that cannot be opened is an Io error without the options' code, unlike one that
  // opens but cannot be read.
  EXPECT_EQ(message(extract_archive(dir_ / "missing.tar.gz", out())).find("io: open "), 0u);
}

TEST_F(ExtractTest, NoOwnerOrSpecialModeIsRestored) {
  // The first item carries setuid, setgid and sticky bits plus a foreign owner. The second has no
  // execute bit, so its 0600 widens to 0644.
  ASSERT_TRUE(extract({{.name = "llama-server", .data = "exe", .mode = 06755 | S_ISVTX, .uid = 1234},
                       {.name = "data.bin", .data = "x", .mode = 0600, .uid = 1234}}));
  struct stat st {};
  ASSERT_EQ(::stat((out() / "llama-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(mode(out() / "data.bin"), 0644u);
}

TEST_F(ExtractTest, TheEntryLimitAllowsExactlyItsSize) {
  ASSERT_TRUE(extract({{.name = "big.bin", .zero_bytes = kEntryLimit}}));
  EXPECT_EQ(fs::file_size(out() / "big.bin"), kEntryLimit);
  // The one byte over the limit is counted before its block is written, so the extraction fails.
  EXPECT_EQ(message(extract({{.name = "big.bin", .zero_bytes = kEntryLimit + 1}})),
            "engine_integrity: extracted engine files exceed the size limit");
}

TEST_F(ExtractTest, TheTotalFailsOnTheEntryThatCrossesIt) {
  // Three full entries make 240 MiB; the fourth crosses 256 MiB. Link copies
  // count toward the total too.
  std::vector<ArchiveItem> items;
  for (int i = 0; i < 3; ++i) items.push_back({.name = "part" + std::to_string(i), .zero_bytes = kEntryLimit});
  // 3 x 80 MiB plus 16 MiB is exactly 256 MiB, which is still allowed; the single byte of part4
  // then crosses the total.
  items.push_back({.name = "part3", .zero_bytes = 16 * 1024 * 1024});
  ASSERT_TRUE(extract(items));
  items.push_back({.name = "part4", .data = "x"});
  EXPECT_EQ(message(extract(items)), "engine_integrity: extracted engine files exceed the size limit");
  // The file is created before its first block is counted, so an empty part4 may remain, but none
  // of its data.
  EXPECT_FALSE(fs::exists(out() / "part4") && fs::file_size(out() / "part4") > 0);
  items.pop_back();
  // The same four files with a link instead of the extra byte: the copy of part0 fails on its
  // first block, because the total is already full.
  items.push_back(link_item("part4", "part0"));
  EXPECT_EQ(message(extract(items)), "engine_integrity: extracted engine files exceed the size limit");
}

}  // namespace
}  // namespace zedevared_uzo::platform
