/*
 * Checks the path comparisons on a real directory tree with links, because their results depend on
 * which parts of a path exist.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "support/test_profile.h"

namespace zedevared_uzo::platform {
namespace {

using zedevared_uzo::testing::TempDir;

TEST(PathsTest, StrictlyInside) {
  TempDir tmp;
  const fs::path d = tmp / "p";
  fs::create_directories(d / "models");
  fs::create_directories(tmp / "elsewhere");
  // Below d only models and this link exist, so names such as a.gguf and missing are applied
  // lexically.
  fs::create_symlink(tmp / "elsewhere", d / "link");
  struct Case {
    fs::path path;
    fs::path dir;
    bool inside;
  };
  // For missing/../../x the first .. removes missing, the second leaves d, and x lands beside it.
  // For link/../x the .. exists on disk and leads to the parent of elsewhere, also outside d.
  const Case cases[] = {
      {d, d, false},
      {d / "models", d / "models" / ".", false},
      {d / "models" / "a.gguf", d / "models", true},  // missing file
      {d / "models" / "x" / "y" / "z", d / "models", true},
      {d / "models" / "a.gguf", d / "models" / "", true},
      {d / "modelsx", d / "models", false},
      {tmp / "elsewhere", d, false},
      // A missing tail that climbs out is outside.
      {d / "missing" / ".." / ".." / "x", d, false},
      {d / "missing" / ".." / "x", d, true},
      // ".." after an existing link resolves through the link's target.
      {d / "link" / ".." / "x", d, false},
      {d / "link" / "f", d, false},
      {fs::path("/no-such-root-dir-x/a/b"), fs::path("/no-such-root-dir-x/a"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_strictly_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
  }
}

TEST(PathsTest, NormalizeAndStrip) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "alias");
  // The expected path is built from tmp as it stands, so this holds only when the temporary
  // directory's own path contains no links.
  EXPECT_EQ(normalize_for_compare(tmp / "alias" / "new" / "." / "f"), tmp / "real" / "new" / "f");
  EXPECT_EQ(strip_verbatim_prefix(fs::path("\\\\?\\C:\\x")), fs::path("C:\\x"));
  EXPECT_EQ(strip_verbatim_prefix(fs::path("/a/b")), fs::path("/a/b"));
  EXPECT_TRUE(same_components("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_components("/a/B", "/a/b"));
  EXPECT_FALSE(same_components("a/b", "/a/b"));
}

}  // namespace
}  // namespace zedevared_uzo::platform
