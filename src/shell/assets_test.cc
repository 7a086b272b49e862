/*
 * Tests lookup, fallbacks and decompression on a small hand-made table, then checks the table
 * built into the program. The fixture compresses its own contents, and its entries point into
 * those buffers, so the buffers must live as long as the table. The last test uses no fixture and
 * reads the embedded data, so it also catches a badly generated table.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zedevared_uzo::shell {
namespace {

std::vector<unsigned char> compress(const std::string& plain) {
  // The size is both input and output of the encoder: it goes in as the room available and comes
  // back as the bytes written, which the resize below then keeps.
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest()
      : page_(compress("<!doctype html><div id=\"root\"></div>")),
        docs_(compress("docs index")),
        about_(compress("about page")),
        icon_(compress(std::string(5000, '\x01'))),
        table_(entries_) {}

  // Declaration order matters here. Members are built in this order, entries_ takes pointers into
  // the four buffers, and table_ views entries_, so moving either one up would make it read
  // members not yet built.
  std::vector<unsigned char> page_, docs_, about_, icon_;
  // Keep new entries sorted by key, or find will miss them. The fourth value is the plain size,
  // such as 36 for the page text.
  std::vector<AssetEntry> entries_ = {
      {"/about.html", about_.data(), about_.size(), 10, "text/html"},
      {"/brand/icons/favicon.ico", icon_.data(), icon_.size(), 5000, "image/x-icon"},
      {"/docs/index.html", docs_.data(), docs_.size(), 10, "text/html"},
      {"/favicon.ico", icon_.data(), icon_.size(), 5000, "image/x-icon"},
      {"/index.html", page_.data(), page_.size(), 36, "text/html"},
  };
  AssetTable table_;
};

TEST_F(AssetTableTest, GetIsExactAndCaseSensitive) {
  EXPECT_EQ(table_.get("/index.html"), "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(table_.get("/Index.html"), std::nullopt);
  EXPECT_EQ(table_.get("index.html"), std::nullopt);
  // Both keys point at the same compressed buffer, so equal contents are expected from two
  // separate decompressions.
  EXPECT_EQ(table_.get("/favicon.ico"), table_.get("/brand/icons/favicon.ico"));
  EXPECT_EQ(table_.get("/favicon.ico")->size(), 5000u);
  EXPECT_EQ(AssetTable({}).get("/index.html"), std::nullopt);
}

TEST_F(AssetTableTest, ServingFollowsTheFallbacks) {
  struct Case {
    std::string path;
    std::string served_key;
  };
  // "/settings" misses as itself, as "/settings.html" and as "/settings/index.html", then gets
  // "/index.html". "/docs" stops one step earlier, at "/docs/index.html". served_key is the key
  // that answered, not the one asked for.
  for (const Case& c : std::vector<Case>{
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/index.html", "/index.html"},
           {"/settings", "/index.html"},
           {"/about", "/about.html"},
           {"/docs", "/docs/index.html"},
           {"/docs/", "/docs/index.html"},
           {"/favicon.ico", "/favicon.ico"},
           {"/deep/unknown/path.js", "/index.html"},
       }) {
    auto served = serve_asset(table_, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.served_key) << c.path;
  }
  auto page = serve_asset(table_, "/settings");
  EXPECT_TRUE(page->is_html);
  EXPECT_EQ(page->mime, "text/html");
  auto icon = serve_asset(table_, "/favicon.ico");
  EXPECT_FALSE(icon->is_html);
  EXPECT_EQ(icon->mime, "image/x-icon");
}

TEST_F(AssetTableTest, NothingMatchesWithoutAnEntryPage) {
  // Only "/about.html" remains, so all four tries for "/settings" miss.
  std::vector<AssetEntry> no_page = {entries_[0]};
  EXPECT_EQ(serve_asset(AssetTable(no_page), "/settings"), std::nullopt);
}

TEST(BrotliTest, MalformedOrTruncatedStreamsGiveNothing) {
  const std::string plain(20000, 'x');
  // The 20004 plain bytes exceed the 4096-byte output block, so the decoder must go through
  // several rounds and join their output.
  auto stream = compress(plain + "tail");
  EXPECT_EQ(brotli_decompress(stream), plain + "tail");
  // With half the input, the decoder asks for more bytes that never come, and the partial output
  // is thrown away.
  EXPECT_EQ(brotli_decompress(std::span(stream).first(stream.size() / 2)), std::nullopt);
  std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  EXPECT_EQ(brotli_decompress(garbage), std::nullopt);
  auto trailing = stream;
  // The stream itself still decodes in full; the one byte left over is what makes the result
  // empty.
  trailing.push_back(0);
  EXPECT_EQ(brotli_decompress(trailing), std::nullopt);
}

TEST(EmbeddedAssetsTest, TableIsSortedAndServesTheEntryPage) {
  const AssetTable table = AssetTable::embedded();
  const auto entries = table.entries();
  ASSERT_FALSE(entries.empty());
  // Order is checked before any lookup because get relies on a binary search over these keys.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
  for (const AssetEntry& e : entries) {
    auto bytes = table.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    EXPECT_EQ(bytes->size(), e.plain_size) << e.key;
  }
  auto page = serve_asset(table, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_NE(page->bytes.find("id=\"root\""), std::string::npos);
  // The second byte of the PNG signature is 'P'. The size test comes first so that the index is
  // read only when the bytes exist.
  EXPECT_TRUE(window_icon_png().size() > 8 && window_icon_png()[1] == 'P');
}

}  // namespace
}  // namespace zedevared_uzo::shell
