#include "models/import.h"

#include "core/error_codes.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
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

constexpr std::string_view kImportInfix = ".import-";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Eight hex digits of the SHA-256 of a file name.
std::string name_digest(std::string_view file_name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(file_name.data(), file_name.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

// Tries past the name's own key before an import gives up.
constexpr int kImportKeyChoices = 100;

// The longest slug a key keeps whole: its model file name, "custom-<slug>-100@gguf.gguf"
// for the last of its variants, stays within the 255 bytes file systems here
// take. Every name an earlier release could import has a slug of this length
// or shorter, so no key it gave changes.
constexpr size_t kLongestSlug = 255 - std::string_view("custom-").size() - std::string_view("-100").size() -
                                std::string_view("@gguf").size() - std::string_view(".gguf").size();

enum class KeyHolder { kFree, kSameName, kOtherFile };

bool model_file_present(const fs::path& dir, const std::string& key) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(model_file_path(dir, key), ec));
}

// Who holds `key` for an import of `file_name`: the model file there came
// from a file of this name, or from another file (a name recorded otherwise
// or none), or nothing is there. A copy in the writable directory without a
// record at the key the name itself gives (`own_key`) counts as free: every
// import made before names were recorded wrote there, and overwrote the
// copy an import of the same key made before it.
KeyHolder key_holder(const fs::path& models_dir, const std::optional<fs::path>& models_read_dir, const std::string& key,
                     std::string_view file_name, bool own_key) {
  const std::optional<std::string> recorded = recorded_import_name(models_dir, key);
  if (recorded == file_name) return KeyHolder::kSameName;
  if (model_file_present(models_dir, key) && (recorded || !own_key)) return KeyHolder::kOtherFile;
  if (models_read_dir && model_file_present(*models_read_dir, key) &&
      recorded_import_name(*models_read_dir, key) != file_name) {
    return KeyHolder::kOtherFile;
  }
  return KeyHolder::kFree;
}

Result<std::string> choose_import_key(std::string_view file_name, const fs::path& models_dir,
                                      const std::optional<fs::path>& models_read_dir) {
  const std::string own = import_model_key(file_name);
  const auto [model_id, quant] = split_model_key(own);
  std::optional<std::string> first_free;
  for (int n = 1; n <= kImportKeyChoices; ++n) {
    std::string key = n == 1 ? own : fmt::format("{}-{}@{}", model_id, n, quant);
    switch (key_holder(models_dir, models_read_dir, key, file_name, n == 1)) {
      case KeyHolder::kSameName:
        return key;
      case KeyHolder::kFree:
        if (!first_free) first_free = std::move(key);
        break;
      case KeyHolder::kOtherFile:
        break;
    }
  }
  if (!first_free) {
    return fail(message_error(fmt::format("import failed: {} models already share this name", kImportKeyChoices)));
  }
  return std::move(*first_free);
}

// Copies `source` to `destination` through a temporary sibling whose name
// does not end in ".gguf", so that an interrupted copy is never listed as a
// model and never replaces an earlier one. The temporary's name is short
// and its own, so that any name the destination can take leaves room for it.
Status copy_into_place(const fs::path& source, const fs::path& destination) {
  static std::atomic<uint64_t> counter{0};
  // ".import-<n>-<n>": the shape is_import_temporary_name knows.
  const fs::path temporary =
      destination.parent_path() / fmt::format(".import-{}-{}", std::random_device{}(), counter.fetch_add(1));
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
  // ".import-<n>-<n>", or "<name>.gguf.import-<n>-<n>" as earlier releases
  // named it.
  if (at != 0 && !name.substr(0, at).ends_with(".gguf")) return false;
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
  if (slug.empty() && !stem.empty()) slug = name_digest(file_name);
  // A slug too long for a model file name is cut and ends in the name's
  // digest, so that long names sharing their beginning keep keys apart.
  if (slug.size() > kLongestSlug) {
    const std::string digest = name_digest(file_name);
    slug.resize(kLongestSlug - 1 - digest.size());
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    slug += "-" + digest;
  }
  return "custom-" + slug + "@gguf";
}

Result<InstalledModel> import_model_file(std::string_view path, const fs::path& models_dir,
                                         const std::optional<fs::path>& models_read_dir, const SharedCatalog& catalog) {
  const std::string file_name = import_file_name(path);
  if (!ascii_lowercase(file_name).ends_with(".gguf")) {
    return fail(coded_error(codes::kUnsupportedFile, "only .gguf files can be imported"));
  }
  // One import at a time chooses a key and fills it, so that two imports
  // never take the same free key.
  static std::mutex importing;
  std::unique_lock hold(importing);
  const std::string key = RZ_TRY(choose_import_key(file_name, models_dir, models_read_dir));
  // The model file has the longest name of the files an import makes (its
  // record's is as long): a name it cannot take is refused before anything
  // is written, naming the person's file rather than the model file.
  const fs::path destination = model_file_path(models_dir, key);
  if (const auto longest = platform::longest_file_name(models_dir);
      longest && destination.filename().string().size() > *longest) {
    return fail(AppError::io(fmt::format("import {}", file_name), ENAMETOOLONG));
  }
  const fs::path record = import_name_path(models_dir, key);
  // The name is recorded before the copy: a record without its model is
  // harmless (an import of that name takes the key again, one of another
  // name finds it free), where a model without its record would be taken for
  // another file's and copied again beside itself.
  const bool recorded = recorded_import_name(models_dir, key) == file_name;
  RZ_CHECK(platform::durable_write(record, file_name));
  std::error_code ignored;
  fs::remove(earlier_import_name_path(models_dir, key), ignored);  // read only without the record above
  if (auto copied = copy_into_place(fs::path(path), destination); !copied) {
    if (!recorded) fs::remove(record, ignored);
    return fail(std::move(copied.error()));
  }
  hold.unlock();
  std::shared_lock lock(catalog.lock);
  for (auto& model : scan_model_dir(models_dir, catalog.catalog.models)) {
    if (model.key == key) return std::move(model);
  }
  return fail(message_error("import failed"));
}

}  // namespace zedevared_uzo::models
