#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/http_client.h"
#include "shell/minisign.h"

namespace zedevared_uzo::shell {

// Where updates come from and the key that signs them.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::optional<std::string> pubkey;  // the Base64 public-key file; none: updates are off
};

inline constexpr std::string_view kUpdatesNotConfigured = "updates are not configured in this build";

// The failure of a check or install in a build without an update key (code
// "updates_not_configured"): unlike a network failure, trying again never
// mends it.
AppError updates_not_configured();
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr size_t kMaxManifestBytes = 64 * 1024;

// The endpoints and key of this build. In the test profile only, the
// environment variables RZ_UPDATER_ENDPOINTS (comma-separated) and
// RZ_UPDATER_PUBKEY replace them.
UpdaterSettings updater_settings(bool test_profile);

// A newer signed release the manifest announced.
struct FoundUpdate {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string url;
  MinisignSignature signature;
};

// "X.Y.Z" as three numbers; none for anything else.
std::optional<std::array<uint64_t, 3>> parse_version(std::string_view text);

// Asks the endpoints in order (the next after a transport failure or an
// error status) for the manifest. 204 and a signed version not newer than
// `current_version` are no update. The trusted comment is verified at once
// and must state the announced version.
Result<std::optional<FoundUpdate>> check_for_update(const UpdaterSettings& settings, std::string_view current_version,
                                                    const platform::HttpClient& http);

}  // namespace zedevared_uzo::shell
