#include "commands/model_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/state.h"
#include "commands/command_table.h"
#include "commands/knowledge_commands.h"
#include "commands/knowledge_test_provider.h"
#include "db/documents.h"
#include "db/settings.h"
#include "models/catalog_store.h"
#include "models/download.h"
#include "models/engine.h"
#include "models/hardware.h"
#include "platform/process.h"
#include "rag/store.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/model_host.h"
#include "support/sha256_hex.h"
#include "support/test_profile.h"

namespace zedevared_uzo::commands {
namespace {

namespace fs = std::filesystem;
using app::Answered;
using app::CommandHarness;
using testing::ModelHost;
using testing::read_text;
using testing::write_text;

using zedevared_uzo::testing::sha256_hex;

std::string model_bytes(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"].get<std::string>());
  return out;
}

// ---------------------------------------------------------------- parsers

// The refusal text of one parse, or none when the arguments parse.
template <auto Parse>
std::optional<std::string> refusal_of(const char* command, const char* args) {
  const app::IpcRequest request{command, Json::parse(args)};
  const auto parsed = Parse(app::ArgReader(command, request));
  if (parsed) return std::nullopt;
  return parsed.error().text;
}

// A bad argument is refused with the text of its first bad key.
TEST(ModelCommandParsersTest, BadArgumentsAreRefusedByKey) {
  struct Case {
    std::optional<std::string> (*parse)(const char*, const char*);
    const char* command;
    const char* args;
    const char* refusal;
  };
  const Case cases[] = {
      {refusal_of<parse_get_catalog>, "get_catalog", "{}",
       "invalid args `refresh` for command `get_catalog`: command get_catalog missing required key refresh"},
      {refusal_of<parse_get_catalog>, "get_catalog", R"({"refresh":"true"})",
       "invalid args `refresh` for command `get_catalog`: invalid type: string \"true\", expected a boolean"},
      {refusal_of<parse_import_model>, "import_model", R"({"path":null})",
       "invalid args `path` for command `import_model`: invalid type: null, expected a string"},
      {refusal_of<parse_delete_model>, "delete_model", R"({"key":4})",
       "invalid args `key` for command `delete_model`: invalid type: integer `4`, expected a string"},
      {refusal_of<parse_download_model>, "download_model", R"({"quant":"Q4","onEvent":{"__channel__":1}})",
       "invalid args `modelId` for command `download_model`: command download_model missing required key modelId"},
      {refusal_of<parse_download_model>, "download_model", R"({"modelId":"m","quant":["Q4"]})",
       "invalid args `quant` for command `download_model`: invalid type: sequence, expected a string"},
      {refusal_of<parse_download_model>, "download_model", R"({"modelId":"m","quant":"Q4","onEvent":"x"})",
       "invalid args `onEvent` for command `download_model`: invalid type: string \"x\", expected a string "
       "containing a channel reference"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.command, c.args), c.refusal) << c.command << " " << c.args;
}

// ---------------------------------------------------------------- catalog

// A catalog host that counts its requests and answers as told.
class CatalogHost {
 public:
  CatalogHost() {
    server_.server().Get("/catalog.json", [this](const httplib::Request&, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        ++requests_;
        answer = answer_;
      }
      if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
    server_.start();
  }
  ~CatalogHost() { server_.stop(); }

  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url() const { return server_.url("/catalog.json"); }

 private:
  testing::LoopbackServer server_;
  std::mutex mutex_;
  int requests_ = 0;
  Answer answer_;
};

std::string catalog_text(uint32_t version, const std::string& default_chat = "remote-model") {
  models::Catalog c = models::parse_bundled_catalog();
  c.version = version;
  c.default_chat_model = default_chat;
  c.models.resize(1);
  c.models[0].id = "remote-model";
  return models::to_json(c).dump();
}

TEST(CatalogCommandsTest, RefreshWithoutAnAddressMakesNoRequest) {
  CatalogHost host;
  CommandHarness h(command_table());
  const uint32_t bundled = models::parse_bundled_catalog().version;

  const auto plain = h.call("get_catalog", R"({"refresh":true})");
  ASSERT_EQ(plain.answer.kind, Answered::Kind::kOk) << plain.answer.value.dump();
  EXPECT_EQ(plain.answer.value.dump(), models::to_json(models::parse_bundled_catalog()).dump());

  // The built-in default address is cleared and never fetched.
  ASSERT_TRUE(db::store_setting(h.state().db, "catalogUrl", fmt::format("  {} ", db::kDefaultCatalogUrl)));
  h.call("get_catalog", R"({"refresh":true})");
  EXPECT_EQ(db::get_setting_or_default(h.state().db, "catalogUrl"), "");
  EXPECT_EQ(host.requests(), 0);

  // The version rule between the cache and the built-in copy.
  write_text(h.state().catalog_path, catalog_text(bundled));
  EXPECT_EQ(h.call("get_catalog", R"({"refresh":true})").answer.value["version"], bundled);
  EXPECT_EQ(h.call("get_catalog", R"({"refresh":true})").answer.value["models"][0]["id"], "remote-model");
  write_text(h.state().catalog_path, catalog_text(bundled - 1));
  EXPECT_NE(h.call("get_catalog", R"({"refresh":true})").answer.value["models"][0]["id"], "remote-model");
  write_text(h.state().catalog_path, "{not json");
  EXPECT_EQ(h.call("get_catalog", R"({"refresh":false})").answer.value["version"], bundled);

  for (const char* args : {"{}", R"({"refresh":"true"})"}) {
    EXPECT_EQ(h.call("get_catalog", args).answer.kind, Answered::Kind::kRefused) << args;
  }
}

TEST(CatalogCommandsTest, FetchedCatalogIsStoredCachedAndReachesTheProvider) {
  CatalogHost host;
  CommandHarness h(command_table());
  const uint32_t bundled = models::parse_bundled_catalog().version;
  // An older remote document is used and cached all the same.
  const std::string older = catalog_text(bundled - 1);
  host.answer({200, older});
  ASSERT_TRUE(db::store_setting(h.state().db, "catalogUrl", " " + host.url() + "\n"));

  const auto r = h.call("get_catalog", R"({"refresh":true})");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk);
  EXPECT_EQ(r.answer.value["version"], bundled - 1);
  EXPECT_EQ(host.requests(), 1);
  EXPECT_EQ(db::get_setting_or_default(h.state().db, "catalogUrl"), host.url());
  EXPECT_EQ(read_text(h.state().catalog_path), older);
  EXPECT_EQ(h.state().local_provider->launch_settings().context_limits.count("remote-model"), 1u);
  // refresh false returns the stored catalog without a request.
  EXPECT_EQ(h.call("get_catalog", R"({"refresh":false})").answer.value["models"][0]["id"], "remote-model");
  EXPECT_EQ(host.requests(), 1);

  // The start-up refresh loads and stores the same way.
  host.answer({200, catalog_text(bundled - 1, "from-start-up")});
  startup_catalog_refresh(h.state());
  EXPECT_EQ(h.call("get_catalog", R"({"refresh":false})").answer.value["defaultChatModel"], "from-start-up");

  // Failures fall back without touching the cache: a cache older than the
  // built-in copy loses to it.
  const std::string cached = read_text(h.state().catalog_path);
  models::ScopedCatalogFetchTimeout short_limit(std::chrono::milliseconds(300));
  const CatalogHost::Answer cases[] = {
      {404, catalog_text(bundled + 5)},
      {200, R"({"version": 1})"},                                                    // valid JSON, not a catalog
      {200, std::string(models::kCatalogMaxBody, ' ') + catalog_text(bundled + 5)},  // too large to read
      {200, catalog_text(bundled + 5), std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    host.answer(c);
    const auto again = h.call("get_catalog", R"({"refresh":true})");
    EXPECT_EQ(again.answer.value["version"], bundled) << c.status;
    EXPECT_EQ(read_text(h.state().catalog_path), cached);
  }
}

// ---------------------------------------------------------------- downloads

constexpr size_t kModelSize = 300 * 1024;

struct DownloadFixture : ::testing::Test {
  DownloadFixture() : host(model_bytes(kModelSize)), h(command_table()) { use_catalog(host.url()); }
  // An embedding model's download starts a backfill on its own thread, which
  // uses the state until it ends.
  ~DownloadFixture() override { wait_for_embedding_backfills(); }

  void use_catalog(const std::string& url) {
    models::Catalog c;
    c.version = 1;
    c.default_chat_model = "tiny";
    const auto model = [&](std::string id, models::ModelKind kind, std::vector<models::ModelFile> files) {
      models::CatalogModel m;
      m.id = std::move(id);
      m.name = m.id;
      m.kind = kind;
      m.files = std::move(files);
      c.models.push_back(std::move(m));
    };
    const std::string digest = sha256_hex(host.body());
    std::string upper = digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    model("tiny", models::ModelKind::kChat,
          {{"Q4", url, kModelSize, upper, 1.0},
           {"Q8", url, kModelSize, std::nullopt, 1.0},
           {"BAD", url, kModelSize, std::string(64, '0'), 1.0},
           {"a:b", url, kModelSize, std::nullopt, 1.0}});
    model("other", models::ModelKind::kChat, {{"Q4", url, kModelSize, std::string(), 1.0}});
    // Sizes the host's file does not have, without a digest.
    model("sized", models::ModelKind::kChat,
          {{"SHORT", url, kModelSize + 100, std::nullopt, 1.0}, {"LONG", url, kModelSize - 100, std::string(), 1.0}});
    model("embed", models::ModelKind::kEmbedding,
          {{"F16", url, kModelSize, digest, 1.0}, {"SIZED", url, kModelSize + 1, std::nullopt, 1.0}});
    model("bad/id", models::ModelKind::kChat, {{"Q4", url, kModelSize, std::nullopt, 1.0}});
    store_catalog(h.state(), std::move(c));
  }

  CommandHarness::Result download(const std::string& id, const std::string& quant) {
    return h.call_json("download_model", {{"modelId", id}, {"quant", quant}, {"onEvent", {{"__channel__", 1}}}});
  }
  fs::path installed(const std::string& key) { return h.state().models_dir / (key + ".gguf"); }
  fs::path part(const std::string& key) { return h.state().models_dir / (key + ".gguf.part"); }
  std::string setting(const char* key) { return db::get_setting_or_default(h.state().db, key); }

  ModelHost host;
  CommandHarness h;
};

TEST_F(DownloadFixture, FullDownloadInstallsVerifiesAndChoosesTheFirstModel) {
  const auto r = download("tiny", "Q4");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_EQ(r.answer.value, "tiny@Q4");
  const auto t = types(r.events);
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(r.events.front().dump(), R"({"type":"progress","downloaded":0,"total":307200,"bytesPerSec":0.0})");
  EXPECT_EQ(r.events[1]["type"], "progress");  // the first chunk
  EXPECT_GT(r.events[1]["downloaded"].get<uint64_t>(), 0u);
  EXPECT_EQ(r.events[t.size() - 3].dump(),
            R"({"type":"progress","downloaded":307200,"total":307200,"bytesPerSec":0.0})");
  EXPECT_EQ(t[t.size() - 2], "verifying");
  EXPECT_EQ(r.events.back().dump(), R"({"type":"done","key":"tiny@Q4"})");
  EXPECT_EQ(read_text(installed("tiny@Q4")), host.body());
  EXPECT_FALSE(fs::exists(part("tiny@Q4")));
  EXPECT_EQ(setting("activeModel"), "tiny@Q4");

  // A second chat model leaves the choice alone, and needs no verifying
  // without a digest; an installed key answers at once.
  const auto second = download("other", "Q4");
  ASSERT_EQ(second.answer.kind, Answered::Kind::kOk);
  const auto second_types = types(second.events);
  EXPECT_EQ(std::count(second_types.begin(), second_types.end(), "verifying"), 0);
  EXPECT_EQ(setting("activeModel"), "tiny@Q4");
  const size_t before = host.requests();
  const auto again = download("tiny", "Q4");
  EXPECT_EQ(types(again.events), (std::vector<std::string>{"done"}));
  EXPECT_EQ(host.requests(), before);

  // An embedding model fills its own setting.
  ASSERT_EQ(download("embed", "F16").answer.kind, Answered::Kind::kOk);
  EXPECT_EQ(setting("embeddingModel"), "embed@F16");
  EXPECT_EQ(setting("activeModel"), "tiny@Q4");
}

TEST_F(DownloadFixture, ResumesARangeOrStartsOver) {
  const std::string& body = host.body();
  // 206 with and without a stated length: both append to the kept bytes.
  for (bool length : {true, false}) {
    fs::remove(installed("tiny@Q4"));
    write_text(part("tiny@Q4"), body.substr(0, 1000));
    host.set({.send_length = length});
    const auto r = download("tiny", "Q4");
    ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
    EXPECT_EQ(host.ranges_seen().back(), "bytes=1000-");
    EXPECT_EQ(r.events.front()["downloaded"], 1000);
    EXPECT_EQ(r.events.front()["total"], kModelSize);
    EXPECT_EQ(read_text(installed("tiny@Q4")), body);
  }

  // A server that ignores the range: the part is truncated.
  write_text(part("tiny@Q8"), std::string(1000, 'x'));
  host.set({.range = ModelHost::Range::kIgnore});
  auto r = download("tiny", "Q8");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_EQ(r.events.front()["downloaded"], 0);
  EXPECT_EQ(read_text(installed("tiny@Q8")), body);

  // An oversized part is dropped and fetched without a range.
  fs::remove(installed("tiny@Q8"));
  write_text(part("tiny@Q8"), body + "x");
  host.set({});
  r = download("tiny", "Q8");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk);
  EXPECT_EQ(host.ranges_seen().back(), "");
  EXPECT_EQ(read_text(installed("tiny@Q8")), body);

  // A complete part needs no request.
  fs::remove(installed("tiny@Q4"));
  write_text(part("tiny@Q4"), body);
  const size_t before = host.requests();
  r = download("tiny", "Q4");
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"verifying", "done"}));
  EXPECT_EQ(host.requests(), before);
  EXPECT_TRUE(fs::exists(installed("tiny@Q4")));
}

TEST_F(DownloadFixture, FailuresKeepOrDropThePartAsTheyShould) {
  const std::string& body = host.body();
  struct Case {
    const char* name;
    ModelHost::Behaviour behaviour;
    const char* quant;
    const char* code;
    bool part_kept;  // the 1000 bytes written before the call
    bool part_file;  // whether a part file remains at all
  };
  const Case cases[] = {
      {"404", {.status = 404}, "Q8", "http", true, true},
      {"416", {.status = 416}, "Q8", "http", true, true},
      {"dropped", {.range = ModelHost::Range::kIgnore, .drop_after = 5000}, "Q8", "http", false, true},
      {"short",
       {.range = ModelHost::Range::kIgnore, .send_length = false, .end_after = 5000},
       "Q8",
       "http",
       false,
       true},
      {"no content-range", {.range = ModelHost::Range::kNoContentRange}, "Q8", "http", false, false},
      {"wrong content-range", {.range = ModelHost::Range::kWrongContentRange}, "Q8", "http", false, false},
      {"digest mismatch", {}, "BAD", "checksum", false, false},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("tiny@") + c.quant;
    write_text(part(key), body.substr(0, 1000));
    host.set(c.behaviour);
    const auto r = download("tiny", c.quant);
    ASSERT_EQ(r.answer.kind, Answered::Kind::kError) << c.name;
    EXPECT_EQ(r.answer.value["code"], c.code) << c.name << r.answer.value.dump();
    ASSERT_FALSE(r.events.empty()) << c.name;
    EXPECT_EQ(r.events.back()["type"], "error") << c.name;
    EXPECT_EQ(r.events.back()["message"], r.answer.value["message"]) << c.name;
    EXPECT_FALSE(fs::exists(installed(key))) << c.name;
    EXPECT_EQ(fs::exists(part(key)), c.part_file) << c.name;
    if (c.part_kept) {
      EXPECT_EQ(read_text(part(key)), body.substr(0, 1000)) << c.name;
    }
    fs::remove(part(key));
  }
  EXPECT_EQ(setting("activeModel"), "");
  // After a digest mismatch the next download starts from byte 0.
  host.set({});
  download("tiny", "BAD");
  EXPECT_EQ(host.ranges_seen().back(), "");
}

// A 200 whose stated length is not the catalog's size is another file: it is
// refused before its body, digest or not.
TEST_F(DownloadFixture, WithoutADigestTheCatalogSizeDecides) {
  struct Case {
    const char* id;
    const char* quant;
    uint64_t catalog_size;
  };
  const Case cases[] = {
      {"sized", "SHORT", kModelSize + 100},
      {"sized", "LONG", kModelSize - 100},
      {"embed", "SIZED", kModelSize + 1},
  };
  for (const auto& c : cases) {
    const std::string key = std::string(c.id) + "@" + c.quant;
    const auto r = download(c.id, c.quant);
    ASSERT_EQ(r.answer.kind, Answered::Kind::kError) << key;
    const std::string message =
        fmt::format("the server announced {} bytes where {} are expected", kModelSize, c.catalog_size);
    EXPECT_EQ(r.answer.value, (Json{{"code", "checksum"}, {"message", "checksum: " + message}})) << key;
    EXPECT_EQ(r.events, (std::vector<Json>{{{"type", "error"}, {"message", "checksum: " + message}}})) << key;
    EXPECT_FALSE(fs::exists(installed(key))) << key;
    EXPECT_FALSE(fs::exists(part(key))) << key;
    EXPECT_EQ(host.ranges_seen().back(), "") << key;
  }
  EXPECT_EQ(setting("activeModel"), "");
  EXPECT_EQ(setting("embeddingModel"), "");
  EXPECT_EQ(h.call("list_installed_models").answer.value, Json::array());
}

// A host that sends more than the catalog's size, announced or not, fills
// no more than that size: an announced total (the kept bytes plus the length
// of a 206) is refused before the body, an unannounced one is cut off where
// it passes the size. Nothing of the excess reaches the disk.
TEST_F(DownloadFixture, TheBodyIsBoundedByTheCatalogSize) {
  constexpr size_t kExtra = 64 << 20;
  const std::string& body = host.body();
  struct Case {
    const char* name;
    const char* quant;
    size_t kept;  // bytes of the part file before the call
    bool send_length;
    bool refused_before_body;
  };
  const Case cases[] = {
      {"announced", "Q8", 0, true, true},
      {"announced, digest", "Q4", 0, true, true},
      {"announced, resumed", "Q8", 1000, true, true},
      {"endless", "Q8", 0, false, false},
      {"endless, digest", "Q4", 0, false, false},
      {"endless, resumed", "Q8", 1000, false, false},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("tiny@") + c.quant;
    if (c.kept > 0) write_text(part(key), body.substr(0, c.kept));
    host.set({.send_length = c.send_length, .extra = kExtra});
    const size_t sent_before = host.bytes_sent();
    const auto r = download("tiny", c.quant);
    ASSERT_EQ(r.answer.kind, Answered::Kind::kError) << c.name;
    const std::string message =
        c.refused_before_body
            ? fmt::format("the server announced {} bytes where {} are expected", kModelSize + kExtra, kModelSize)
            : fmt::format("the server sent more than the expected {} bytes", kModelSize);
    EXPECT_EQ(r.answer.value, (Json{{"code", "checksum"}, {"message", "checksum: " + message}})) << c.name;
    EXPECT_EQ(host.ranges_seen().back(), c.kept > 0 ? "bytes=1000-" : "") << c.name;
    const auto t = types(r.events);
    EXPECT_EQ(std::count(t.begin(), t.end(), "verifying"), 0) << c.name;
    for (const auto& e : r.events) {
      if (e["type"] == "progress") {
        EXPECT_LE(e["downloaded"].get<uint64_t>(), kModelSize) << c.name;
      }
    }
    if (c.refused_before_body) {
      EXPECT_EQ(t, (std::vector<std::string>{"error"})) << c.name;
      // Nothing was written; a kept part is dropped, as every retry of its
      // range would be refused alike.
      EXPECT_FALSE(fs::exists(part(key))) << c.name;
    } else {
      // The connection was dropped long before the host ran out of bytes.
      EXPECT_LT(host.bytes_sent() - sent_before, kExtra / 2) << c.name;
      EXPECT_FALSE(fs::exists(part(key))) << c.name;
    }
    EXPECT_FALSE(fs::exists(installed(key))) << c.name;
    fs::remove(part(key));
  }
  EXPECT_EQ(setting("activeModel"), "");
}

// A link planted at the part path is refused, not written through.
TEST_F(DownloadFixture, ALinkAtThePartPathIsRefused) {
  testing::TempDir outside;
  write_text(outside / "victim.txt", "keep me");
  fs::create_symlink(outside / "victim.txt", part("tiny@Q8"));
  const auto r = download("tiny", "Q8");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kError);
  EXPECT_EQ(r.answer.value["code"], "io") << r.answer.value.dump();
  EXPECT_EQ(read_text(outside / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(part("tiny@Q8")));
  EXPECT_FALSE(fs::exists(installed("tiny@Q8")));
  EXPECT_EQ(setting("activeModel"), "");
}

TEST_F(DownloadFixture, CancelKeepsThePartAndTheNextCallResumes) {
  const auto cancel_when = [&](auto ready) {
    return std::async(std::launch::async, [&, ready] {
      while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(h.call("cancel_download", R"({"key":"tiny@Q8"})").answer.value, true);
    });
  };
  // Mid-stream.
  host.set({.drip = std::chrono::milliseconds(5)});
  auto canceller = cancel_when([&] { return fs::exists(part("tiny@Q8")) && fs::file_size(part("tiny@Q8")) > 4096; });
  auto r = download("tiny", "Q8");
  canceller.get();
  ASSERT_EQ(r.answer.kind, Answered::Kind::kError);
  EXPECT_EQ(r.answer.value.dump(), R"({"code":"cancelled","message":"cancelled: download cancelled"})");
  EXPECT_EQ(r.events.back().dump(), R"({"type":"cancelled"})");
  const uintmax_t kept = fs::file_size(part("tiny@Q8"));
  EXPECT_GT(kept, 4096u);
  EXPECT_EQ(read_text(part("tiny@Q8")), host.body().substr(0, kept));

  // Before the answer starts: the request is ended at once.
  host.set({.head_delay = std::chrono::seconds(20)});
  canceller = cancel_when([&] { return host.requests() == 2; });
  r = download("tiny", "Q8");
  canceller.get();
  EXPECT_EQ(r.answer.value["code"], "cancelled");
  EXPECT_EQ(types(r.events), (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(fs::file_size(part("tiny@Q8")), kept);

  // The next call continues from the kept bytes.
  host.set({});
  r = download("tiny", "Q8");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_EQ(host.ranges_seen().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_text(installed("tiny@Q8")), host.body());
}

// A 206 that cannot make the catalog's file (shorter or longer than the rest
// of it) would be refused the same way on every retry: its part is dropped,
// so that the next try asks for the whole file.
TEST_F(DownloadFixture, ARangeOfTheWrongLengthDropsThePart) {
  const std::string& body = host.body();
  for (const ModelHost::Behaviour& wrong :
       {ModelHost::Behaviour{.end_after = 5000}, ModelHost::Behaviour{.extra = 10}}) {
    write_text(part("tiny@Q8"), body.substr(0, 1000));
    host.set(wrong);
    const auto r = download("tiny", "Q8");
    ASSERT_EQ(r.answer.kind, Answered::Kind::kError);
    EXPECT_EQ(r.answer.value["code"], "checksum") << r.answer.value.dump();
    EXPECT_EQ(host.ranges_seen().back(), "bytes=1000-");
    EXPECT_EQ(types(r.events), (std::vector<std::string>{"error"}));
    EXPECT_FALSE(fs::exists(part("tiny@Q8")));

    host.set({});
    const auto again = download("tiny", "Q8");
    ASSERT_EQ(again.answer.kind, Answered::Kind::kOk) << again.answer.value.dump();
    EXPECT_EQ(host.ranges_seen().back(), "");
    EXPECT_EQ(read_text(installed("tiny@Q8")), body);
    fs::remove(installed("tiny@Q8"));
  }
}

// A host that goes silent, before its head or in the middle of the body,
// ends the download with a resumable error once no byte has come for the
// stall limit; the part keeps what arrived and the next call continues.
TEST_F(DownloadFixture, AStalledHostEndsTheDownloadAndKeepsThePart) {
  const std::string& body = host.body();
  models::ScopedDownloadStallLimit short_limit(std::chrono::milliseconds(400));
  struct Case {
    const char* name;
    ModelHost::Behaviour behaviour;
    size_t kept;  // bytes of the part file after the stall
  };
  const Case cases[] = {
      {"no head", {.head_delay = std::chrono::seconds(60)}, 1000},
      {"silent body", {.stall_after = 70'000}, 1000 + 70'000},
      {"silent chunked body", {.send_length = false, .stall_after = 9000}, 1000 + 9000},
  };
  for (const auto& c : cases) {
    write_text(part("tiny@Q8"), body.substr(0, 1000));
    host.set(c.behaviour);
    auto call = std::async(std::launch::async, [&] { return download("tiny", "Q8"); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the download did not end by itself";
      h.call("cancel_download", R"({"key":"tiny@Q8"})");
    }
    const auto r = call.get();
    ASSERT_EQ(r.answer.kind, Answered::Kind::kError) << c.name;
    EXPECT_EQ(r.answer.value["message"], "http: the transfer stalled: no data received for 0.4 seconds")
        << c.name << r.answer.value.dump();
    EXPECT_EQ(r.events.back()["type"], "error") << c.name;
    EXPECT_EQ(r.events.back()["message"], r.answer.value["message"]) << c.name;
    EXPECT_EQ(read_text(part("tiny@Q8")), body.substr(0, c.kept)) << c.name;

    host.set({});
    const auto resumed = download("tiny", "Q8");
    ASSERT_EQ(resumed.answer.kind, Answered::Kind::kOk) << c.name << resumed.answer.value.dump();
    EXPECT_EQ(host.ranges_seen().back(), "bytes=" + std::to_string(c.kept) + "-") << c.name;
    EXPECT_EQ(read_text(installed("tiny@Q8")), body) << c.name;
    fs::remove(installed("tiny@Q8"));
  }
}

TEST_F(DownloadFixture, ASecondCallForTheSameKeyIsBusy) {
  host.set({.head_delay = std::chrono::seconds(20)});
  auto first = std::async(std::launch::async, [&] { return download("tiny", "Q8"); });
  while (host.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = download("tiny", "Q8");
  EXPECT_EQ(second.answer.value.dump(), R"({"code":"busy","message":"busy: download already running"})");
  EXPECT_TRUE(second.events.empty());
  h.call("cancel_download", R"({"key":"tiny@Q8"})");
  EXPECT_EQ(first.get().answer.value["code"], "cancelled");
}

TEST_F(DownloadFixture, KeysThatAreNotFileNamesAreRefusedFirst) {
  use_catalog(host.url("/moved"));  // redirects are followed
  struct Case {
    const char* id;
    const char* quant;
    const char* record;
  };
  const Case cases[] = {
      {"nope", "Q4", R"({"code":"not_found","message":"not_found: nope@Q4"})"},
      {"tiny", "q4", R"({"code":"not_found","message":"not_found: tiny@q4"})"},
      {"bad/id", "Q4",
       R"({"code":"invalid_model_key","message":"invalid_model_key: the model key is not a plain file name"})"},
      {"tiny", "a:b",
       R"({"code":"invalid_model_key","message":"invalid_model_key: the model key is not a plain file name"})"},
  };
  for (const auto& c : cases) {
    const auto r = download(c.id, c.quant);
    EXPECT_EQ(r.answer.value.dump(), c.record) << c.id;
    EXPECT_TRUE(r.events.empty());
  }
  EXPECT_EQ(host.requests(), 0u);
  EXPECT_TRUE(fs::is_empty(h.state().models_dir));
  ASSERT_EQ(download("tiny", "Q4").answer.kind, Answered::Kind::kOk);
}

// ---------------------------------------------------------------- import, delete, list

TEST(ModelFilesCommandsTest, ImportCopiesUnderItsOwnName) {
  testing::TempDir outside;
  write_text(outside / "My Model.gguf", "weights");
  write_text(outside / "notes.txt", "text");
  fs::create_directories(outside / "folder.gguf");
  CommandHarness h(command_table());

  const auto r = h.call_json("import_model", {{"path", (outside / "My Model.gguf").string()}});
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  EXPECT_EQ(r.answer.value["key"], "custom-my-model@gguf");
  EXPECT_EQ(r.answer.value["custom"], true);
  write_text(outside / "My Model.gguf", "newer");
  ASSERT_EQ(h.call_json("import_model", {{"path", (outside / "My Model.gguf").string()}}).answer.value["sizeBytes"], 5);
  EXPECT_EQ(read_text(h.state().models_dir / "custom-my-model@gguf.gguf"), "newer");

  EXPECT_EQ(h.call_json("import_model", {{"path", (outside / "notes.txt").string()}}).answer.value.dump(),
            R"({"code":"unsupported_file","message":"unsupported_file: only .gguf files can be imported"})");
  // A copy that fails leaves nothing behind in the model directory.
  // A copy that cannot take its name (a folder holds it, under the name of
  // this file) leaves no temporary.
  write_text(outside / "blocked.gguf", "weights");
  write_text(h.state().models_dir / "custom-blocked@gguf.gguf/inside", "");
  write_text(h.state().models_dir / "custom-blocked@gguf.name", "blocked.gguf");
  for (const char* source : {"folder.gguf", "missing.gguf", "blocked.gguf"}) {
    EXPECT_EQ(h.call_json("import_model", {{"path", (outside / source).string()}}).answer.value["code"], "io")
        << source;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(h.state().models_dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"custom-blocked@gguf.gguf", "custom-blocked@gguf.name",
                                             "custom-my-model@gguf.gguf", "custom-my-model@gguf.name"}));

  const auto list = h.call("list_installed_models");
  ASSERT_EQ(list.answer.value.size(), 2u);
  EXPECT_EQ(list.answer.value[1]["key"], "custom-my-model@gguf");
}

// Files of different names never share a copy: all-Arabic names (whose key
// keeps no letter of theirs) and names that give the same key each keep
// their own model, listed under the name the person picked; the same name
// imported again replaces its own copy and nothing else.
TEST(ModelFilesCommandsTest, ImportsOfDifferentNamesKeepTheirOwnCopies) {
  testing::TempDir outside;
  const std::string mine = "\u0646\u0645\u0648\u0630\u062c\u064a-\u0627\u0644\u062e\u0627\u0635.gguf";
  const std::string other = "\u0646\u0645\u0648\u0630\u062c-\u0622\u062e\u0631.gguf";
  const std::vector<std::string> names = {mine, other, "My Model.gguf", "my-model.gguf"};
  for (size_t i = 0; i < names.size(); ++i) write_text(outside / names[i], std::string(100 * (i + 1), 'w'));
  CommandHarness h(command_table());
  const auto import = [&](const std::string& name) {
    return h.call_json("import_model", {{"path", (outside / name).string()}}).answer.value;
  };
  std::map<std::string, std::string> keys;  // by name
  for (const std::string& name : names) {
    const Json model = import(name);
    EXPECT_EQ(model["name"], name) << model.dump();
    keys[name] = model.value("key", "");
  }
  write_text(outside / other, std::string(50, 'n'));
  EXPECT_EQ(import(other)["key"], keys[other]);

  const auto sizes = [&] {
    std::map<std::string, uint64_t> out;  // by name
    for (const Json& model : h.call("list_installed_models").answer.value) {
      EXPECT_EQ(keys[model["name"].get<std::string>()], model["key"]) << model.dump();
      out[model["name"]] = model["sizeBytes"];
    }
    return out;
  };
  EXPECT_EQ(sizes(), (std::map<std::string, uint64_t>{
                         {mine, 100}, {other, 50}, {"My Model.gguf", 300}, {"my-model.gguf", 400}}));
  EXPECT_EQ(h.call_json("delete_model", {{"key", keys[mine]}}).answer.value, nullptr);
  EXPECT_EQ(sizes(), (std::map<std::string, uint64_t>{{other, 50}, {"My Model.gguf", 300}, {"my-model.gguf", 400}}));
  EXPECT_FALSE(fs::exists(h.state().models_dir / (keys[mine] + ".name")));
}

// A model imported before names were recorded has no record beside it. The
// name that gives its key takes it over, as imports then overwrote it: one
// copy, now recorded. Unrecorded copies at any other key stay as they are.
TEST(ModelFilesCommandsTest, AnImportReplacesAnUnrecordedCopyAtItsOwnKey) {
  testing::TempDir outside;
  CommandHarness h(command_table());
  const fs::path models = h.state().models_dir;
  write_text(models / "custom-legacy@gguf.gguf", "older");
  write_text(models / "custom-legacy-2@gguf.gguf", "by hand");
  write_text(outside / "legacy.gguf", "newer!");

  const Json model = h.call_json("import_model", {{"path", (outside / "legacy.gguf").string()}}).answer.value;
  EXPECT_EQ(model["key"], "custom-legacy@gguf") << model.dump();
  EXPECT_EQ(model["name"], "legacy.gguf");
  EXPECT_EQ(read_text(models / "custom-legacy@gguf.gguf"), "newer!");
  EXPECT_EQ(read_text(models / "custom-legacy@gguf.name"), "legacy.gguf");
  EXPECT_EQ(read_text(models / "custom-legacy-2@gguf.gguf"), "by hand");
  EXPECT_FALSE(fs::exists(models / "custom-legacy-2@gguf.name"));
  EXPECT_EQ(h.call("list_installed_models").answer.value.size(), 2u);

  // An unrecorded copy at another key is another file: a name whose own key
  // is held by a recorded import moves on past it.
  write_text(outside / "Legacy.gguf", "third");
  EXPECT_EQ(h.call_json("import_model", {{"path", (outside / "Legacy.gguf").string()}}).answer.value["key"],
            "custom-legacy-3@gguf");
  EXPECT_EQ(read_text(models / "custom-legacy-2@gguf.gguf"), "by hand");
}

// Every name the file system takes imports, up to its longest (255 bytes):
// the record of the name is no longer than the model file, and a slug too
// long for a model file is cut and ends in a digest of the whole name.
// Records where the last release kept them still read. A name no file system
// takes is refused with the copy's error, nothing left behind; the key's last
// free variant taken, the next name of the same key says why it is refused.
TEST(ModelFilesCommandsTest, ImportNamesAtTheEdgesOfWhatFits) {
  testing::TempDir outside;
  CommandHarness h(command_table());
  const fs::path models = h.state().models_dir;
  const auto import = [&](const std::string& name) {
    return h.call_json("import_model", {{"path", (outside / name).string()}}).answer.value;
  };
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  const std::string fits = std::string(215, 'l') + ".gguf";  // 220 bytes
  write_text(outside / fits, "weights");
  const Json model = import(fits);
  EXPECT_EQ(model["name"], fits) << model.dump();
  EXPECT_EQ(model["key"], "custom-" + std::string(215, 'l') + "@gguf");

  // Names of 239 to 255 bytes, two of each length that share all but their
  // last letter before ".gguf".
  std::map<std::string, std::string> keys;  // by name
  for (const size_t bytes : {239u, 243u, 250u, 255u}) {
    for (const char last : {'a', 'b'}) {
      const std::string name = std::string(bytes - 6, 'm') + last + ".gguf";
      ASSERT_EQ(name.size(), bytes);
      write_text(outside / name, name);
      const Json imported = import(name);
      ASSERT_EQ(imported["name"], name) << bytes << " " << imported.dump();
      keys[name] = imported["key"];
      EXPECT_LE(keys[name].size() + std::string_view(".gguf").size(), 255u - 4) << "room for \"-100\"";
    }
  }
  std::set<std::string> distinct;
  for (const auto& [name, key] : keys) distinct.insert(key);
  EXPECT_EQ(distinct.size(), keys.size());
  std::map<std::string, std::string> listed;
  for (const Json& m : h.call("list_installed_models").answer.value) listed[m["name"]] = m["key"];
  for (const auto& [name, key] : keys) {
    EXPECT_EQ(listed[name], key) << name.size();
    EXPECT_EQ(read_text(models / (key + ".gguf")), name);
  }
  // The same long name again replaces its own copy.
  const std::string longest = std::string(249, 'm') + "a.gguf";
  write_text(outside / longest, "newer");
  EXPECT_EQ(import(longest)["key"], keys[longest]);
  EXPECT_EQ(read_text(models / (keys[longest] + ".gguf")), "newer");

  // The last release kept a name in "<key>.gguf.name": such a record still
  // names its model, an import of the same name keeps the key and moves the
  // record to its present place, and a deletion removes it.
  write_text(models / "custom-old@gguf.gguf", "older");
  write_text(models / "custom-old@gguf.gguf.name", "Old!.gguf");
  write_text(models / "custom-kept@gguf.gguf", "kept");
  write_text(models / "custom-kept@gguf.gguf.name", "Kept?.gguf");
  const auto name_of = [&](const std::string& key) {
    for (const Json& m : h.call("list_installed_models").answer.value) {
      if (m["key"] == key) return m["name"].get<std::string>();
    }
    return std::string("(not listed)");
  };
  EXPECT_EQ(name_of("custom-old@gguf"), "Old!.gguf");
  EXPECT_EQ(name_of("custom-kept@gguf"), "Kept?.gguf");
  write_text(outside / "Old!.gguf", "newer");
  EXPECT_EQ(import("Old!.gguf")["key"], "custom-old@gguf");
  EXPECT_EQ(read_text(models / "custom-old@gguf.gguf"), "newer");
  EXPECT_EQ(read_text(models / "custom-old@gguf.name"), "Old!.gguf");
  EXPECT_FALSE(fs::exists(models / "custom-old@gguf.gguf.name"));
  EXPECT_EQ(name_of("custom-old@gguf"), "Old!.gguf");
  EXPECT_EQ(h.call_json("delete_model", {{"key", "custom-kept@gguf"}}).answer.value, nullptr);
  EXPECT_FALSE(fs::exists(models / "custom-kept@gguf.gguf.name"));
  EXPECT_EQ(name_of("custom-kept@gguf"), "(not listed)");

  const std::string too_long = std::string(300, 'm') + ".gguf";
  const auto before = entries();
  EXPECT_EQ(
      import(too_long).dump(),
      Json({{"code", "io"}, {"message", "io: copy " + (outside / too_long).string() + ": File name too long"}}).dump());
  EXPECT_EQ(entries(), before);

  // 101 names that all give the key custom-x@gguf: "x.gguf", "x .gguf"…
  for (int spaces = 0; spaces < 100; ++spaces) {
    const std::string name = "x" + std::string(spaces, ' ') + ".gguf";
    write_text(outside / name, "w");
    ASSERT_EQ(import(name)["name"], name) << spaces;
  }
  const std::string last = "x" + std::string(100, ' ') + ".gguf";
  write_text(outside / last, "w");
  EXPECT_EQ(import(last).dump(), R"({"code":"error","message":"import failed: 100 models already share this name"})");
  EXPECT_EQ(h.call("list_installed_models").answer.value.size(), 110u);
}

TEST(ModelFilesCommandsTest, DeleteRefusesEscapesAndClearsTheSettings) {
  CommandHarness h(command_table());
  const fs::path models = h.state().models_dir;
  write_text(models.parent_path() / "x.gguf", "outside");
  write_text(models / "m@Q4.gguf", "weights");
  write_text(models / "m@Q4.gguf.part", "partial");
  testing::TempDir read_only;
  write_text(read_only / "r@Q4.gguf", "shared");
  h.state().models_read_dir = read_only.path();
  ASSERT_TRUE(db::store_setting(h.state().db, "activeModel", "m@Q4"));
  ASSERT_TRUE(db::store_setting(h.state().db, "embeddingModel", "e@Q8"));

  const auto r = h.call_json("delete_model", {{"key", "r@Q4"}});
  EXPECT_EQ(r.answer.value.dump(),
            R"({"code":"read_only_model","message":"read_only_model: that model is not in this profile's writable )"
            R"(model directory"})");
  EXPECT_TRUE(fs::exists(models.parent_path() / "x.gguf"));
  EXPECT_TRUE(fs::exists(read_only / "r@Q4.gguf"));
  EXPECT_EQ(h.call("list_installed_models").answer.value.size(), 2u);

  EXPECT_EQ(h.call_json("delete_model", {{"key", "m@Q4"}}).answer.value, nullptr);
  EXPECT_FALSE(fs::exists(models / "m@Q4.gguf"));
  EXPECT_FALSE(fs::exists(models / "m@Q4.gguf.part"));
  EXPECT_EQ(db::get_setting_or_default(h.state().db, "activeModel"), "");
  EXPECT_EQ(db::get_setting_or_default(h.state().db, "embeddingModel"), "e@Q8");
  const auto list = h.call("list_installed_models").answer.value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["readOnly"], true);
}

// Keys that are no plain file names are refused as download_model refuses
// them, before any file is touched.
TEST(ModelFilesCommandsTest, DeleteRefusesKeysThatAreNotFileNames) {
  CommandHarness h(command_table());
  const fs::path models = h.state().models_dir;
  write_text(models.parent_path() / "x.gguf", "outside");
  write_text(models / "notes.txt", "notes");
  write_text(models / "sub" / "x.gguf", "nested");
  write_text(models / "a:b.gguf", "colon");
  write_text(models / "a\\b.gguf", "backslash");
  ASSERT_TRUE(db::store_setting(h.state().db, "activeModel", "sub/x"));
  const std::string keys[] = {
      std::string("notes.txt\0", 10), "sub/x", "../x", "a/b", "a\\b", "a:b", "", ".", "..",
  };
  for (const auto& key : keys) {
    const auto r = h.call_json("delete_model", {{"key", key}});
    EXPECT_EQ(r.answer.value.dump(),
              R"({"code":"invalid_model_key","message":"invalid_model_key: the model key is not a plain file name"})")
        << key;
  }
  for (const char* name : {"notes.txt", "sub/x.gguf", "a:b.gguf", "a\\b.gguf"}) {
    EXPECT_TRUE(fs::exists(models / name)) << name;
  }
  EXPECT_TRUE(fs::exists(models.parent_path() / "x.gguf"));
  EXPECT_EQ(db::get_setting_or_default(h.state().db, "activeModel"), "sub/x");
}

// Deleting a key stops the server that runs it, and only that one.
TEST(ModelFilesCommandsTest, DeleteStopsTheServerThatRunsTheKey) {
  const fs::path fake = RZ_FAKE_LLAMA_SERVER;
  CommandHarness h(command_table());
  models::EngineManager& engine = *h.state().engine;
  engine.set_config({fake, fake, models::EngineBackend::kCpu});
  engine.publish_ready(true);
  const fs::path models = h.state().models_dir;
  write_text(models / "m@Q4.gguf", "{}");  // the stand-in reads its model as a scenario
  write_text(models / "e@Q8.gguf", "{}");
  auto chat = engine.ensure_engine(models::ServerRole::kChat, {"m@Q4", models / "m@Q4.gguf", 512, 0});
  ASSERT_TRUE(chat) << to_string(chat.error());
  auto embedding = engine.ensure_engine(models::ServerRole::kEmbedding, {"e@Q8", models / "e@Q8.gguf", 512, 0});
  ASSERT_TRUE(embedding) << to_string(embedding.error());
  const int chat_pid = *engine.server_pid(models::ServerRole::kChat);

  // A refused key stops nothing.
  EXPECT_EQ(h.call_json("delete_model", {{"key", "e@Q8/"}}).answer.value["code"], "invalid_model_key");
  EXPECT_TRUE(engine.server_pid(models::ServerRole::kEmbedding).has_value());

  ASSERT_EQ(h.call_json("delete_model", {{"key", "m@Q4"}}).answer.value, nullptr);
  EXPECT_FALSE(engine.server_pid(models::ServerRole::kChat).has_value());
  EXPECT_FALSE(platform::process_is_alive(chat_pid));
  EXPECT_FALSE(fs::exists(models / "m@Q4.gguf"));
  const Json status = h.call("get_engine_status").answer.value;
  EXPECT_EQ(status["chat"], nullptr);
  EXPECT_EQ(status["embedding"]["modelKey"], "e@Q8");
}

TEST(ModelFilesCommandsTest, RecommendationFollowsTheCatalogAndMemory) {
  CommandHarness h(command_table());
  models::ScopedHardwareFigures pinned({platform::MemoryStatus{32ull << 30, 16ull << 30, 50}, 8, 4, "CPU"});
  const auto r = h.call("get_recommendation");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk);
  EXPECT_EQ(r.answer.value["modelId"], models::parse_bundled_catalog().default_chat_model);
  EXPECT_EQ(r.answer.value["warning"], nullptr);

  models::Catalog without_default = models::parse_bundled_catalog();
  without_default.default_chat_model = "missing";
  store_catalog(h.state(), std::move(without_default));
  EXPECT_EQ(h.call("get_recommendation").answer.value, nullptr);
}

// An embedding model's download gives the stored chunks their vectors
// afterwards, without events of its own.
TEST_F(DownloadFixture, EmbeddingDownloadBackfillsTheChunks) {
  const std::string conversation = h.call("create_conversation").answer.value["id"].get<std::string>();
  for (int d = 0; d < 2; ++d) {
    ASSERT_TRUE(db::with_database(h.state().db, [&](db::Connection& c) -> Status {
      const auto doc = RZ_TRY(db::insert_document(c, {"a.txt", "/a.txt", "text/plain", 1, std::nullopt, conversation}));
      std::vector<rag::ExtractedChunk> chunks;
      for (int i = 0; i < 20; ++i) chunks.push_back({std::nullopt, "chunk", "chunk", i});
      return rag::store_document_chunks(c, doc.id, chunks);
    }));
  }
  bool fail_embedding = false;
  h.state().providers = providers::new_provider_registry(
      std::make_shared<ScriptedProvider>([&](const auto& texts) -> Result<std::vector<std::vector<float>>> {
        if (fail_embedding) return fail(message_error("no vectors today"));
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(4, 0.5f));
      }));
  testing::LogCapture log;

  // A failing backfill only logs.
  fail_embedding = true;
  auto first = download("embed", "F16");
  ASSERT_EQ(first.answer.kind, Answered::Kind::kOk) << first.answer.value.dump();
  wait_for_embedding_backfills();
  EXPECT_NE(log.text().find("embedding backfill failed: no vectors today"), std::string::npos) << log.text();

  fs::remove(installed("embed@F16"));
  fail_embedding = false;
  auto r = download("embed", "F16");
  ASSERT_EQ(r.answer.kind, Answered::Kind::kOk) << r.answer.value.dump();
  for (const auto& type : types(r.events)) EXPECT_TRUE(type == "progress" || type == "verifying" || type == "done");
  wait_for_embedding_backfills();
  const auto listed = h.call_json("list_documents", Json{{"scope", {{"kind", "all"}}}});
  ASSERT_EQ(listed.answer.value.size(), 2u) << listed.answer.value.dump();
  for (const auto& doc : listed.answer.value) {
    EXPECT_EQ(doc["chunkCount"], 20);
    EXPECT_EQ(doc["embeddedCount"], 20);
  }
}

}  // namespace
}  // namespace zedevared_uzo::commands
