/*
 * Runs one update from end to end against a local HTTP server: check, install, then close. The
 * server offers a signed archive and a manifest pointing to it, and the service replaces a program
 * folder in a temporary directory. The "rid" from the check's answer links the three requests, so
 * their order matters. Answers come from worker threads, so a link object collects them and the
 * test blocks until they arrive.
 */
#include "shell/updater_service.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/json.h"
#include "support/archive_writer.h"
#include "support/loopback_server.h"
#include "support/minisign_signer.h"
#include "support/test_profile.h"

namespace zedevared_uzo::shell {
namespace {

using testing::file_item;
using testing::read_text;
using testing::write_text;

// Keeps the channel events a call sends and hands over its answer.
class AnswerLink final : public PageLink {
 public:
  void deliver(uint64_t, uint64_t, uint64_t, std::string json_text) override {
    std::lock_guard lock(mutex_);
    // Events arrive on a worker thread while the test's thread may read the list, hence the lock
    // here and in events().
    events_.push_back(Json::parse(json_text));
  }
  void end_channel(uint64_t, uint64_t, uint64_t) override {}
  // A promise takes one value and gives out one future, so each link serves a single request and a
  // single wait().
  void answer(uint64_t, uint64_t, std::string envelope) override { answer_.set_value(Json::parse(envelope)); }

  Json wait() { return answer_.get_future().get(); }
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> events_;
  std::promise<Json> answer_;
};

// Sends one request to the service and waits for its answer.
Json ask(UpdaterService& service, const std::string& operation, Json args, std::vector<Json>* events = nullptr) {
  auto link = std::make_shared<AnswerLink>();
  {
    // The call is destroyed before the wait begins, so the job has to manage with the reply and
    // channel it captured.
    IpcCall call("plugin:updater|" + operation, std::move(args), link, 1, 0);
    service.updater(operation, call);
  }
  Json answer = link->wait();
  // The events are read after the answer because the install sends them before it replies; read
  // earlier, the list could be incomplete.
  if (events != nullptr) *events = link->events();
  return answer;
}

TEST(UpdaterServiceTest, InstallsTheCheckedUpdateWithProgressAndNamesTheNewProgram) {
  const testing::TempDir dir;
  const fs::path program = dir.path() / "rizuzavov";
  fs::create_directories(program);
  write_text(program / "rizuzavov", "old");
  write_text(program / "RELEASE", "0.1.1\n");
  const testing::MinisignSigner signer;
  testing::write_tar_gz(dir.path() / "release.tar.gz",
                        {file_item("rizuzavov", "new", 0755), file_item("rizuzavov-pdf-text", "new helper", 0755),
                         file_item("llama/llama-server", "new server", 0755), file_item("RELEASE", "0.1.2\n")});
  // The archive is read back so that the bytes signed are exactly the bytes served.
  const std::string archive = read_text(dir.path() / "release.tar.gz");

  testing::LoopbackServer host;
  std::string manifest;
  host.server().Get("/updates/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  host.server().Get("/release.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/gzip");
  });
  host.start();
  // The handler refers to this string, so filling it after the server starts is enough, provided
  // it happens before the first check.
  manifest = Json{{"version", "0.1.2"},
                  {"notes", "Fixes"},
                  {"url", host.url("/release.tar.gz")},
                  {"signature", signer.sign(archive, "version:0.1.2")}}
                 .dump();

  UpdaterService service(UpdaterSettings{{host.url("/updates/latest.json")}, signer.pubkey()}, "0.1.1",
                         InstallPlace{program, dir.path() / "caches"});
  const Json found = ask(service, "check", Json::object());
  ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
  EXPECT_EQ(found["value"]["version"], "0.1.2");
  // A check alone must not name a program to restart; only a finished install does.
  EXPECT_FALSE(service.restart_program());

  std::vector<Json> events;
  const Json installed = ask(service, "download_and_install",
                             Json{{"rid", found["value"]["rid"]}, {"onEvent", {{"__channel__", 7u}}}}, &events);
  ASSERT_TRUE(installed["ok"].get<bool>()) << installed.dump();
  // The least possible is one Started, one Progress and one Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  uint64_t received = 0;
  // Skips the first and last events: with three events only index 1 is read as progress. The chunk
  // lengths must add up to the whole archive.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(received, archive.size());
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  EXPECT_EQ(read_text(program / "rizuzavov"), "new");
  EXPECT_EQ(service.restart_program(), program / "rizuzavov");

  // The handle is gone once released.
  auto link = std::make_shared<AnswerLink>();
  // A close is answered on the calling thread, so there is nothing to wait for before the next
  // request.
  IpcCall close("plugin:resources|close", Json{{"rid", found["value"]["rid"]}}, link, 2, 0);
  service.resources("close", close);
  // The lookup fails before any download starts, so this request needs no channel.
  EXPECT_EQ(ask(service, "download_and_install", Json{{"rid", found["value"]["rid"]}})["error"]["message"],
            "the update is no longer held; check for updates again");
}

}  // namespace
}  // namespace zedevared_uzo::shell
