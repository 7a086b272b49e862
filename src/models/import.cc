#include "models/import.h"

#include "core/error_codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <shared_mutex>
#include <system_error>

#include "core/text.h"
#include "models/model_key.h"
#include "platform/fs.h"

namespace zedevared_uzo::models {

namespace fs = std::filesystem;

namespace {

bool keeps_in_slug(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

constexpr std::string_view kImportInfix = ".gguf.import-";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Copies `source` to `destination` through a temporary sibling whose name
// does not end in ".gguf", so that an interrupted copy is never listed as a
// model and never replaces an earlier one.
Status copy_into_place(const fs::path& source, const fs::path& destination) {
  static std::atomic<uint64_t> counter{0};
  // "<key>.gguf.import-<n>-<n>": the shape is_import_temporary_name knows.
  const fs::path temporary =
      destination.string() + fmt::format(".import-{}-{}", std::random_device{}(), counter.fetch_add(1));
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  Status placed = ec ? fail(AppError::io(fmt::format("copy {}", source.string()), ec.value()))
                     : platform::durable_rename(temporary, destination);
  if (!placed) fs::remove(temporary, ec);
  return placed;
}

}  // namespace

bool is_import_temporary_name(std::string_view name) {
  const size_t at = name.rfind(kImportInfix);
  if (at == std::string_view::npos) return false;
  const std::string_view numbers = name.substr(at + kImportInfix.size());
  const size_t dash = numbers.find('-');
  return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) && all_digits(numbers.substr(dash + 1));
}

std::string import_file_name(std::string_view path) {
  std::string_view rest = path;
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return "model.gguf";
    const size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
      continue;
    }
    if (last == ".." || !is_valid_utf8(last)) return "model.gguf";
    return std::string(last);
  }
}

// The stem loses every trailing ".gguf"; each character other than ASCII
// letters, digits, "-", "_" and "." becomes "-", letters are lower-cased, and
// the "-" at both ends are trimmed.
std::string import_model_key(std::string_view file_name) {
  std::string_view stem = file_name;
  while (stem.ends_with(".gguf")) stem.remove_suffix(5);
  std::string slug;
  for (size_t i = 0; i < stem.size();) {
    const auto c = static_cast<unsigned char>(stem[i++]);
    if (c < 0x80) {
      slug.push_back(keeps_in_slug(c) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '-');
      continue;
    }
    // One "-" per character, whatever its length in bytes.
    slug.push_back('-');
    while (i < stem.size() && is_utf8_continuation(static_cast<unsigned char>(stem[i]))) ++i;
  }
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return "custom-" + slug + "@gguf";
}

Result<InstalledModel> import_model_file(std::string_view path, const fs::path& models_dir,
                                         const SharedCatalog& catalog) {
  const std::string file_name = import_file_name(path);
  if (!ascii_lowercase(file_name).ends_with(".gguf")) {
    return fail(coded_error(codes::kUnsupportedFile, "only .gguf files can be imported"));
  }
  const std::string key = import_model_key(file_name);
  RZ_CHECK(copy_into_place(fs::path(path), model_file_path(models_dir, key)));
  std::shared_lock lock(catalog.lock);
  for (auto& model : scan_model_dir(models_dir, catalog.catalog.models)) {
    if (model.key == key) return std::move(model);
  }
  return fail(message_error("import failed"));
}

}  // namespace zedevared_uzo::models
