/*
 * Finds out whether a newer signed release is on offer. updater_settings() picks the endpoints and
 * key, and check_for_update() asks the endpoints in turn until one gives a usable status.
 * read_manifest() then takes the manifest apart, verifies the trusted comment and compares
 * versions. The outcome is an error, an empty optional for no update, or a FoundUpdate that
 * carries the signature, since the download itself is not checked here.
 */
#include "shell/update_check.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/error_codes.h"
#include "core/json.h"

namespace zedevared_uzo::shell {
namespace {

// The release's public key, fixed when the program is built (none by default).
#ifdef RZ_UPDATER_PUBKEY_VALUE
constexpr std::string_view kBuildPubkey = RZ_UPDATER_PUBKEY_VALUE;
#else
constexpr std::string_view kBuildPubkey = "";
#endif

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kUnsignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";
// read_manifest fills the placeholders in order: the signed version first, then the announced one.
constexpr std::string_view kTampered =
    "The update was signed for version {} but the update endpoint announced version {}. The endpoint response may "
    "have been tampered with to force installing a different release.";

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // Empty items are dropped, so "a,,b," gives "a" and "b". Spaces around an item are kept.
    if (auto item = text.substr(0, comma); !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// https anywhere; plain http only to this machine (tests).
bool endpoint_allowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  if (host.starts_with('['))
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.rfind(':'));
  return platform::is_loopback_host(host);
}

// The version a trusted comment names ("version:X.Y.Z" among its words).
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kTag = "version:";
  size_t at = 0;
  while ((at = comment.find(kTag, at)) != std::string_view::npos) {
    // The tag counts only at the start of a word: "appversion:1.0.0" is passed over and the search
    // goes on.
    if (at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t') {
      std::string_view rest = comment.substr(at + kTag.size());
      // The value ends at the next space or tab, so "timestamp:5 version:1.2.3 file:x" gives
      // "1.2.3". The first tag found decides, even if its value is empty.
      return std::string(rest.substr(0, rest.find_first_of(" \t")));
    }
    at += kTag.size();
  }
  return std::nullopt;
}

// A missing key and a value that is not a string both read as empty text, so callers need to test
// only for emptiness.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::optional<FoundUpdate>> read_manifest(std::string_view body, const MinisignKey& key,
                                                 std::string_view current_version) {
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object()
  // check then rejects.
  Json manifest = Json::parse(body, nullptr, false);
  if (!manifest.is_object()) return fail(message_error("the update manifest is not valid JSON"));
  const std::string announced = text_of(manifest, "version");
  const Json* entry = &manifest;
  // With a "platforms" object, the url and signature come from this platform's entry; otherwise
  // they come from the top level. The version and notes come from the top level in both cases.
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && platforms->is_object()) {
    auto it = platforms->find(kPlatformKey);
    if (it == platforms->end() || !it->is_object()) {
      return fail(message_error(fmt::format("the update manifest has no release for {}", kPlatformKey)));
    }
    entry = &*it;
  }
  FoundUpdate update{announced, std::string(current_version), text_of(manifest, "notes"), text_of(*entry, "url"), {}};
  if (update.url.empty()) return fail(message_error("the update manifest names no download"));
  update.signature = RZ_TRY(parse_minisign_signature(text_of(*entry, "signature")));
  // Must come before signed_version(): until this passes, the comment is just text from the
  // endpoint.
  RZ_CHECK(verify_trusted_comment(key, update.signature));
  auto version = signed_version(update.signature.trusted_comment);
  if (!version) return fail(message_error(kUnsignedVersion));
  // The manifest's own version field is not signed, so it must match the signed one exactly,
  // character for character.
  if (*version != announced) return fail(message_error(fmt::format(fmt::runtime(kTampered), *version, announced)));
  auto offered = parse_version(*version);
  auto running = parse_version(current_version);
  if (!offered) return fail(message_error(fmt::format("the update's version {} is not valid", *version)));
  // Arrays compare number by number, so 0.10.0 is newer than 0.9.9, which a text comparison would
  // get wrong. An equal version is no update. If the running version does not parse, this test is
  // skipped and a valid release is offered.
  if (running && *offered <= *running) return std::optional<FoundUpdate>();
  return std::optional<FoundUpdate>(std::move(update));
}

}  // namespace

UpdaterSettings updater_settings(bool test_profile) {
  UpdaterSettings settings;
  settings.endpoints = {"https://rizuzavov.invalid/updates/latest.json",
                        "https://www.rizuzavov.invalid/updates/latest.json"};
  if (!kBuildPubkey.empty()) settings.pubkey = std::string(kBuildPubkey);
  if (test_profile) {
    // A variable that is set but empty gives an empty list, and the check then fails for want of
    // an endpoint.
    if (const char* list = std::getenv("RZ_UPDATER_ENDPOINTS")) settings.endpoints = split_list(list);
    if (const char* key = std::getenv("RZ_UPDATER_PUBKEY")) {
      // An empty value removes the key, which makes check_for_update() answer
      // updates_not_configured().
      settings.pubkey = *key ? std::optional<std::string>(key) : std::nullopt;
    }
  }
  return settings;
}

std::optional<std::array<uint64_t, 3>> parse_version(std::string_view text) {
  std::array<uint64_t, 3> parts{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = text.find('.');
    if ((i < 2) != (end != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, end);
    // Nine digits at most keeps std::stoull from throwing on overflow, and the digit test refuses
    // the signs and leading spaces it would accept. Leading zeros pass, so "1.02.3" equals
    // "1.2.3".
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    parts[i] = std::stoull(std::string(part));
    text = i < 2 ? text.substr(end + 1) : std::string_view();
  }
  return parts;
}

AppError updates_not_configured() { return coded_error(codes::kUpdatesNotConfigured, kUpdatesNotConfigured); }

Result<std::optional<FoundUpdate>> check_for_update(const UpdaterSettings& settings, std::string_view current_version,
                                                    const platform::HttpClient& http) {
  if (!settings.pubkey) return fail(updates_not_configured());
  const MinisignKey key = RZ_TRY(parse_minisign_key(*settings.pubkey));
  // The whole list is checked before the first request, so one refused endpoint fails the check
  // with nothing sent.
  for (const auto& url : settings.endpoints) {
    if (!endpoint_allowed(url)) return fail(message_error(kInsecureEndpoint));
  }
  // This start value is reported when the list is empty. Otherwise each failed endpoint replaces
  // it, and the caller sees the last failure.
  std::optional<AppError> last = message_error("no update endpoint is configured");
  for (const auto& url : settings.endpoints) {
    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = std::chrono::seconds(30);
    auto response = http.fetch(request, nullptr, kMaxManifestBytes);
    if (!response) {
      last = response.error();
      continue;
    }
    // Ends the search at once: later endpoints are not asked.
    if (response->head.status == 204) return std::optional<FoundUpdate>();
    if (response->head.status != 200) {
      last = message_error(fmt::format("the update endpoint answered {}", response->head.status));
      continue;
    }
    // The first 200 answer is final. A bad manifest or signature fails the check and does not move
    // on to the next endpoint.
    return read_manifest(response->body, key, current_version);
  }
  return fail(std::move(*last));
}

}  // namespace zedevared_uzo::shell
