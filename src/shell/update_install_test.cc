/*
 * Runs install_update on archives that are packed, signed and served by the test itself, over an
 * old 0.1.1 release in a temporary folder. publish() stores the archive in body_ and signs those
 * bytes, install() fetches them through serve() and records the events, and the tests then compare
 * the program folder and the caches with what they expect. status_, chunked_ and gate_ steer the
 * server and have to be set before the install starts; body_ may be altered only after publish(),
 * which overwrites it.
 */
#include "shell/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/archive_writer.h"
#include "support/loopback_server.h"
#include "support/minisign_signer.h"
#include "support/test_profile.h"

namespace zedevared_uzo::shell {
namespace {

using testing::ArchiveItem;
using testing::file_item;
using testing::link_item;
using testing::LoopbackServer;
using testing::MinisignSigner;
using testing::signer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The installer accepts a single top folder whatever its name, so nothing depends on this text.
constexpr char kTop[] = "rizuzavov-0.1.2-linux-x86_64";

// A release as the packing script lays it out: one folder with the program,
// the PDF text helper, the engine and RELEASE.
std::vector<ArchiveItem> release(const std::string& version = "0.1.2") {
  const std::string top = kTop;
  // The order matters: the refusal cases erase entries by index, with the folder at 0, the program
  // at 1, the helper at 2 and the engine at 3. The helper is packed as 0700 so that a later 0755
  // can only come from the installer.
  return {{.kind = ArchiveItem::Kind::kDirectory, .name = top + "/", .mode = 0755},
          file_item(top + "/rizuzavov", "new program " + version, 0755),
          file_item(top + "/rizuzavov-pdf-text", "new helper", 0700),
          file_item(top + "/llama/llama-server", "new server", 0755),
          file_item(top + "/RELEASE", version + "\n")};
}

// Every entry under `dir` (links not followed): kind, mode and contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by relative path, so two snapshots compare equal whatever order the folder was walked
  // in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // st_mode holds the file type as well as the permissions, so a folder turned into a link shows
    // up as a change.
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += ":" + read_text(entry.path());
    if (S_ISLNK(st.st_mode)) value += ":" + fs::read_symlink(entry.path()).string();
    out[fs::relative(entry.path(), dir).string()] = value;
  }
  return out;
}

// The server's thread reads body_, status_ and chunked_ without a lock, so tests change them only
// while no install is running.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent folder "opt" holds nothing else, so a forgotten unpacking folder is noticed by
    // counting or by a snapshot.
    program_ = dir_.path() / "opt" / "rizuzavov";
    fs::create_directories(program_ / "llama");
    // The old release has no PDF text helper. check_program_dir asks only for RELEASE, so this
    // folder is still accepted, and a helper found later must come from the update.
    write_text(program_ / "rizuzavov", "old program");
    write_text(program_ / "llama" / "llama-server", "old server");
    write_text(program_ / "RELEASE", "0.1.1\n");
    caches_ = dir_.path() / "caches";
    host_.server().Get("/release.tar.gz", [this](const httplib::Request&, httplib::Response& res) { serve(res); });
    host_.start();
  }

  void serve(httplib::Response& res) {
    ++requests_;
    // Counted before waiting, so a test can see that the request has arrived while it is held. A
    // promise gives out its future only once, so a gated test can serve just one request.
    if (gate_) gate_->get_future().wait();
    if (status_ != 200) {
      res.status = status_;
      return;
    }
    // set_content declares the length; the chunked branch below leaves it out, which makes the
    // installer count the bytes itself.
    if (!chunked_) {
      res.set_content(body_, "application/gzip");
      return;
    }
    // Called again with a growing offset until done. A body of 5000 bytes goes out as 4096 and
    // then 904, and the second call ends it because 4096 + 4096 reaches 5000. It runs after
    // serve() has returned, so it captures only the fixture.
    res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
      if (offset < body_.size()) sink.write(body_.data() + offset, std::min<size_t>(body_.size() - offset, 4096));
      if (offset + 4096 >= body_.size()) sink.done();
      return true;
    });
  }

  // Packs the items, serves the archive, and answers the found update with
  // the signature `by` made over exactly the served bytes.
  FoundUpdate publish(const std::vector<ArchiveItem>& items, const MinisignSigner& by = signer(), bool legacy = false) {
    const fs::path archive = dir_.path() / "release.tar.gz";
    // One test may publish many times, so the previous archive is cleared first.
    fs::remove(archive);
    testing::write_tar_gz(archive, items);
    body_ = read_text(archive);
    // The update is 0.1.2 whatever the items contain, which lets a case pack a RELEASE with
    // another version.
    FoundUpdate update{"0.1.2", "0.1.1", "", host_.url("/release.tar.gz"), {}};
    update.signature = *parse_minisign_signature(by.sign(body_, "version:0.1.2", legacy));
    return update;
  }

  Status install(const FoundUpdate& update, uint64_t limit = kMaxUpdateBytes) {
    InstallPlace place{program_, caches_};
    place.max_download_bytes = limit;
    const InstallEvents events{
        .started =
            [this](std::optional<uint64_t> n) { events_.push_back("Started " + (n ? std::to_string(*n) : "-")); },
        .progress = [this](uint64_t n) { received_ += n; },
        .finished = [this] { events_.push_back("Finished"); },
    };
    auto http = platform::HttpClient::build({});
    // The key is the shared signer's, so an archive published with another signer must be refused.
    return install_update(update, *parse_minisign_key(signer().pubkey()), place, **http, events);
  }

  // The limit has to be passed in; setting limit_ alone does not change an install.
  std::string failure(const FoundUpdate& update, uint64_t limit = kMaxUpdateBytes) {
    auto done = install(update, limit);
    return done ? "installed" : to_string(done.error());
  }

  // A missing folder counts as empty, since SetUp does not create the caches and an early refusal
  // never gets that far.
  bool caches_empty() const { return !fs::exists(caches_) || fs::is_empty(caches_); }

  TempDir dir_;
  fs::path program_;
  fs::path caches_;
  LoopbackServer host_;
  std::string body_;
  int status_ = 200;
  bool chunked_ = false;
  // Empty unless a test wants to hold the download; serve() then answers at once.
  std::optional<std::promise<void>> gate_;
  uint64_t limit_ = kMaxUpdateBytes;
  std::atomic<int> requests_{0};
  std::vector<std::string> events_;
  uint64_t received_ = 0;
};

TEST_F(UpdateInstall, ReplacesTheProgramFolderAndLeavesNothingBehind) {
  // The second round installs 0.1.2 over 0.1.2, which works because install_update does not
  // compare versions.
  for (bool legacy : {false, true}) {
    events_.clear();
    received_ = 0;
    const FoundUpdate update = publish(release(), signer(), legacy);
    ASSERT_EQ(failure(update), "installed") << legacy;
    EXPECT_EQ(read_text(program_ / "rizuzavov"), "new program 0.1.2");
    EXPECT_EQ(read_text(program_ / "llama" / "llama-server"), "new server");
    EXPECT_EQ(read_text(program_ / "rizuzavov-pdf-text"), "new helper");
    // Packed as 0700 and widened by settle_tree.
    EXPECT_EQ(fs::status(program_ / "rizuzavov-pdf-text").permissions(), fs::perms(0755));
    EXPECT_EQ(read_text(program_ / "RELEASE"), "0.1.2\n");
    EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(program_ / "rizuzavov").permissions(), fs::perms(0755));
    EXPECT_EQ(events_, (std::vector<std::string>{"Started " + std::to_string(body_.size()), "Finished"}));
    EXPECT_EQ(received_, body_.size());
    // Only the program folder beside it, and no download left.
    EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(caches_empty());
  }
}

TEST_F(UpdateInstall, AReleaseWithoutItsOwnFolderIsInstalledToo) {
  chunked_ = true;
  // Without a top folder the unpacking folder itself is the release. This RELEASE also lacks the
  // final newline, which makes no difference because the text is trimmed.
  const FoundUpdate update =
      publish({file_item("rizuzavov", "flat program", 0755), file_item("rizuzavov-pdf-text", "flat helper", 0755),
               file_item("llama/llama-server", "flat server", 0755), file_item("RELEASE", "0.1.2")});
  ASSERT_EQ(failure(update), "installed");
  EXPECT_EQ(read_text(program_ / "rizuzavov"), "flat program");
  EXPECT_EQ(read_text(program_ / "rizuzavov-pdf-text"), "flat helper");
  // Here the program folder is the former private unpacking folder, so its mode has to be widened
  // or other users could not run the program.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  // A chunked answer declares no length, so the started event carries none.
  EXPECT_EQ(events_.front(), "Started -");
  EXPECT_EQ(received_, body_.size());
}

TEST_F(UpdateInstall, LeftoversOfAnInstallCutShortAreRemovedButNotThroughLinks) {
  const fs::path opt = program_.parent_path();
  // Matches the prefix that staging_prefix builds from the folder name "rizuzavov", as an
  // interrupted install would leave it.
  write_text(opt / ".rizuzavov.update-Ab12Cd" / "rizuzavov", "half unpacked");
  write_text(dir_.path() / "elsewhere" / "keep", "keep");
  // The name matches too, but the cleanup tests the entry with lstat and passes over links, so
  // neither the link nor its target is touched.
  fs::create_directory_symlink(dir_.path() / "elsewhere", opt / ".rizuzavov.update-Link01");
  // Another program's folder, outside the prefix.
  write_text(opt / ".other.update-Ab12Cd" / "keep", "keep");
  ASSERT_EQ(failure(publish(release())), "installed");
  EXPECT_FALSE(fs::exists(opt / ".rizuzavov.update-Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(opt / ".rizuzavov.update-Link01"));
  EXPECT_EQ(read_text(dir_.path() / "elsewhere" / "keep"), "keep");
  EXPECT_TRUE(fs::exists(opt / ".other.update-Ab12Cd" / "keep"));
}

TEST_F(UpdateInstall, EachRefusalLeavesTheProgramUntouched) {
  const std::string top = kTop;
  const MinisignSigner other;
  struct Case {
    std::string name;
    // Run inside the loop rather than while the table is built, because it changes fixture state
    // that is reset before each case.
    std::function<FoundUpdate()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a flipped archive byte",
       [&] {
         FoundUpdate u = publish(release());
         // Flipped after signing and without changing the length, so the download succeeds and the
         // signature check is what refuses it.
         body_[body_.size() / 2] ^= 0x01;
         return u;
       },
       "the update's signature is invalid"},
      {"another key's signature", [&] { return publish(release(), other); }, "the update was signed with another key"},
      {"a declared length over the limit",
       [&] {
         // The declared length is over 100, so the answer is refused at its head.
         limit_ = 100;
         return publish(release());
       },
       "the update archive exceeds the size limit"},
      {"more bytes than the limit without a declared length",
       [&] {
         // With no declared length the refusal comes from the running total of received pieces.
         limit_ = 100;
         chunked_ = true;
         return publish(release());
       },
       "the update archive exceeds the size limit"},
      {"an entry ../x",
       [&] {
         // This archive is properly signed, as in the cases after it, so the refusal has to come
         // from unpacking and not from the signature.
         auto items = release();
         items.push_back(file_item("../x", "x"));
         return publish(items);
       },
       "archive entry escapes the install directory"},
      {"an entry /x",
       [&] {
         auto items = release();
         items.push_back(file_item("/x", "x"));
         return publish(items);
       },
       "archive entry escapes the install directory"},
      {"a symbolic link out of its folder",
       [&] {
         auto items = release();
         items.push_back(link_item(top + "/llama/evil", "../../../../etc/passwd"));
         return publish(items);
       },
       "archive contains a symbolic link"},
      {"a hard link",
       [&] {
         auto items = release();
         // The target lies inside the release; the entry is refused for its kind, not for where it
         // points.
         items.push_back({.kind = ArchiveItem::Kind::kHardlink, .name = top + "/again", .link = top + "/RELEASE"});
         return publish(items);
       },
       "archive contains an entry that is not a file or folder"},
      {"no rizuzavov",
       [&] {
         auto items = release();
         // The top folder is still the only entry, so release_root accepts it and check_release
         // reports the missing program.
         items.erase(items.begin() + 1);
         return publish(items);
       },
       "the update archive holds no rizuzavov program"},
      {"no PDF text helper",
       [&] {
         auto items = release();
         items.erase(items.begin() + 2);
         return publish(items);
       },
       "the update archive holds no rizuzavov-pdf-text program"},
      {"no engine",
       [&] {
         auto items = release();
         items.erase(items.begin() + 3);
         return publish(items);
       },
       "the update archive holds no llama/llama-server program"},
      {"RELEASE naming another version", [&] { return publish(release("0.1.3")); },
       "the update's RELEASE does not name version 0.1.2"},
      {"a download failure",
       [&] {
         status_ = 404;
         return publish(release());
       },
       "the update download answered 404"},
      {"nothing listening",
       [&] {
         FoundUpdate u = publish(release());
         u.url = "http://127.0.0.1:9/release.tar.gz";
         return u;
       },
       "http: "},
  };
  // One snapshot serves all cases, since each must leave the folder exactly as it found it. It
  // covers the parent as well, so leftover unpacking folders count as a change.
  const auto before = snapshot(dir_.path() / "opt");
  for (const auto& c : cases) {
    limit_ = kMaxUpdateBytes;
    chunked_ = false;
    status_ = 200;
    const FoundUpdate update = c.arrange();
    // Read in a statement after arrange(), which may have lowered limit_.
    const std::string got = failure(update, limit_);
    // Only the start is compared, because the connection failure is pinned no further than its
    // "http: " prefix.
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
    EXPECT_EQ(snapshot(dir_.path() / "opt"), before) << c.name;
    EXPECT_TRUE(caches_empty()) << c.name;
  }
}

TEST_F(UpdateInstall, AFolderWithoutReleaseIsRefusedBeforeAnyRequest) {
  fs::remove(program_ / "RELEASE");
  const auto before = snapshot(dir_.path() / "opt");
  EXPECT_EQ(failure(publish(release())),
            "this program was not installed from a release archive, so it cannot replace itself");
  // The archive was published and ready, so zero requests shows that the folder is checked before
  // the download.
  EXPECT_EQ(requests_, 0);
  EXPECT_EQ(snapshot(dir_.path() / "opt"), before);
  EXPECT_TRUE(caches_empty());
}

TEST_F(UpdateInstall, ASecondInstallWhileOneRunsIsRefused) {
  const FoundUpdate update = publish(release());
  // Has to exist before the first request, or serve() would not wait.
  gate_.emplace();
  const auto before = snapshot(dir_.path() / "opt");
  // The async policy is needed: a deferred task would not start before get(), and the loop below
  // would spin forever.
  auto first = std::async(std::launch::async, [&] { return failure(update); });
  while (requests_ == 0) std::this_thread::yield();  // the first one is downloading
  // These checks are EXPECT on purpose of order: returning early would destroy the future, which
  // waits for an install still held at the gate. The second call fails at the slot, before any
  // request.
  EXPECT_EQ(failure(update), kInstallRunning);
  EXPECT_EQ(requests_, 1);
  // Still equal although an install is running, because the unpacking folder is created only after
  // the download has been verified.
  EXPECT_EQ(snapshot(dir_.path() / "opt"), before);
  gate_->set_value();
  EXPECT_EQ(first.get(), "installed");
  EXPECT_EQ(read_text(program_ / "RELEASE"), "0.1.2\n");
}

}  // namespace
}  // namespace zedevared_uzo::shell
