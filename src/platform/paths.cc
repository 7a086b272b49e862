#include "platform/paths.h"

#include <string>
#include <system_error>
#include <vector>

namespace zedevared_uzo::platform {

namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string> names;
};

Components split(const fs::path& path) {
  const std::string& text = path.native();
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string name = text.substr(i, j - i);
    // "." is dropped except as the first component of a relative path.
    if (!name.empty() && (name != "." || (!c.absolute && c.names.empty()))) c.names.push_back(std::move(name));
    i = j + 1;
  }
  return c;
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

}  // namespace

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() > 3 && text.starts_with("\\\\?\\")) return fs::path(text.substr(4));
  return path;
}

fs::path normalize_for_compare(const fs::path& path) {
  // Walk up until an existing ancestor is found, collecting the missing
  // components ("." and ".." included) in reverse.
  std::vector<std::string> tail;
  fs::path current = path;
  for (;;) {
    if (!current.empty() && exists_following_links(current)) break;
    const fs::path name = current.filename();
    const fs::path parent = current.parent_path();
    if (current.empty() || parent == current || (name.empty() && parent.empty())) {
      return strip_verbatim_prefix(path);
    }
    if (!name.empty()) tail.push_back(name.native());
    current = parent;
  }
  std::error_code ec;
  fs::path base = fs::canonical(current, ec);
  base = strip_verbatim_prefix(ec ? current : base);
  // The existing part is canonical, so the missing components can be applied
  // lexically: ".." after a missing name cannot pass through a link.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (*it == ".") continue;
    if (*it == "..") {
      if (base.has_relative_path()) base = base.parent_path();
      continue;
    }
    base /= *it;
  }
  return base;
}

bool same_components(const fs::path& a, const fs::path& b) {
  const Components ca = split(a);
  const Components cb = split(b);
  return ca.absolute == cb.absolute && ca.names == cb.names;
}

bool is_strictly_inside(const fs::path& path, const fs::path& dir) {
  const Components a = split(normalize_for_compare(path));
  const Components b = split(normalize_for_compare(dir));
  if (a.absolute != b.absolute) return false;
  if (a.names == b.names) return false;
  if (b.names.size() >= a.names.size()) return false;
  for (size_t i = 0; i < b.names.size(); ++i) {
    if (a.names[i] != b.names[i]) return false;
  }
  return true;
}

}  // namespace zedevared_uzo::platform
