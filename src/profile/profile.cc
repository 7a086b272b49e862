/*
 * Turns an application identifier, the user's data folder and three environment variables into
 * either a full set of profile paths or a refusal text. The variables are cleaned first, then the
 * kind is chosen, then a root is found and checked, and only then are the paths built from it. The
 * production root is worked out for the other kinds too, because their roots are checked against
 * it. The first failed check ends resolution with its text, so the order of the checks decides
 * which message a user sees. The checks look at the disk but create nothing on it.
 */
#include "profile/profile.h"

#include <fmt/format.h>

#include <system_error>

#include "core/text.h"
#include "platform/data_dir.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zedevared_uzo::profile {

namespace {

using Failure = std::unexpected<std::string>;

// Unset, not UTF-8, or blank after trimming: none.
std::optional<std::string> read_variable(const std::optional<std::string>& raw) {
  // The encoding is checked before trimming, so a bad byte makes the whole value count as unset
  // instead of being repaired. "Development\t" comes out as "Development". The trimmed view is
  // copied into a new string for the caller.
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view trimmed = trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view to_string(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::kProduction:
      return "production";
    case ProfileKind::kDevelopment:
      return "development";
    case ProfileKind::kTest:
      return "test";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast, since the switch
  // covers the three named kinds.
  return "production";
}

// Joins names onto `root` without touching the disk or checking anything, so the root must already
// be validated. `models_read` stays empty here; add_models_read_dir fills it in later, once its
// own checks have passed.
ProfilePaths ProfilePaths::for_root(const fs::path& root, ProfileKind kind) {
  ProfilePaths p;
  p.root = root;
  p.data = root;
  p.config = root / "config";
  p.caches = root / "caches";
  p.logs = root / "logs";
  p.local = root / "local";
  p.database = root / "rizuzavov.db";
  p.documents = root / "documents";
  p.models = root / "models";
  p.engine = root / "engine";
  p.catalog = root / "catalog.json";
  p.name = std::string(to_string(kind));
  p.kind = kind;
  return p;
}

// Takes the process state once, as a plain value, so that the rest of resolution can run on values
// a caller supplies. The variables are kept raw here; read_variable cleans them when the profile
// is resolved.
ProfileEnvironment ProfileEnvironment::from_process() {
  ProfileEnvironment env;
  env.os_data_root = platform::user_data_root();
  env.profile = platform::environment("SORVI_PROFILE");
  env.data_dir = platform::environment("SORVI_DATA_DIR");
  env.models_read_dir = platform::environment("SORVI_MODELS_READ_DIR");
  return env;
}

std::expected<fs::path, std::string> resolve_data_directory(std::string_view identifier,
                                                            const std::optional<fs::path>& os_data_root) {
  if (!os_data_root) {
    return Failure("the operating system data directory is unavailable; refusing to guess a profile");
  }
  // The identifier must be a relative name: joining an absolute path would replace the data folder
  // instead of extending it.
  return *os_data_root / std::string(identifier);
}

std::expected<fs::path, std::string> resolve_data_directory(std::string_view identifier) {
  return resolve_data_directory(identifier, platform::user_data_root());
}

// Works on the text alone, so the path need not exist and symbolic links are not followed: ".."
// removes the name written before it, even where that name is a link. Empty names from doubled or
// trailing slashes are dropped, so "/a//b/./c/../d/" gives "/a/b/d".
std::expected<fs::path, std::string> validate_profile_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return Failure("profile path is empty");
  if (text.front() != '/') return Failure(fmt::format("profile path must be absolute (got {})", text));
  fs::path out = "/";
  size_t i = 1;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string name = text.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At "/" there is nothing left to remove, so a further ".." is refused, not ignored: in
      // "/a/../.." the first ".." returns to "/" and the second fails.
      if (!out.has_relative_path()) return Failure(fmt::format("profile path escapes its root: {}", text));
      out = out.parent_path();
      continue;
    }
    // A string can hold a null, but system calls stop reading a path there, so the path opened
    // would differ from the one checked. The test runs on each name as it is met, so a later ".."
    // cannot hide it.
    if (name.find('\0') != std::string::npos) return Failure("profile path contains a null");
    out /= name;
  }
  if (out.empty() || !out.is_absolute()) return Failure(fmt::format("profile path is not absolute: {}", text));
  return out;
}

// Canonical forms see through symbolic links but need the path to exist. Both sides must have one,
// or both fall back to their text, since a resolved path set against an unresolved one could
// differ for the same place.
bool is_same_location(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) {
    return platform::same_components(platform::strip_verbatim_prefix(ca), platform::strip_verbatim_prefix(cb));
  }
  const auto va = validate_profile_path(a);
  const auto vb = validate_profile_path(b);
  return platform::same_components(va ? *va : a, vb ? *vb : b);
}

// Two tests are needed: the first covers paths strictly below production, the second covers
// production itself, including a link that leads to it.
std::expected<void, std::string> ensure_outside_directory(const fs::path& candidate, const fs::path& production) {
  if (platform::is_strictly_inside(candidate, production) || is_same_location(candidate, production)) {
    return Failure(fmt::format("refusing profile path {} because it resolves inside production {}", candidate.string(),
                               production.string()));
  }
  return {};
}

// A marker file decides alone, and the database is looked at only when there is none. Other files
// in the directory do not matter.
std::expected<void, std::string> check_profile_marker(const fs::path& root) {
  const fs::path marker = root / "profile.json";
  std::error_code ec;
  if (fs::is_regular_file(marker, ec)) {
    auto text = platform::read_file(marker);
    if (!text) return Failure(to_string(text.error()));
    // This is a match on exact bytes, not a JSON parse: a marker written with a space after the
    // colon is refused.
    if (text->find(R"("profile":"test")") != std::string::npos) return {};
    return Failure(fmt::format("refusing to open {} as a test profile; its marker is not test", root.string()));
  }
  const fs::path database = root / "rizuzavov.db";
  // symlink_status looks at the link itself, so a database name that is a dangling link still
  // counts as present.
  if (fs::exists(fs::symlink_status(database, ec))) {
    return Failure(fmt::format("refusing to open unmarked database {} in test mode", database.string()));
  }
  return {};
}

std::optional<std::string> io_error_text(const Status& outcome) {
  if (outcome) return std::nullopt;
  return to_string(outcome.error());
}

ProfileResult resolve_profile(std::string_view identifier) {
  return resolve_profile(identifier, ProfileEnvironment::from_process());
}

namespace {

// Only an unset name means production. An unknown one is refused, so a misspelt "tst" cannot open
// the production profile by default. Matching ignores ASCII case, and the message shows the
// lowercased text.
std::expected<ProfileKind, std::string> profile_kind(const std::optional<std::string>& name) {
  if (!name) return ProfileKind::kProduction;
  const std::string lowered = ascii_lowercase(*name);
  if (lowered == "development") return ProfileKind::kDevelopment;
  if (lowered == "test") return ProfileKind::kTest;
  if (lowered == "production") return ProfileKind::kProduction;
  return std::unexpected(fmt::format("SORVI_PROFILE must be production, development, or test (got {})", lowered));
}

// The development root: SORVI_DATA_DIR, else the production folder's
// ".development" sibling; never inside the production profile.
std::expected<fs::path, std::string> development_root(const std::optional<std::string>& data_dir,
                                                      const fs::path& production) {
  fs::path root;
  if (data_dir) {
    const auto r = validate_profile_path(*data_dir);
    if (!r) return std::unexpected(r.error());
    root = *r;
  } else {
    const fs::path name = production.filename();
    if (name.empty()) return std::unexpected("production profile has no directory name");
    const fs::path parent = production.parent_path();
    if (parent.empty() || parent == production) {
      return std::unexpected("production profile has no parent directory for a development sibling");
    }
    // The suffix is added to the name as text. Joining it with "/" would make a child, which lies
    // inside production.
    root = parent / (name.native() + ".development");
  }
  // The default sibling is checked as well, because it may exist as a link that leads back to
  // production.
  if (auto ok = ensure_outside_directory(root, production); !ok) return std::unexpected(ok.error());
  return root;
}

// The test root: SORVI_DATA_DIR, an existing directory outside the
// production profile that carries the test marker or is empty.
std::expected<fs::path, std::string> test_root(const std::optional<std::string>& data_dir, const fs::path& production) {
  if (!data_dir) return std::unexpected("test profile requires SORVI_DATA_DIR and will not fall back to production");
  const auto r = validate_profile_path(*data_dir);
  if (!r) return std::unexpected(r.error());
  const fs::path root = *r;
  std::error_code ec;
  const fs::file_status st = fs::status(root, ec);
  // A lookup that fails for another reason, such as denied access, is reported as missing too.
  // Existence must be settled before the marker check, which would pass a directory that is not
  // there because it holds no database.
  if (ec || !fs::exists(st))
    return std::unexpected(fmt::format("test profile directory does not exist: {}", root.string()));
  if (!fs::is_directory(st))
    return std::unexpected(fmt::format("test profile path is not a directory: {}", root.string()));
  if (auto ok = ensure_outside_directory(root, production); !ok) return std::unexpected(ok.error());
  if (auto ok = check_profile_marker(root); !ok) return std::unexpected(ok.error());
  return root;
}

// Adds the read-only model folder: an existing directory that is not the
// profile's own model folder.
std::optional<std::string> add_models_read_dir(ProfilePaths& paths, const std::string& models_read_dir) {
  // The returned text is a refusal, and none means success. `paths` changes only after the last
  // check. A folder below the writable one is accepted, as only the same location is refused.
  const auto m = validate_profile_path(models_read_dir);
  if (!m) return m.error();
  std::error_code ec;
  if (!fs::is_directory(*m, ec)) {
    return fmt::format("SORVI_MODELS_READ_DIR is not an existing directory: {}", m->string());
  }
  if (is_same_location(*m, paths.models))
    return "the read-only model directory is the profile's writable model directory";
  paths.models_read = *m;
  return std::nullopt;
}

}  // namespace

ProfileResult resolve_profile(std::string_view identifier, const ProfileEnvironment& env) {
  const auto os_root = resolve_data_directory(identifier, env.os_data_root);
  if (!os_root) return Failure(os_root.error());
  const auto kind = profile_kind(read_variable(env.profile));
  if (!kind) return Failure(kind.error());
  // Cleaning comes before the production checks below, so a blank SORVI_DATA_DIR counts as unset
  // and does not make production refuse to start.
  const auto data_dir = read_variable(env.data_dir);
  const auto models_read_dir = read_variable(env.models_read_dir);

  const auto production = validate_profile_path(*os_root);
  if (!production) return Failure(production.error());

  std::expected<fs::path, std::string> root;
  switch (*kind) {
    case ProfileKind::kProduction:
      // Production refuses these settings instead of ignoring them, so a user who expected another
      // location is told.
      if (data_dir) return Failure("production profile does not accept SORVI_DATA_DIR; refusing to relocate it");
      if (models_read_dir) return Failure("production profile does not accept a separate model directory");
      return ProfilePaths::for_root(*production, *kind);
    case ProfileKind::kDevelopment:
      root = development_root(data_dir, *production);
      break;
    case ProfileKind::kTest:
      root = test_root(data_dir, *production);
      break;
  }
  if (!root) return Failure(root.error());

  ProfilePaths paths = ProfilePaths::for_root(*root, *kind);
  if (models_read_dir) {
    if (auto refused = add_models_read_dir(paths, *models_read_dir)) return Failure(*refused);
  }
  return paths;
}

}  // namespace zedevared_uzo::profile
