// install_gpu_engine through the dispatcher, against a loopback archive host:
// the refusals before any request, the size and digest checks, the install
// and switch, one install at a time; then the real engine run from the
// installed folder.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <future>
#include <sstream>

#include "app/state.h"
#include "commands/command_table.h"
#include "core/log.h"
#include "db/settings.h"
#include "models/engine_install.h"
#include "models/hardware.h"
#include "support/archive_writer.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/model_host.h"
#include "support/real_engine.h"
#include "support/sha256_hex.h"
#include "support/test_profile.h"
#include "support/tiny_gguf.h"

namespace zedevared_uzo::commands {
namespace {

namespace fs = std::filesystem;
using app::Answered;
using app::CommandHarness;
using testing::ArchiveItem;
using testing::ModelHost;
using namespace std::chrono_literals;

using zedevared_uzo::testing::kFakeEngine;
using zedevared_uzo::testing::real_engine_path;
// This name is the last part of the served path, the key of the digest table and a part of the
// expected error texts. Its release number also stands in the path served below and in the VERSION
// labels the tests write and expect, so a change of release has to touch all of them.
const std::string kAsset = "llama-b11905-bin-ubuntu-vulkan-x64.tar.gz";
// 80 × 1,048,576 bytes. An archive of exactly this length still passes the size check; one byte
// more is refused.
constexpr uint64_t kLimit = 83'886'080;

using zedevared_uzo::testing::sha256_hex;

// Fixed figures in place of the real computer's, so that the outcome does not depend on where the
// tests run. The third memory figure is the share in use: (16 − 12) / 16 = 25 percent.
models::HardwareFigures figures() {
  models::HardwareFigures f;
  f.memory = platform::MemoryStatus{16 * models::kGiB, 12 * models::kGiB, 25};
  f.logical_cores = 8;
  f.counted_cores = 4;
  f.cpu_brand = "Test CPU";
  return f;
}

// A release archive as the publisher lays it out: the server and its
// libraries under build/bin, a licence beside them; a read-me and a library
// at the top level, which are not the server's folder.
std::string release_archive(const fs::path& server, const fs::path& scratch) {
  const fs::path path = scratch / "release.tar.gz";
  testing::write_tar_gz(path, {
                                  {.kind = ArchiveItem::Kind::kDirectory, .name = "build/bin/", .mode = 0755},
                                  {.name = "build/bin/llama-server", .source = server, .mode = 0755},
                                  testing::link_item("build/bin/libllama.so", "libllama.so.0"),
                                  testing::file_item("build/bin/libllama.so.0", "library"),
                                  testing::file_item("build/bin/LICENSE-curl", "licence"),
                                  testing::file_item("build/bin/llama-cli", "cli", 0755),
                                  testing::file_item("README.md", "read me"),
                                  testing::file_item("libtop.so", "top level"),
                              });
  // Read before the file is removed, as the host serves its body from memory.
  std::string bytes = testing::read_text(path);
  fs::remove(path);
  return bytes;
}

// Holds a command harness whose engine source points at a loopback host. A test calls serve and
// use_cpu_build first, then install, and compares the answer with the request count, the engine's
// configuration and the files on disk.
class GpuInstallTest : public ::testing::Test {
 protected:
  // The backend given here is what the pinned probe reports; a derived fixture passes another one
  // to change the computer the command sees.
  explicit GpuInstallTest(models::GpuBackend backend = models::GpuBackend::kVulkan)
      : pinned_(figures(), models::GpuProbe{"Test GPU", backend}) {}

  // Serves `body` as the release archive, trusted under `digest`.
  void serve(std::string body, std::optional<std::string> digest = std::nullopt) {
    // The old host goes before a new one starts. Each host counts its own requests, so requests()
    // begins again with every call of serve.
    host_.reset();
    // Has to come before the next line moves body away. A test passes its own digest to make the
    // trusted value differ from the served bytes.
    const std::string trusted = digest.value_or(sha256_hex(body));
    host_ = std::make_unique<ModelHost>(std::move(body), "/releases/b11905/" + kAsset);
    // Only the part before the release folder: the command has to add the release and the asset
    // name itself to reach the path the host serves.
    h_.state().gpu_source.endpoint = host_->url("/releases/");
    h_.state().gpu_source.assets = Json{{kAsset, trusted}};
  }
  // Starts without a CPU fallback (nullopt), so that a cpu_binary seen after an install was put
  // there by the install.
  void use_cpu_build(const fs::path& binary) {
    h_.state().engine->set_config({binary, std::nullopt, models::EngineBackend::kCpu});
  }
  Answered install() { return h_.call("install_gpu_engine").answer; }
  // An answer of another kind is recorded as a failure here, and the caller's comparison then
  // fails as well.
  std::string error_of(const Answered& a) {
    EXPECT_EQ(a.kind, Answered::Kind::kError) << a.value.dump();
    return a.value.value("message", "");
  }
  size_t requests() const { return host_ ? host_->requests() : 0; }
  // The profile's caches and root hold nothing of an install.
  void expect_no_leftovers() {
    // For a missing folder is_empty sets the error code and answers false; the second condition
    // accepts that case, so an absent caches folder counts as empty.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(h_.state().caches_dir, ec) || !fs::exists(h_.state().caches_dir));
    EXPECT_FALSE(fs::exists(h_.paths().root / ".engine.incoming"));
    EXPECT_FALSE(fs::exists(h_.paths().root / ".engine.backup"));
  }
  fs::path engine_dir() const { return h_.paths().root / "engine"; }

  // Declared before the harness, so the figures are pinned before the application state is built
  // and stay pinned until after it is destroyed.
  models::ScopedHardwareFigures pinned_;
  CommandHarness h_{command_table()};
  testing::TempDir scratch_;
  std::unique_ptr<ModelHost> host_;
};

// The same fixture on a computer whose probe finds no graphics backend.
class NoGpuInstallTest : public GpuInstallTest {
 protected:
  NoGpuInstallTest() : GpuInstallTest(models::GpuBackend::kCpu) {}
};

TEST_F(NoGpuInstallTest, AComputerWithoutAGraphicsBackendMakesNoRequest) {
  // The archive and its digest are in order, so the refusal can only come from the backend.
  serve(release_archive(kFakeEngine, scratch_.path()));
  use_cpu_build(kFakeEngine);
  EXPECT_EQ(error_of(install()), "gpu_unavailable: this computer has no optional GPU engine");
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(h_.state().engine->config().binary, kFakeEngine);
}

TEST_F(GpuInstallTest, AnInstalledBuildIsUsedWithoutARequest) {
  serve(release_archive(kFakeEngine, scratch_.path()));
  use_cpu_build(kFakeEngine);
  // Plain text and no program: the label in VERSION beside it is what makes the command take this
  // build as installed.
  testing::write_text(engine_dir() / "llama-server", "installed");
  // White space around the label is ignored, be it the final newline or padding on both sides.
  for (const char* label : {"b11905-vulkan-linux-x64\n", "  b11905-vulkan-linux-x64  "}) {
    testing::write_text(engine_dir() / "VERSION", label);
    const Answered a = install();
    ASSERT_EQ(a.kind, Answered::Kind::kOk) << a.value.dump();
    EXPECT_EQ(a.value["binary"], (engine_dir() / "llama-server").string());
    EXPECT_EQ(a.value["backend"], "vulkan");
  }
  EXPECT_EQ(requests(), 0u);
  // The second call began with the installed build already in use. The fallback must still be the
  // CPU build and not the installed build itself.
  EXPECT_EQ(h_.state().engine->config().cpu_binary, kFakeEngine);
}

TEST_F(GpuInstallTest, OnlyAWellFormedTrustedDigestLeadsToARequest) {
  use_cpu_build(kFakeEngine);
  const std::string archive = release_archive(kFakeEngine, scratch_.path());
  // The shipped document has no digests yet.
  serve(archive);
  // Without any table of digests the answer is the same as for a malformed digest.
  h_.state().gpu_source.assets.reset();
  EXPECT_EQ(error_of(install()), "engine_integrity: no trusted SHA-256 for " + kAsset);
  // One hex digit too few and one too many, 63 and 65 in place of the 64 of a SHA-256. Both are
  // refused on their form, before a request.
  for (const std::string& digest : {sha256_hex(archive).substr(1), sha256_hex(archive) + "0"}) {
    serve(archive, digest);
    EXPECT_EQ(error_of(install()), "engine_integrity: no trusted SHA-256 for " + kAsset);
    EXPECT_EQ(requests(), 0u);
  }
  std::string upper = sha256_hex(archive);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. An upper-case digest must be accepted as equal to the lower-case one computed from
  // the download.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve(archive, upper);
  const Answered a = install();
  ASSERT_EQ(a.kind, Answered::Kind::kOk) << a.value.dump();
  EXPECT_EQ(requests(), 1u);
}

TEST_F(GpuInstallTest, TheSizeLimitHoldsForDeclaredAndCountedLengths) {
  use_cpu_build(kFakeEngine);
  // Exactly the limit passes the size check (and then is no archive).
  serve(std::string(kLimit, 'x'));
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is the archive reader's own text.
  EXPECT_EQ(error_of(install()).rfind("engine_integrity: could not read the engine archive: ", 0), 0u);
  expect_no_leftovers();
  // One byte more is refused on its declared length, before the body: the
  // host closes the connection at once, which a body count would not reach.
  serve(std::string(kLimit + 1, 'x'));
  host_->set({.drop_after = 0});
  EXPECT_EQ(error_of(install()), "engine_integrity: engine archive exceeds the size limit");
  expect_no_leftovers();
  // ...and, undeclared, on the running count.
  host_->set({.send_length = false});
  EXPECT_EQ(error_of(install()), "engine_integrity: engine archive exceeds the size limit");
  expect_no_leftovers();
  EXPECT_EQ(h_.state().engine->config().binary, kFakeEngine);
}

TEST_F(GpuInstallTest, FailedDownloadsAndArchivesLeaveNothing) {
  use_cpu_build(kFakeEngine);
  const std::string archive = release_archive(kFakeEngine, scratch_.path());
  serve(archive);
  host_->set({.status = 404});
  const std::string not_found = error_of(install());
  // Only the prefix is compared, as the rest of the text depends on the failed request.
  EXPECT_EQ(not_found.rfind("http: ", 0), 0u) << not_found;
  expect_no_leftovers();

  std::string flipped = archive;
  // One changed bit leaves the length as it was, so nothing but the digest comparison can notice
  // it.
  flipped[flipped.size() / 2] ^= 0x01;
  serve(flipped, sha256_hex(archive));
  EXPECT_EQ(error_of(install()), "engine_integrity: downloaded engine archive did not match the trusted SHA-256");
  expect_no_leftovers();

  // A well-formed archive whose digest matches, as serve computes it from these bytes. It passes
  // the digest check and is refused only for lacking the server.
  testing::write_tar_gz(scratch_ / "no-server.tar.gz", {testing::file_item("build/bin/libllama.so", "lib")});
  serve(testing::read_text(scratch_ / "no-server.tar.gz"));
  EXPECT_EQ(error_of(install()), "engine_integrity: llama-server not found in " + kAsset);
  expect_no_leftovers();
  EXPECT_FALSE(fs::exists(engine_dir() / "llama-server"));
  EXPECT_EQ(h_.state().engine->config().binary, kFakeEngine);
}

TEST_F(GpuInstallTest, InstallsAndSwitchesWithTheCpuBuildAsFallback) {
  use_cpu_build(kFakeEngine);
  // An older build is replaced.
  testing::write_text(engine_dir() / "llama-server", "old");
  // The label differs from the wanted one in the release number alone (b11904, not b11905), which
  // is enough to make the command download.
  testing::write_text(engine_dir() / "VERSION", "b11904-vulkan-linux-x64\n");
  serve(release_archive(kFakeEngine, scratch_.path()));
  const Answered a = install();
  ASSERT_EQ(a.kind, Answered::Kind::kOk) << a.value.dump();
  EXPECT_EQ(a.value["binary"], (engine_dir() / "llama-server").string());
  EXPECT_EQ(a.value["backend"], "vulkan");
  EXPECT_EQ(a.value["ready"], true);
  const models::EngineConfig config = h_.state().engine->config();
  EXPECT_EQ(config.binary, engine_dir() / "llama-server");
  // The binary in use before the install becomes the fallback.
  EXPECT_EQ(config.cpu_binary, kFakeEngine);
  EXPECT_EQ(testing::read_text(engine_dir() / "llama-server"), testing::read_text(kFakeEngine));
  EXPECT_EQ(testing::read_text(engine_dir() / "VERSION"), "b11905-vulkan-linux-x64\n");
  // In the archive this name is a link to libllama.so.0, so reading "library" through it shows
  // that the link and its target were both installed.
  EXPECT_EQ(testing::read_text(engine_dir() / "libllama.so"), "library");
  // llama-cli lies in the server's own folder and is still left out, so being beside the server is
  // not enough to be installed.
  EXPECT_FALSE(fs::exists(engine_dir() / "llama-cli"));
  EXPECT_FALSE(fs::exists(engine_dir() / "README.md"));
  EXPECT_FALSE(fs::exists(engine_dir() / "libtop.so"));
  expect_no_leftovers();
}

TEST_F(GpuInstallTest, ConcurrentCallsMakeOneRequest) {
  use_cpu_build(kFakeEngine);
  serve(release_archive(kFakeEngine, scratch_.path()));
  // The async policy forces a thread of its own; the default policy may defer the call until get
  // and so run the two one after the other.
  auto first = std::async(std::launch::async, [&] { return install(); });
  auto second = std::async(std::launch::async, [&] { return install(); });
  for (auto* call : {&first, &second}) {
    const Answered a = call->get();
    ASSERT_EQ(a.kind, Answered::Kind::kOk) << a.value.dump();
    EXPECT_EQ(a.value["backend"], "vulkan");
  }
  // However the two calls interleave, the later one has to find the build of the earlier one and
  // use it without a download.
  EXPECT_EQ(requests(), 1u);
}

using testing::LogCapture;

// The real engine with the tiny model, started from the installed folder.
class RealGpuInstallTest : public GpuInstallTest {
 protected:
  // In SetUp and not in the constructor, because the ASSERT macros return from the function they
  // stand in, which a constructor does not allow.
  void SetUp() override {
    RZ_REQUIRE_REAL_ENGINE();
    use_cpu_build(real_engine_path());
    testing::write_tiny_gguf(h_.state().models_dir / "tiny@F32.gguf", testing::TinyModelKind::kReply);
    ASSERT_TRUE(db::store_setting(h_.state().db, "activeModel", "tiny@F32"));
  }
  // Sends one message in a new conversation; the stored reply.
  std::string reply() {
    // A new conversation for each call, so no earlier message is part of the prompt.
    const auto created = h_.call("create_conversation");
    const std::string id = created.answer.value["id"].get<std::string>();
    const auto r = h_.call_json(
        "send_message", Json{{"conversationId", id}, {"content", "Say hello."}, {"onEvent", Json{{"__channel__", 1}}}},
        testing::kRealEngineAnswerWait);
    EXPECT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
    // The last event carries the finished message. Without events the result is empty and the
    // caller's comparison fails, where back() would be undefined.
    return r.events.empty() ? "" : r.events.back()["message"].value("content", "");
  }
  // The command line of the running chat server.
  std::vector<std::string> chat_server_argv() {
    // No running chat server gives an empty list, which callers check before they read argv[0].
    const auto pid = h_.state().engine->server_pid(models::ServerRole::kChat);
    if (!pid) return {};
    const std::string raw = testing::read_text("/proc/" + std::to_string(*pid) + "/cmdline");
    std::vector<std::string> argv;
    std::stringstream in(raw);
    // In /proc a command line is stored with a NUL byte after each argument, so NUL is the
    // separator here.
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    return argv;
  }
};

TEST_F(RealGpuInstallTest, TheInstalledBuildServesWithFullOffload) {
  serve(release_archive(real_engine_path(), scratch_.path()));
  const Answered a = install();
  ASSERT_EQ(a.kind, Answered::Kind::kOk) << a.value.dump();
  EXPECT_EQ(reply(), testing::kTinyModelReply);
  const std::vector<std::string> argv = chat_server_argv();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], (engine_dir() / "llama-server").string());
  // The option and its value are separate arguments; the value is the entry after the option.
  const auto ngl = std::find(argv.begin(), argv.end(), "-ngl");
  ASSERT_NE(ngl, argv.end());
  EXPECT_EQ(*(ngl + 1), "99");

  // The next start of the application adopts the installed build.
  LogCapture log;
  // The log capture has to exist before this call, as the message looked for is written during it.
  models::startup_engine_check(h_.paths().root, *h_.state().engine, models::EngineBackend::kVulkan);
  EXPECT_NE(log.text().find("using the already installed vulkan engine"), std::string::npos) << log.text();
  EXPECT_EQ(h_.state().engine->config().binary, engine_dir() / "llama-server");
}

TEST_F(RealGpuInstallTest, ABuildThatExitsAtOnceFallsBackToTheCpuBuild) {
  // A script that ends at once with a failure. The install itself succeeds with it, so the fault
  // shows only when the first message starts the server.
  testing::write_text(scratch_ / "exits" / "llama-server", "#!/bin/sh\nexit 1\n");
  serve(release_archive(scratch_ / "exits" / "llama-server", scratch_.path()));
  ASSERT_EQ(install().kind, Answered::Kind::kOk);
  LogCapture log;
  EXPECT_EQ(reply(), testing::kTinyModelReply);
  EXPECT_NE(log.text().find("graphics engine failed, retrying on the CPU build"), std::string::npos) << log.text();
  // The fallback changes the reported backend too, not just the process that gave this one reply.
  EXPECT_EQ(h_.call("get_engine_status").answer.value["backend"], "cpu");
  const std::vector<std::string> argv = chat_server_argv();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], real_engine_path().string());
}

}  // namespace
}  // namespace zedevared_uzo::commands
