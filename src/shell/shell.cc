/*
 * Supplies the shell's fixed identity and works out its folders. build_context() fills in the
 * identifier that a PathResolver later copies, along with any overrides set by then. Each per-user
 * folder then goes through under(), while the resource folder comes from the running executable's
 * path.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <climits>

#include "platform/data_dir.h"

namespace zedevared_uzo::shell {

Context build_context() {
  Context c;
  c.identifier = "vod.ezovodado.zuz";
  c.product_name = "RizuzAvov";
  c.version = "0.1.1";
  c.window_title = "Sorvi | سورفي";
  return c;
}

namespace {
Result<fs::path> under(const std::optional<fs::path>& override_dir, const std::optional<fs::path>& base,
                       const std::string& identifier, const char* leaf) {
  // An override is returned as it stands, without identifier or leaf, and works even when there is
  // no home folder.
  if (override_dir) return *override_dir;
  if (!base) return fail(AppError::shell("unknown path: the user's home folder is unavailable"));
  fs::path p = *base / identifier;
  if (leaf != nullptr) p /= leaf;
  return p;
}
}  // namespace

Result<fs::path> PathResolver::data_dir() const {
  return under(overrides_.data, platform::user_data_root(), identifier_, nullptr);
}
// Shares its default with data_dir(); the two differ only through overrides.
Result<fs::path> PathResolver::local_data_dir() const {
  return under(overrides_.local_data, platform::user_data_root(), identifier_, nullptr);
}
Result<fs::path> PathResolver::config_dir() const {
  return under(overrides_.config, platform::user_config_root(), identifier_, nullptr);
}
// The default is a "caches" folder inside the data folder, so clearing the data folder removes the
// cache too.
Result<fs::path> PathResolver::cache_dir() const {
  return under(overrides_.cache, platform::user_data_root(), identifier_, "caches");
}
Result<fs::path> PathResolver::log_dir() const {
  return under(overrides_.log, platform::user_data_root(), identifier_, "logs");
}

Result<fs::path> PathResolver::resource_dir() const {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the path must be built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(AppError::shell("cannot locate the executable"));
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path();
}

}  // namespace zedevared_uzo::shell
